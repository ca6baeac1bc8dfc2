#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/Clock.h"

namespace TestSupport {

// A clock whose SleepMs returns at once and records the wait, for code whose waits a test checks
// but need not take (retry spacing). TickCount advances by the recorded waits. Thread-safe.
// Header-only.
class RecordingClock : public UtilsLib::Clock {
 public:
  uint32_t TickCount() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void SleepMs(uint32_t ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(ms);
    now_ += ms;
  }
  std::vector<uint32_t> Sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  uint32_t now_ = 0;
  std::vector<uint32_t> sleeps_;
};

}  // namespace TestSupport
