/*
 * Implements the virtual-time clock. Each sleeping thread puts its wake-up time into parked_ under
 * mutex_ and waits on cv_. The test's RunFor, RunUntil and Step first wait until enough threads
 * are parked, then move now_ forward and erase the entries that are due, which lets those sleepers
 * return. Release empties parked_ and switches SleepMs to advancing time by itself.
 */
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace TestSupport {

namespace {
// How long (real time) RunFor waits for the code under test to park again. Requests to the local
// fake service take milliseconds; this bound only turns a hang into a test failure.
constexpr auto kParkTimeout = std::chrono::seconds(60);
}  // namespace

ManualClock::ManualClock(uint32_t start, int sleepers) : start_(start), sleepers_(sleepers) {}

uint32_t ManualClock::TickCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The sum is 64-bit and then truncated: for example, a start of 0xFFFFFFF0 plus 32 elapsed ms
  // gives 0x10.
  return static_cast<uint32_t>(start_ + now_);
}

void ManualClock::SleepMs(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // After Release nobody advances time, so each sleep moves now_ itself and pauses 1 ms of real
  // time to keep a looping thread from spinning.
  if (released_) {
    now_ += ms;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  // Entries are keyed by id rather than by wake-up time, so two sleepers due at the same moment
  // stay apart.
  const uint64_t id = nextId_++;
  parked_[id] = now_ + ms;
  cv_.notify_all();
  // The entry is erased by WakeDueLocked or by Release, so the erase below does nothing in those
  // cases.
  cv_.wait(lock, [&] { return released_ || parked_.find(id) == parked_.end(); });
  parked_.erase(id);
}

bool ManualClock::WaitParkedLocked(std::unique_lock<std::mutex>& lock) {
  const bool parked = cv_.wait_for(lock, kParkTimeout, [&] {
    // Once released, threads no longer park, so the wait ends at once instead of timing out.
    return released_ || static_cast<int>(parked_.size()) >= sleepers_;
  });
  if (!parked) ADD_FAILURE() << "ManualClock: the code under test did not go back to sleep";
  return parked;
}

void ManualClock::WakeDueLocked() {
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (it->second <= now_) {
      it = parked_.erase(it);
    } else {
      ++it;
    }
  }
  cv_.notify_all();
}

bool ManualClock::WaitForSleepers() {
  std::unique_lock<std::mutex> lock(mutex_);
  return WaitParkedLocked(lock);
}

ManualClock::RunResult ManualClock::Run(const std::function<bool()>& done, uint64_t limitMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t end = now_ + limitMs;
  for (;;) {
    if (!WaitParkedLocked(lock)) return RunResult::Stuck;
    // done() runs unlocked because it may call TickCount or Elapsed, which lock the same
    // non-recursive mutex.
    if (done) {
      lock.unlock();
      const bool finished = done();
      lock.lock();
      if (finished) return RunResult::Done;
    }
    uint64_t next = UINT64_MAX;
    // With no sleeper parked, next stays at UINT64_MAX and the limit is reached. For example, with
    // a limit of 100 and sleepers due at 30 and 250, time moves to 30; it ends at 100 once the
    // earliest wake-up is past 100.
    for (const auto& entry : parked_) next = std::min(next, entry.second);
    if (released_ || next > end) {
      // max keeps time from moving back when released sleeps already went past end.
      now_ = std::max(now_, end);
      return RunResult::LimitReached;
    }
    now_ = std::max(now_, next);
    WakeDueLocked();
  }
}

bool ManualClock::RunFor(uint64_t ms) { return Run(nullptr, ms) == RunResult::LimitReached; }

bool ManualClock::RunUntil(const std::function<bool()>& done, uint64_t limitMs) {
  return Run(done, limitMs) == RunResult::Done;
}

bool ManualClock::Step(uint64_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitParkedLocked(lock)) return false;
  // Every sleeper due at or before the new time wakes at once, in no particular order.
  now_ += ms;
  WakeDueLocked();
  return true;
}

uint64_t ManualClock::Elapsed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void ManualClock::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  parked_.clear();
  cv_.notify_all();
}

}  // namespace TestSupport
