#pragma once

#include <cstdint>
#include <memory>

namespace UtilsLib {

// Injectable time source for heartbeats, intervals and retry waits. Tests substitute their own.
// Implementations must be safe to call from several threads.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start, 32 bits; wraps, so compare by unsigned subtraction.
  virtual uint32_t TickCount() = 0;
  // Blocks the calling thread for `ms` milliseconds.
  virtual void SleepMs(uint32_t ms) = 0;
  // The real clock (monotonic tick, real sleep); one shared instance.
  static std::shared_ptr<Clock> System();
};

}  // namespace UtilsLib
