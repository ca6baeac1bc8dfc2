#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Platform {

// A named manual-reset event shared by every process that opens the same name: a POSIX
// shared-memory object (opened without following links, mode 0600) holding one word, the flag, on
// which waiters sleep with a futex. The first holder of a name creates (or re-initialises) the
// object in the given initial state; later holders open it in its current state. The object is
// removed when its last holder closes it. Waiters keep no state of their own in the object, so a
// holder killed at any point, waiting included, blocks nobody; nor does it keep an abandoned
// object alive for the next holder (the state is made afresh when no process holds it).
//
// Who shares it: an object owned by this process's user, or by the owner of the partner folder
// given at construction (the user the event is shared with), is used. A process running as root
// gives an object it sets up to the owner of the partner folder (mode 0600), so that this owner's
// processes can open and set it. Any other object of the name - owned by someone else, not a
// regular file, not openable by this user, or of another layout (the older layout held a mutex
// and a condition variable) - is removed and made afresh when this process may remove it;
// otherwise, or when the name keeps changing while it is set up (another process re-creating it
// at once after each removal), or when another holder keeps the object locked for its set-up
// (over 100 ms: it is stopped, or means harm; it is never waited for longer), the event runs on
// a state private to this process (IsShared() false), which works within the process but is not
// seen by others.
//
// Another holder may shrink or overwrite the object while it is in use (its owner can): the event
// then takes it for lost, reports Unusable ("was shrunk or overwritten"), and opens the name
// again at the next use. To survive the shrink, the first event that maps an object installs a
// process-wide SIGBUS handler that puts a page of zeros in place of an event's page that lost its
// file; any other SIGBUS goes to the handler installed before it, or ends the process as before.
// At most 1024 events of a process are mapped at once; one beyond runs on a private state.
//
// A Set wakes every thread waiting at that moment, even when a Reset follows at once.
//
// The name is escaped reversibly into a shared-memory name (ShmName): '%' becomes "%25" and '/'
// becomes "%2F". Escaped names longer than 254 characters cannot be opened.
//
// Failure: when the object can be neither used nor replaced nor stood in for (no descriptors or
// memory left, an unusable name), IsValid() is false, Error() says why, Set and Reset return false
// and every wait returns Failed at once. Nothing throws. An invalid or private event tries the
// name again at every later Set, Reset and Wait, and becomes shared as soon as the name can be
// used (a private state is carried over when this process sets the object up).
//
// Findings are handed to the optional reporter, each distinct text once in a row: the object
// cannot be used (Unusable), an object was removed and made afresh (Replaced), the event runs on
// a private state (Private), it became shared after one of those (Shared), or the object could not
// be given to the partner folder's owner or made private to its owner (Setup). The text names the
// object and says what was found. The reporter runs on the calling thread under an internal lock
// and must not call back into the event.
//
// Thread safety: every operation may be called from any thread at the same time.
class NamedEvent {
 public:
  enum class WaitResult { Signaled, Timeout, Failed };
  enum class Finding { Unusable, Replaced, Private, Shared, Setup };
  using Reporter = std::function<void(Finding finding, const std::string& text)>;
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  NamedEvent(const std::string& name, bool initiallySet, const std::string& partnerFolder = "",
             Reporter reporter = nullptr);
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // False while the event can be neither shared nor stood in for (see Failure above).
  bool IsValid() const { return state_.load(std::memory_order_acquire) != nullptr; }
  // True when the event is the named object other processes see.
  bool IsShared() const { return shared_.load(std::memory_order_acquire); }
  // Why the event is not shared (names the object); empty when it is.
  std::string Error() const;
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
  struct Owner;
  enum class Step { Done, Again, Private, Failed };

  // Under lock_: when not shared yet, tries to open the named object, replacing one that cannot
  // be used where allowed, or else stands in with the private state. Returns the current state.
  Shared* ShareLocked();
  // Not under lock_: the current state, after trying the name again when it is not shared.
  Shared* Current();
  // True when shared and the object still bears its marker.
  bool Healthy() const;
  // Under lock_: puts zeros in place of the object mapped at mapped_ (the address stays).
  void Unmap();
  // One attempt to open or set up the named object.
  Step Attempt(const Owner& partner, std::string* why);
  // Removes the object `what` describes (open on `fd`, or -1 when it could not be opened).
  Step Replace(int fd, const std::string& what, std::string* why);
  void Report(Finding finding, const std::string& text);
  void Close();

  const std::string shmName_;
  const std::string partnerFolder_;
  const bool initiallySet_;
  const Reporter reporter_;
  std::string nameProblem_;  // set once by the constructor

  mutable std::mutex lock_;  // guards the members below and every change of state_
  int fd_ = -1;
  Shared* mapped_ = nullptr;  // where the named objects are mapped, kept until destruction
  Shared* private_ = nullptr;  // the stand-in state, kept until destruction once made
  std::string error_;
  std::string lastReport_;
  std::atomic<Shared*> state_{nullptr};
  std::atomic<bool> shared_{false};
};

}  // namespace Platform
