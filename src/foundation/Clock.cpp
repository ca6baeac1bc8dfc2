/*
 * Supplies the real clock: one SystemClock, built once and shared by every caller of
 * Clock::System.
 */
#include "foundation/Clock.h"

#include <chrono>
#include <thread>

#include "platform/Tick.h"

namespace UtilsLib {
namespace {

class SystemClock : public Clock {
 public:
  uint32_t TickCount() override { return Platform::GetTickCount32(); }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

std::shared_ptr<Clock> Clock::System() {
  // Built once on the first call; every later call returns the same instance.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace UtilsLib
