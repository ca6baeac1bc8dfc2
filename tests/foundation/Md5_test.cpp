/*
 * Checks the MD5 helpers against fixed input and digest pairs. Md5Hex must give upper-case hex for
 * each input, including one with an embedded NUL. Both Md5Digest and Md5Hex must accept a null
 * pointer with length zero.
 */
#include "foundation/Md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Md5Test, HexMatchesKnownVectors) {
  // RFC 1321 test suite, upper-cased.
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {std::string("a\0b", 3), "70350F6027BCE3713F6B76473084309B"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const Case& c : cases) {
    // data() and size() are passed so that the NUL inside the three-byte case is hashed instead of
    // ending the input.
    EXPECT_EQ(SecurityLib::Md5Hex(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()),
              c.hex)
        << "input \"" << c.input << "\"";
  }
}

TEST(Md5Test, DigestOfNothingAcceptsANullPointer) {
  uint8_t digest[16];
  ASSERT_TRUE(SecurityLib::Md5Digest(nullptr, 0, digest));
  EXPECT_EQ(digest[0], 0xD4);
  EXPECT_EQ(digest[15], 0x7E);
  EXPECT_EQ(SecurityLib::Md5Hex(nullptr, 0), "D41D8CD98F00B204E9800998ECF8427E");
}

}  // namespace
