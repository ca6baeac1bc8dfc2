#pragma once

#include <cstdint>
#include <functional>

#include "foundation/Clock.h"

namespace TestSupport {

// A clock for the store's busy retries: SleepMs returns at once, counts the pause and runs a hook
// with the pause's number (1 for the first), so a test can release a lock at an exact retry instead
// of racing a timer. `longestMs` is the longest wait asked for (the retries only yield: 0).
// For one thread at a time. Header-only.
class RetryClock : public UtilsLib::Clock {
 public:
  uint32_t TickCount() override { return 0; }
  void SleepMs(uint32_t ms) override {
    if (ms > longestMs) longestMs = ms;
    ++pauses;
    if (onPause) onPause(pauses);
  }

  int pauses = 0;
  uint32_t longestMs = 0;
  std::function<void(int)> onPause;
};

}  // namespace TestSupport
