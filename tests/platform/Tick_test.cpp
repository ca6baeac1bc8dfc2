/*
 * Checks that GetTickCount32 follows CLOCK_MONOTONIC in whole milliseconds cut to 32 bits, by
 * reading the clock between two tick readings.
 */
#include "platform/Tick.h"

#include <gtest/gtest.h>
#include <time.h>

namespace {

TEST(TickTest, FollowsTheMonotonicClockInMilliseconds) {
  struct timespec ts;
  uint32_t before = Platform::GetTickCount32();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint32_t after = Platform::GetTickCount32();
  uint32_t expected =
      static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
  // The subtraction is unsigned, so the 5 ms bounds still hold if the 32-bit count wraps between
  // readings.
  EXPECT_LE(static_cast<uint32_t>(expected - before), 5u);
  EXPECT_LE(static_cast<uint32_t>(after - expected), 5u);
}

}  // namespace
