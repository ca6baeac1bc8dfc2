// The request time-out and its test seam.
#include "platform/RequestTimeout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/ScopedEnv.h"

namespace {

// The variable can only shorten the 150000 ms default. It takes effect only as plain decimal
// digits from 1 to 150000; zero, signs, spaces, suffixes, larger numbers and numbers too large to
// hold all leave the default.
TEST(RequestTimeoutTest, OnlyAWholeNumberWithinTheDefaultShortensIt) {
  struct Case {
    std::optional<std::string> value;
    long long expectedMs;
  };
  const Case cases[] = {
      {std::nullopt, 150000}, {"", 150000},
      {"2500", 2500},         {"1", 1},
      {"150000", 150000},     {"150001", 150000},
      {"0", 150000},          {"-5", 150000},
      {" 5", 150000},         {"5s", 150000},
      {"abc", 150000},        {"99999999999999999999999", 150000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    TestSupport::ScopedEnv env("OX70SVC_TEST_REQUEST_TIMEOUT_MS", c.value);
    EXPECT_EQ(Platform::RequestTimeout().count(), c.expectedMs);
  }
}

}  // namespace
