#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/UniqueFd.h"

namespace Platform {

// A named manual-reset event shared by every process that opens the same name: a POSIX
// shared-memory object (opened without following links, mode 0600) of 8 bytes, two native 32-bit
// words: the state word (bit 0 set = the event is set; the bits above count the Sets that found it
// reset) and the marker 0x4F584557. Every holder keeps a shared flock on its descriptor while it
// holds the name; whoever gets the exclusive flock without waiting is the only holder, so it sets
// the object up (size, state, marker) when it opens the name and removes the name when it closes
// it: an event that nobody holds is made afresh. When nothing is at the name, the object is made
// unnamed in /dev/shm, set up in full (and given away, see below) and only then linked at the name,
// so no process finds it half made or not yet its user's. The state is read and written through the
// descriptor (pread/pwrite), never mapped, so an object that another holder shrinks is a short
// read, not a signal. A write replaces the state word whole, in one 4-byte write at its aligned
// offset; a Set or Reset reads the word and writes it back changed while this process's other
// threads wait, so in this process no change is lost. Against a writer of another process that
// changes the word at the same instant, the flag ends as one of the two left it (each write sets
// the flag to its own value, whatever it read), but that writer's step of the Set count may be
// lost.
//
// One name, one state: every Set, Reset and Wait first checks that the name still leads to the
// object in use (the device and inode that the name's path in /dev/shm leads to, looked at
// without opening it, against the descriptor's) and that the object still holds the layout. When
// it does not (the login manager removes an ordinary user's objects at logout, an administrator
// clears /dev/shm, another holder replaces, moves away or shrinks it), the event opens the name
// again at once: it takes the state of an object that another holder made meanwhile, and carries
// its own last state over into an object that it sets up itself (a reset event stays reset, a set
// one set). Such a rejoin is reported (Rejoined). A wait never returns Signaled because the object
// changed: only a set flag, or a Set seen on the same object, releases it.
//
// Who shares it: an object owned by this process's user, or by the owner of the partner folder
// given at construction (the user the event is shared with), is used. The folder's owner is read
// again at every opening of the name; when the folder cannot be read at that moment, the owner last
// read is used. A process running as root gives an object it sets up to that owner (before the name
// leads to it, when it makes it), also later, as soon as the folder can be read, when it could not
// be at set-up. Any other object of the name - owned by someone else, not a regular file, not
// openable by this user, or of another layout (the older layout held a mutex and a condition
// variable) - is removed and made afresh when this process may remove it. Otherwise, or when an
// object of another user is found while the folder's owner is not known (the folder cannot be read,
// and never could be: the object may be the partner's own, so it is kept), or when the name keeps
// changing while it is set up (another process re-creating it at once after each removal), or when
// another holder keeps the object locked for its set-up (over 100 ms: it is stopped, or means harm;
// it is never waited for longer), the event runs on a state private to this process (IsShared()
// false), which works within the process but is not seen by others, and tries the name again at
// every Set, Reset and Wait. A private state is carried over when this process sets the object up.
//
// Waits poll the state (every 10 ms); nothing here sleeps on shared memory.
//
// The name is escaped reversibly into a shared-memory name (ShmName): '%' becomes "%25" and '/'
// becomes "%2F". Escaped names longer than 255 characters cannot be opened.
//
// Failure: when the object can be neither used nor replaced nor stood in for (no descriptors or
// memory left, an unusable name) before the event ever had a state, IsValid() is false, Error()
// says why, Set and Reset return false and every wait returns Failed at once. Nothing throws. Once
// it had a state, the event keeps one (private while the name cannot be used).
//
// Findings are handed to the optional reporter, each distinct text once in a row until the event
// is shared again (so each loss and rejoin of the object is handed over): the object cannot be
// used (Unusable), an object was removed and made afresh (Replaced), the event runs on a private
// state (Private), it became shared after one of those (Shared), the object could not be given to
// the partner folder's owner or made private to its owner (Setup), or the object in use was lost
// and the name opened again (Rejoined). The text names the object and says what was found. The
// reporter runs on the calling thread under an internal lock and must not call back into the
// event.
//
// Close() lets the name go for good (the destructor does it too): the name is removed when this
// process is its only holder; afterwards Set and Reset return false and waits return Failed.
//
// Thread safety: every operation may be called from any thread at the same time.
class NamedEvent {
 public:
  enum class WaitResult { Signaled, Timeout, Failed };
  enum class Finding { Unusable, Replaced, Private, Shared, Setup, Rejoined };
  using Reporter = std::function<void(Finding finding, const std::string& text)>;
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  NamedEvent(const std::string& name, bool initiallySet, const std::string& partnerFolder = "",
             Reporter reporter = nullptr);
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // False while the event has no state (see Failure above), and after Close.
  bool IsValid() const;
  // True when the event is the named object other processes see.
  bool IsShared() const;
  // Why the event is not shared (names the object); empty when it is.
  std::string Error() const;
  // Sets the event; false on an invalid or closed event, or when the object cannot be written.
  bool Set();
  // Resets the event; false as for Set.
  bool Reset();
  // Waits until the event is set (or was set since the wait began) or timeoutMs has passed (0
  // tests without waiting; kInfinite waits without a limit).
  WaitResult Wait(uint32_t timeoutMs);
  // Lets the name go for good, removing it when no other process holds it.
  void Close();
  // Counts the objects that the event joined after another holder had set them up (at the first
  // opening of the name, or at a rejoin), each time taking that holder's state, and the losses of
  // the object in use that left the event private, keeping the state last read there. A caller
  // that keeps the count it last saw learns from a change that the state may now be one it never
  // set.
  uint64_t Takeovers() const;

