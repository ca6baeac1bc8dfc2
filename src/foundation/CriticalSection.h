#pragma once

#include <mutex>

namespace UtilsLib {

// A recursive lock: the thread that holds it may enter it again and must leave it as often as it
// entered. Neither copied nor moved; owned by the object it guards. Also usable with standard
// lock helpers (lock/unlock/try_lock).
class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  // Enters without waiting; true when entered.
  bool TryEnter() { return mutex_.try_lock(); }

  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace UtilsLib
