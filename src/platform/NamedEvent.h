#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// A named manual-reset event shared by every process of the same user that opens the same name: a
// POSIX shared-memory object (mode 0600) holding one word, the flag, on which waiters sleep with a
// futex. The first holder of a name creates (or re-initialises) the object in the given initial
// state; later holders open it in its current state. The object is removed when its last holder
// closes it. Waiters keep no state of their own in the object, so a holder killed at any point,
// waiting included, blocks nobody; nor does it keep an abandoned object alive for the next holder
// (the state is made afresh when no process holds it). An object of the name owned by another
// user is refused.
//
// A Set wakes every thread waiting at that moment, even when a Reset follows at once.
//
// The name is escaped reversibly into a shared-memory name (ShmName): '%' becomes "%25" and '/'
// becomes "%2F". Escaped names longer than 254 characters cannot be opened.
//
// Failure: when the object cannot be created or opened, IsValid() is false, Error() says why, Set
// and Reset return false and every wait returns Failed at once. Nothing throws.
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
  // Why the event could not be created or opened (names the object); empty when it is valid.
  const std::string& Error() const { return error_; }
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
  // Records `why`, closes `fd` (when not -1) and returns false.
  bool Fail(const std::string& why, int fd);
  void Close();

  std::string shmName_;
  int fd_ = -1;
  Shared* shared_ = nullptr;
  std::string error_;
};

}  // namespace Platform
