/*
 * Decrypts ciphertexts read from a vectors file with SecurityLib::AesCipher and checks the plain
 * bytes, padding removal, IV handling and the rejection of bad input. Vectors() parses the file
 * once into a static map keyed by name. Get looks up one entry or throws, so each test only names
 * the vectors it needs.
 */
#include "foundation/AesCipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// One line of tests/data/foundation/aes-vectors.txt (made by the openssl command).
struct Vector {
  std::string passPhrase;
  std::string ivText;
  std::vector<uint8_t> plain;
  std::vector<uint8_t> cipher;
};

// Reads two hex digits per byte, so an odd trailing digit is dropped and an empty string gives no
// bytes.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

const std::map<std::string, Vector>& Vectors() {
  static const std::map<std::string, Vector> vectors = [] {
    std::map<std::string, Vector> v;
    // OX70SVC_TEST_DATA overrides the data directory; without it, the path is relative to the
    // working directory.
    const char* dir = std::getenv("OX70SVC_TEST_DATA");
    std::ifstream in(std::string(dir ? dir : "tests/data") + "/foundation/aes-vectors.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> f;
      std::stringstream s(line);
      std::string field;
      while (std::getline(s, field, '|')) f.push_back(field);
      // getline yields no field after a trailing '|', so a line whose fifth field is empty splits
      // into four fields, and the empty fifth field is restored here. Lines with any other count
      // are ignored.
      if (f.size() == 4) f.push_back("");
      if (f.size() == 5) v[f[0]] = Vector{f[1], f[2], FromHex(f[3]), FromHex(f[4])};
    }
    return v;
  }();
  return vectors;
}

const Vector& Get(const std::string& name) {
  auto it = Vectors().find(name);
  if (it == Vectors().end()) throw std::runtime_error("missing AES test vector " + name);
  return it->second;
}

TEST(AesCipherTest, DecryptsIndependentlyEncryptedDataAndRemovesPadding) {
  // Plain lengths 5, 0, 15, 16 and 135 cover padding of 11, 16, 1, 16 and 9 bytes.
  for (const char* name : {"hello", "empty", "fifteen", "sixteen", "long"}) {
    SCOPED_TRACE(name);
    const Vector& v = Get(name);
    SecurityLib::AesCipher cipher(v.passPhrase, v.ivText);
    // Decrypt works in place, so each pass decrypts a fresh copy and the shared vector stays
    // intact.
    std::vector<uint8_t> data = v.cipher;
    ASSERT_TRUE(cipher.Decrypt(data));
    EXPECT_EQ(data, v.plain);
  }
}

TEST(AesCipherTest, OneCipherDecryptsSeveralMessagesUnderTheSameVector) {
  const Vector& first = Get("hello");
  const Vector& second = Get("second");
  SecurityLib::AesCipher cipher(first.passPhrase, first.ivText);
  // Two rounds over two messages check that decrypting one message leaves the cipher ready to
  // decrypt the next one the same way.
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> a = first.cipher, b = second.cipher;
    ASSERT_TRUE(cipher.Decrypt(a));
    ASSERT_TRUE(cipher.Decrypt(b));
    EXPECT_EQ(a, first.plain);
    EXPECT_EQ(b, second.plain);
  }
}

TEST(AesCipherTest, SetIvUsesOnlyTheFirstSixteenCharacters) {
  const Vector& v = Get("md5iv");
  ASSERT_EQ(v.ivText.size(), 32u);
  SecurityLib::AesCipher cipher(v.passPhrase, "1234567890123456");
  // The second IV keeps the first 16 characters and replaces the rest; both must decrypt alike.
  for (std::string iv : {v.ivText, v.ivText.substr(0, 16) + "ffffffffffffffff"}) {
    cipher.SetIV(iv);
    std::vector<uint8_t> data = v.cipher;
    ASSERT_TRUE(cipher.Decrypt(data));
    EXPECT_EQ(data, v.plain);
  }
}

TEST(AesCipherTest, EmptySetIvKeepsTheVectorAndAShortOneMakesDecryptFail) {
  const Vector& v = Get("md5iv");
  SecurityLib::AesCipher cipher(v.passPhrase, v.ivText);
  cipher.SetIV("");
  std::vector<uint8_t> data = v.cipher;
  ASSERT_TRUE(cipher.Decrypt(data));
  EXPECT_EQ(data, v.plain);

  cipher.SetIV("0CC175B9C0F1B6A");  // 15 characters: malformed
  data = v.cipher;
  EXPECT_FALSE(cipher.Decrypt(data));
  cipher.SetIV("");  // still no vector
  data = v.cipher;
  EXPECT_FALSE(cipher.Decrypt(data));

  cipher.SetIV(v.ivText);  // a valid vector brings it back
  data = v.cipher;
  ASSERT_TRUE(cipher.Decrypt(data));
  EXPECT_EQ(data, v.plain);
}

TEST(AesCipherTest, RejectsMalformedInput) {
  const Vector& v = Get("sixteen");
  SecurityLib::AesCipher cipher(v.passPhrase, v.ivText);
  // 17 bytes is not a multiple of the 16-byte AES block.
  std::vector<uint8_t> truncatedTo17(v.cipher.begin(), v.cipher.begin() + 17);
  // A single block decrypts to the 16 plain bytes alone, with no padding block after them, so the
  // padding check has to reject it.
  std::vector<uint8_t> lastBlockOnlyWrongPadding(v.cipher.begin(), v.cipher.begin() + 16);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"empty", {}},
      {"17 bytes", truncatedTo17},
      {"first block alone ends in bad padding", lastBlockOnlyWrongPadding},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(cipher.Decrypt(c.data));
  }
}

TEST(AesCipherTest, ConstructionWithoutAFullVectorFailsEveryDecrypt) {
  const Vector& v = Get("hello");
  // An empty IV text and one of 15 characters both fall short of 16, so no vector is set.
  for (const char* iv : {"", "123456789012345"}) {
    SecurityLib::AesCipher cipher(v.passPhrase, iv);
    std::vector<uint8_t> data = v.cipher;
    EXPECT_FALSE(cipher.Decrypt(data)) << "vector text \"" << iv << "\"";
  }
}

TEST(AesCipherTest, PassPhraseIsCaseSensitive) {
  const Vector& v = Get("upper");
  SecurityLib::AesCipher right("ABC", v.ivText);
  std::vector<uint8_t> data = v.cipher;
  ASSERT_TRUE(right.Decrypt(data));
  EXPECT_EQ(data, v.plain);

  SecurityLib::AesCipher wrong("abc", v.ivText);
  data = v.cipher;
  bool ok = wrong.Decrypt(data);  // padding may pass by chance; the text never matches
  // This fails only if the wrong pass phrase both passes the padding check and yields the right
  // text.
  EXPECT_FALSE(ok && data == v.plain);
}

}  // namespace
