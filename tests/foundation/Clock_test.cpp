/*
 * Checks that Clock::System hands out one shared clock whose TickCount tracks the platform tick
 * within 5 ms, and whose SleepMs waits at least the requested time.
 */
#include "foundation/Clock.h"

#include <gtest/gtest.h>

#include "platform/Tick.h"

namespace {

TEST(ClockTest, SystemClockIsSharedAndFollowsTheTick) {
  std::shared_ptr<UtilsLib::Clock> clock = UtilsLib::Clock::System();
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock, UtilsLib::Clock::System());
  uint32_t tick = Platform::GetTickCount32();
  uint32_t start = clock->TickCount();
  EXPECT_LE(static_cast<uint32_t>(start - tick), 5u);
  clock->SleepMs(20);
  uint32_t elapsed = clock->TickCount() - start;  // unsigned difference survives a wrap
  EXPECT_GE(elapsed, 20u);
  EXPECT_LT(elapsed, 2000u);
}

}  // namespace
