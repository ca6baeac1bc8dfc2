#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "foundation/Clock.h"

namespace TestSupport {

// A virtual-time clock for code that ticks and sleeps through UtilsLib::Clock.
//
// SleepMs parks the calling thread until the test moves virtual time past its wake-up time with
// RunFor/RunUntil; nothing sleeps in real time. RunFor steps time from one wake-up to the next
// and, before each step, waits until `sleepers` threads are parked again, so the code under test
// runs exactly as it would in real time, only faster and deterministically.
//
// TickCount() is `start` plus the elapsed virtual milliseconds, truncated to 32 bits, so a start
// near 0xFFFFFFFF crosses the wrap.
//
// Release() ends the virtual schedule: parked threads wake and later sleeps return at once (with
// a short real pause), so a thread can be stopped. Call it before stopping threads that sleep here.
// All members are thread-safe.
class ManualClock : public UtilsLib::Clock {
 public:
  explicit ManualClock(uint32_t start = 1000, int sleepers = 1);

  uint32_t TickCount() override;
  void SleepMs(uint32_t ms) override;

  // Advances virtual time by `ms`, waking parked threads in order of their wake-up times. Fails
  // the current test (and returns false) when the expected sleepers do not park within a real
  // time-out.
  bool RunFor(uint64_t ms);
  // Steps virtual time (wake-up by wake-up) until `done` holds, at most `limitMs` of virtual time.
  // Returns whether `done` held.
  bool RunUntil(const std::function<bool()>& done, uint64_t limitMs);
  // Waits until the expected sleepers are parked, advances virtual time by `ms` and wakes the
  // sleepers that are due, without waiting for them to park again (for a thread that is about to
  // end). Returns false when the sleepers did not park.
  bool Step(uint64_t ms);
  // Waits (real time) until the expected number of threads are parked.
  bool WaitForSleepers();

  // Virtual milliseconds since construction.
  uint64_t Elapsed();
  void Release();

 private:
  enum class RunResult { Done, LimitReached, Stuck };
  RunResult Run(const std::function<bool()>& done, uint64_t limitMs);
  bool WaitParkedLocked(std::unique_lock<std::mutex>& lock);
  void WakeDueLocked();

  std::mutex mutex_;
  std::condition_variable cv_;
  const uint32_t start_;
  const int sleepers_;
  uint64_t now_ = 0;
  bool released_ = false;
  uint64_t nextId_ = 0;
  // Parked sleepers: id -> wake-up time.
  std::map<uint64_t, uint64_t> parked_;
};

}  // namespace TestSupport
