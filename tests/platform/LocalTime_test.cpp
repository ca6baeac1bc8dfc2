#include "platform/LocalTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "support/ScopedEnv.h"

namespace {

std::time_t Now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// Minutes since the start of the day, UTC or local.
int MinuteOfDay(const std::tm& t) { return t.tm_hour * 60 + t.tm_min; }

// Log lines carry the local time: a zone five and a half hours east of UTC moves the clock on.
TEST(LocalTimeTest, IsTheWallClockInTheLocalZone) {
  TestSupport::ScopedEnv zone("TZ", "XYZ-5:30");
  tzset();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::time_t before = Now();
    int milliseconds = -1;
    const std::tm local = Platform::LocalTimeNow(&milliseconds);
    if (Now() != before) continue;  // a second turned meanwhile
    std::tm utc{};
    gmtime_r(&before, &utc);
    EXPECT_EQ(local.tm_sec, utc.tm_sec);
    EXPECT_EQ(MinuteOfDay(local), (MinuteOfDay(utc) + 330) % 1440);
    EXPECT_GE(milliseconds, 0);
    EXPECT_LE(milliseconds, 999);
    return;
  }
  FAIL() << "the clock never held still for a second";
}

}  // namespace
