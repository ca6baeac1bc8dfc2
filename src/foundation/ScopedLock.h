#pragma once

#include "foundation/CriticalSection.h"

namespace UtilsLib {

// Enters a critical section for the lifetime of the guard (also when the scope is left by an
// exception). Taken and released on the same thread; neither copied nor moved. The critical
// section must outlive the guard.
class ScopedLock {
 public:
  explicit ScopedLock(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~ScopedLock() { cs_.Leave(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  CriticalSection& cs_;
};

}  // namespace UtilsLib
