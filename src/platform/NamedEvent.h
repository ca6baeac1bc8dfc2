#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// A named manual-reset event shared by every process of the same user that opens the same name: a
// POSIX shared-memory object (mode 0600) holding a robust process-shared mutex, a condition
// variable and the flag. The first holder of a name creates (or re-initialises) the object in the
// given initial state; later holders open it in its current state. The object is removed when its
// last holder closes it, and a holder that dies neither keeps the lock held (robust mutex) nor keeps
// an abandoned object alive for the next holder (the state is made afresh when no process holds it).
//
// The name is escaped reversibly into a shared-memory name (ShmName): '%' becomes "%25" and '/'
// becomes "%2F". Escaped names longer than 254 characters cannot be opened.
//
// Failure: when the object cannot be created or opened, IsValid() is false, Set/Reset return false
// and every wait returns Failed at once. Nothing throws.
//
// Thread safety: every operation may be called from any thread at the same time.
class NamedEvent {
 public:
  enum class WaitResult { Signaled, Timeout, Failed };
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  NamedEvent(const std::string& name, bool initiallySet);
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  bool IsValid() const { return shared_ != nullptr; }
  // Sets the event (wakes every waiter); false on an invalid event.
  bool Set();
  // Resets the event; false on an invalid event.
  bool Reset();
  // Waits until the event is set or timeoutMs has passed (0 tests without waiting; kInfinite
  // waits without a limit).
  WaitResult Wait(uint32_t timeoutMs);

  // "/" + name with '%' -> "%25" and '/' -> "%2F".
  static std::string ShmName(const std::string& name);
  // The inverse of ShmName; "" when shmName is not a valid escaped name.
  static std::string NameFromShm(const std::string& shmName);

  // The state in shared memory (opaque).
  struct Shared;

 private:
  bool Open(bool initiallySet);
  void Close();

  std::string shmName_;
  int fd_ = -1;
  Shared* shared_ = nullptr;
};

}  // namespace Platform
