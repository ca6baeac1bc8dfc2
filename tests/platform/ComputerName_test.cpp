/*
 * Checks that a host name becomes a computer name by keeping what precedes the first dot,
 * upper-casing it and cutting it to fifteen characters, so an empty or dot-first host gives "".
 */
#include "platform/ComputerName.h"

#include <gtest/gtest.h>

namespace {

TEST(ComputerNameTest, HostNameUpToTheFirstDotUpperCasedAndCut) {
  struct Case {
    const char* host;
    const char* name;
  } cases[] = {
      {"ledger-host", "LEDGER-HOST"},
      {"ledger.example.com", "LEDGER"},
      {"a-very-long-host-name-indeed", "A-VERY-LONG-HOS"},
      {"", ""},
      {".leading", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Platform::ComputerNameFromHostName(c.host), c.name) << c.host;
  // The machine's own name must keep the same bound: not empty, fifteen characters at most.
  std::string real = Platform::ComputerName();
  EXPECT_FALSE(real.empty());
  EXPECT_LE(real.size(), 15u);
}

}  // namespace