  // "/" + name with '%' -> "%25" and '/' -> "%2F".
  static std::string ShmName(const std::string& name);
  // The inverse of ShmName; "" when shmName is not a valid escaped name.
  static std::string NameFromShm(const std::string& shmName);

 private:
  struct Owner {
    bool known = false;
    uid_t uid = 0;
    gid_t gid = 0;
  };
  enum class Step { Done, Again, Private, Failed };

  // Under lock_: the current state word, after checking the object in use and rejoining the name
  // when needed. False when the event has no state.
  bool CurrentLocked(uint32_t* word);
  // Under lock_: reads the state of the object in use; false (and *lost says what happened) when
  // the name no longer refers to it or it lost its layout.
  bool ReadObject(uint32_t* word, std::string* lost);
  // Under lock_: opens the name (again), replacing an object that cannot be used where allowed, or
  // else stands in with the private state.
  void Join();
  // Under lock_: the owner of the partner folder, read now, else as last read.
  Owner PartnerOwner();
  // Under lock_: gives an object set up while the partner's owner was unknown to that owner.
  void SettleOwner();
  // One attempt to open or set up the named object; *made: this process set it up.
  Step Attempt(const Owner& partner, std::string* why, bool* made);
  // Under lock_: sets up the object open on `fd` (described by `st`): owner, mode, this process's
  // state, and this process's shared lock.
  Step SetUp(int fd, const struct stat& st, const Owner& partner, std::string* why);
  // Under lock_: makes an object set up in full and links it at the name; Again when the name
  // was taken meanwhile.
  Step Make(const Owner& partner, UniqueFd* made, std::string* why);
  // Under lock_: the object open on *fd, set up, becomes the one in use.
  void Hold(UniqueFd* fd);
  // Removes the object `what` describes (open on `fd`, or -1 when it could not be opened).
  Step Replace(int fd, const std::string& what, std::string* why);
  // Under lock_: changes the flag; false without a state or when the object cannot be written.
  bool Write(bool set);
  void Report(Finding finding, const std::string& text);

  const std::string shmName_;
  const std::string shmPath_;  // where the name's object lives in the file system
  const std::string partnerFolder_;
  const Reporter reporter_;
  std::string nameProblem_;  // set once by the constructor

  mutable std::mutex lock_;  // guards every member below
  UniqueFd fd_;              // the object in use, while shared
  struct stat inUse_ {};     // fd_'s identity (device and inode), to compare with the name's
  bool shared_ = false;
  bool hasState_ = false;  // the event has had a state (shared or private)
  bool closed_ = false;
  uint32_t word_ = 0;          // the object's word as last read or written, else the private state
  uint64_t joins_ = 0;         // counts the objects joined, so that waits compare within one
  uint64_t takeovers_ = 0;     // counts the objects joined that another holder had set up
  Owner partner_;              // the partner folder's owner as last read
  std::string ownerUnread_;    // why the folder could not be read, while its owner was never known
  bool ownerPending_ = false;  // set up while the owner was unknown: given to it once known
  std::string lost_;           // what happened to the object last lost, until reported
  std::string error_;
  std::string lastReport_;
};

}  // namespace Platform
