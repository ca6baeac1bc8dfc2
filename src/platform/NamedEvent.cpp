#include "platform/NamedEvent.h"

#include "platform/FileLock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

namespace Platform {
namespace {

// The object's layout: the state word (kSetBit | count of Sets that found it reset << 1), then
// the marker.
struct Layout {
  uint32_t word;
  uint32_t magic;
};
static_assert(sizeof(Layout) == 8, "the object holds two 32-bit words");

// Changed with the layout.
constexpr uint32_t kMagic = 0x4F584557;
constexpr uint32_t kSetBit = 1;
constexpr int kOpenAttempts = 50;
// How long a holder may take to set the object up (microseconds when it runs) before the
// event stops waiting for it.
constexpr auto kSetUpWait = std::chrono::milliseconds(100);
// How often a wait looks at the state.
constexpr uint32_t kPollMs = 10;

// The older layout: a robust mutex and a condition variable guarding the flag, with its own magic
// number at the end. Its holders are processes of an earlier version.
struct OldLayout {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int signaled;
  uint32_t magic;
};
constexpr uint32_t kOldMagic = 0x4F584556;

// Where shm_open keeps the object of a name: this folder + the name.
constexpr char kShmFolder[] = "/dev/shm";

// Whether a name still leads to the object `mine` describes (its last holder may have removed it
// between our shm_open and our flock, or another process removed, replaced or moved it since).
enum class Link { Same, Elsewhere, Unknown };

// Looks at the name itself without opening it (nothing at the name can make this wait, and it
// needs no descriptor): the link count of the object in use says nothing once the object was
// renamed away, or linked under another name and then removed from this one. Unknown (errno set)
// when it cannot be told now (memory short).
Link NameLeadsTo(const std::string& path, const struct stat& mine) {
  struct stat theirs;
  if (lstat(path.c_str(), &theirs) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Link::Elsewhere : Link::Unknown;
  }
  return theirs.st_ino == mine.st_ino && theirs.st_dev == mine.st_dev ? Link::Same
                                                                      : Link::Elsewhere;
}

// Reads the layout; false on a short read (a shrunk object) or a failure.
bool ReadLayout(int fd, Layout* layout) {
  ssize_t n;
  do {
    n = pread(fd, layout, sizeof(*layout), 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof(*layout));
}

// Writes `size` bytes of `data` at offset 0 in one write; false (errno set) when not all went.
bool WriteAt0(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = pwrite(fd, data, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && n != static_cast<ssize_t>(size)) errno = EIO;
  return n == static_cast<ssize_t>(size);
}

// What an object of `size` bytes open on `fd` is, when it is not an event of this layout.
std::string DescribeLayout(int fd, off_t size) {
  uint32_t magic = 0;
  if (size == static_cast<off_t>(sizeof(OldLayout)) &&
      pread(fd, &magic, sizeof(magic), offsetof(OldLayout, magic)) ==
          static_cast<ssize_t>(sizeof(magic)) &&
      magic == kOldMagic) {
    return "is an event of the older layout (a mutex and a condition variable), made by an "
           "earlier version";
  }
  return "is not an event of this layout (" + std::to_string(size) + " bytes)";
}

const char* Describe(uint32_t word) { return (word & kSetBit) != 0 ? "set" : "reset"; }

char HexDigit(unsigned v) { return "0123456789ABCDEF"[v & 15u]; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string NamedEvent::ShmName(const std::string& name) {
  std::string out = "/";
  for (char c : name) {
    if (c == '%' || c == '/') {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += HexDigit(byte >> 4);
      out += HexDigit(byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string NamedEvent::NameFromShm(const std::string& shmName) {
  if (shmName.empty() || shmName[0] != '/') return "";
  std::string out;
  for (size_t i = 1; i < shmName.size(); ++i) {
    const char c = shmName[i];
    if (c == '/') return "";
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 2 >= shmName.size()) return "";
    const int hi = HexValue(shmName[i + 1]);
    const int lo = HexValue(shmName[i + 2]);
    if (hi < 0 || lo < 0) return "";
    const char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded != '%' && decoded != '/') return "";
    out += decoded;
    i += 2;
  }
  return out;
}

NamedEvent::NamedEvent(const std::string& name, bool initiallySet, const std::string& partnerFolder,
                       Reporter reporter)
    : shmName_(ShmName(name)),
      shmPath_(kShmFolder + shmName_),
      partnerFolder_(partnerFolder),
      reporter_(std::move(reporter)),
      word_(initiallySet ? kSetBit : 0u) {
  if (name.find('\0') != std::string::npos || shmName_.size() - 1 > NAME_MAX) {
    nameProblem_ = "the name is not usable (a NUL character, or longer than " +
                   std::to_string(NAME_MAX) + " characters once escaped)";
  }
  std::lock_guard<std::mutex> guard(lock_);
  Join();
}

NamedEvent::~NamedEvent() { Close(); }

bool NamedEvent::IsValid() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hasState_ && !closed_;
}

uint64_t NamedEvent::Takeovers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return takeovers_;
}

bool NamedEvent::IsShared() const {
  std::lock_guard<std::mutex> guard(lock_);
  return shared_;
}

std::string NamedEvent::Error() const {
  std::lock_guard<std::mutex> guard(lock_);
  return error_;
}

void NamedEvent::Report(Finding finding, const std::string& text) {
  if (text == lastReport_) return;
  lastReport_ = text;
  if (reporter_) reporter_(finding, text);
}

bool NamedEvent::ReadObject(uint32_t* word, std::string* lost) {
  // Removed (a logout, a clearing of /dev/shm), replaced or moved away: the name leads elsewhere.
  const Link link = NameLeadsTo(shmPath_, inUse_);
  if (link == Link::Elsewhere) {
    *lost = "was removed or replaced while in use (a logout or a clearing of /dev/shm removes it)";
    return false;
  }
  Layout layout;
  if (!ReadLayout(fd_.get(), &layout) || layout.magic != kMagic) {
    *lost = "was shrunk or overwritten by another process while in use";
    return false;
  }
  *word = layout.word;
  return true;
}

bool NamedEvent::CurrentLocked(uint32_t* word) {
  if (closed_) return false;
  if (shared_) {
    std::string lost;
    if (ReadObject(&word_, &lost)) {
      if (ownerPending_) SettleOwner();
      *word = word_;
      return true;
    }
    // Let the lost object go (this process's shared lock with it) and open the name again, with
    // the state last seen as this process's own.
    fd_.reset();
    shared_ = false;
    lost_ = lost;
  }
  Join();
  if (!hasState_) return false;
  *word = word_;
  return true;
}

NamedEvent::Owner NamedEvent::PartnerOwner() {
  if (partnerFolder_.empty()) return partner_;
  struct stat folder;
  if (stat(partnerFolder_.c_str(), &folder) == 0) {
    partner_.known = true;
    partner_.uid = folder.st_uid;
    partner_.gid = folder.st_gid;
    ownerUnread_.clear();
  } else if (!partner_.known) {
    ownerUnread_ = "cannot read " + partnerFolder_ + ": " + std::strerror(errno);
  }
  return partner_;
}

void NamedEvent::SettleOwner() {
  const Owner partner = PartnerOwner();
  if (!partner.known) return;
  ownerPending_ = false;
  struct stat st;
  if (fstat(fd_.get(), &st) == 0 && st.st_uid != partner.uid &&
      fchown(fd_.get(), partner.uid, partner.gid) != 0) {
    Report(Finding::Setup, "cannot give " + shmName_ + " to uid " + std::to_string(partner.uid) +
                               " (" + std::strerror(errno) + "); only uid " +
                               std::to_string(st.st_uid) + " can open it");
  }
}

void NamedEvent::Join() {
  std::string why = nameProblem_;
  Step step = why.empty() ? Step::Again : Step::Failed;
  bool made = false;
  if (step == Step::Again) {
    const Owner partner = PartnerOwner();
    for (int attempt = 0; attempt < kOpenAttempts && step == Step::Again; ++attempt) {
      step = Attempt(partner, &why, &made);
    }
    if (step == Step::Again) {
      // Another process removes or re-creates the object as fast as it is set up (a user who
      // replaces it at once after each removal): stand in for it meanwhile rather than leave the
      // event closed, and try the name again at the next use.
      step = Step::Private;
      why = shmName_ +
            " kept changing while it was opened (removed or re-created by another "
            "process each time)";
    }
  }
  if (step == Step::Done) {
    if (!lost_.empty()) {
      Report(Finding::Rejoined,
             shmName_ + " " + lost_ + "; the name was opened again and " +
                 (made ? std::string("the object made again with this process's state (") +
                             Describe(word_) + ")"
                       : std::string("the state of the object that another process made "
                                     "meanwhile taken (") +
                             Describe(word_) + ")"));
    } else if (!error_.empty() || hasState_) {
      Report(Finding::Shared, shmName_);
    }
    if (!made) ++takeovers_;
    lost_.clear();
    error_.clear();
    hasState_ = true;
    lastReport_.clear();  // shared again: a finding that comes back later is reported again
    return;
  }
  if (!lost_.empty()) {
    why = shmName_ + " " + lost_ + ", and the name cannot be opened again now: " + why;
    lost_.clear();
    // The state carried into the private stand-in was last read from an object that other holders
    // could change, and that none of them can reach any longer.
    ++takeovers_;
  }
  error_ = why;
  // A state, once had, stays in use (privately) until the name can be shared.
  if (step == Step::Private || hasState_) {
    hasState_ = true;
    Report(Finding::Private, why);
  } else {
    Report(Finding::Unusable, why);
  }
}

// One attempt to open or set up the named object: Done (shared now), Again (try once more),
// Private (*why: what was found and why it stays) or Failed (*why).
NamedEvent::Step NamedEvent::Attempt(const Owner& partner, std::string* why, bool* made) {
  const uid_t me = geteuid();
  // An existing object is opened without O_CREAT: with fs.protected_regular set, the kernel
  // refuses O_CREAT on another user's file in a sticky folder such as /dev/shm even to root, which
  // would have the partner's own object taken for one that cannot be used, and replaced.
  UniqueFd fd(shm_open(shmName_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
  if (fd.get() < 0 && errno == ENOENT) {
    const Step step = Make(partner, &fd, why);
    if (step != Step::Done) return step;
    *made = true;
    Hold(&fd);
    return Step::Done;
  }
  if (fd.get() < 0) {
    const int error = errno;
    // Something is there that this user may not open, a link, or no file (a folder: EINVAL, as
    // shm_open reports EISDIR).
    if (error == EACCES || error == EPERM || error == ELOOP || error == EISDIR || error == EINVAL ||
        error == ENXIO || error == ENODEV) {
      return Replace(-1, std::string("cannot be opened as an event (") + std::strerror(error) + ")",
                     why);
    }
    *why = "cannot open " + shmName_ + ": " + std::strerror(error);
    return Step::Failed;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *why = "cannot read " + shmName_ + ": " + std::strerror(errno);
    return Step::Failed;
  }
  if (!S_ISREG(st.st_mode)) return Replace(fd.release(), "is not a regular file", why);
  // An object of anyone else is not ours to trust: its owner could wedge or forge it.
  if (st.st_uid != me && !(partner.known && st.st_uid == partner.uid)) {
    if (!partner.known && !ownerUnread_.empty()) {
      // It may well be the partner's own object: kept, and looked at again at the next use.
      *why = shmName_ + " is owned by uid " + std::to_string(st.st_uid) +
             ", and whether that is the owner of " + partnerFolder_ + " cannot be told (" +
             ownerUnread_ + "); it is kept";
      return Step::Private;
    }
    std::string owners = "this process's user (uid " + std::to_string(me) + ")";
    if (partner.known) {
      owners = "neither " + owners + " nor the owner of " + partnerFolder_ + " (uid " +
               std::to_string(partner.uid) + ")";
    }
    return Replace(fd.release(), "is owned by uid " + std::to_string(st.st_uid) + ", not " + owners,
                   why);
  }
  int error = LockWithin(fd.get(), LOCK_EX, std::chrono::milliseconds(0));
  const bool first = error == 0;
  if (!first) {
    // Another holder sets the object up under the exclusive lock. One that keeps it (stopped, or
    // of ill will) must not stall this thread for good: the event stands in meanwhile.
    if (error == EWOULDBLOCK) error = LockWithin(fd.get(), LOCK_SH, kSetUpWait);
    if (error != 0) {
      if (error == EWOULDBLOCK) {
        *why = shmName_ + " is kept locked by another process that has not finished setting it up";
        return Step::Private;
      }
      *why = "cannot lock " + shmName_ + ": " + std::strerror(error);
      return Step::Failed;
    }
  }
  const Link link = fstat(fd.get(), &st) == 0 ? NameLeadsTo(shmPath_, st) : Link::Unknown;
  if (link == Link::Unknown) {
    *why = "cannot look at " + shmName_ + ": " + std::strerror(errno);
    return Step::Failed;
  }
  if (link == Link::Elsewhere) return Step::Again;  // removed or replaced meanwhile
  if (st.st_size != 0 && st.st_size != static_cast<off_t>(sizeof(Layout))) {
    const std::string what = DescribeLayout(fd.get(), st.st_size);
    return Replace(fd.release(), what, why);
  }
  if (first) {
    const Step step = SetUp(fd.get(), st, partner, why);
    if (step != Step::Done) return step;
    *made = true;
  } else {
    // Sized and marked by its first holder before it let the exclusive lock go.
    Layout layout;
    if (st.st_size == 0 || !ReadLayout(fd.get(), &layout)) {
      const std::string what = DescribeLayout(fd.get(), 0);
      return Replace(fd.release(), what, why);
    }
    if (layout.magic != kMagic) {
      return Replace(fd.release(), "is not an event of this layout (no marker)", why);
    }
    word_ = layout.word;
    ownerPending_ = false;  // another holder's object: not this process's to give away
    *made = false;
  }
  Hold(&fd);
  return Step::Done;
}

NamedEvent::Step NamedEvent::SetUp(int fd, const struct stat& st, const Owner& partner,
                                   std::string* why) {
  // Set up for the user it is shared with: owned by the partner folder's owner when this process
  // may give it away (as soon as that owner is known), readable and writable by its owner only;
  // in this process's state.
  const uid_t me = geteuid();
  ownerPending_ = me == 0 && !partnerFolder_.empty() && !partner.known;
  if (me == 0 && partner.known && st.st_uid != partner.uid &&
      fchown(fd, partner.uid, partner.gid) != 0) {
    Report(Finding::Setup, "cannot give " + shmName_ + " to uid " + std::to_string(partner.uid) +
                               " (" + std::strerror(errno) + "); only uid " +
                               std::to_string(st.st_uid) + " can open it");
  }
  if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
    Report(Finding::Setup,
           "cannot make " + shmName_ + " private to its owner (" + std::strerror(errno) + ")");
  }
  const Layout layout{word_, kMagic};
  if (ftruncate(fd, sizeof(Layout)) != 0 || !WriteAt0(fd, &layout, sizeof(layout)) ||
      LockWithin(fd, LOCK_SH, std::chrono::milliseconds::max()) != 0) {
    *why = "cannot set up " + shmName_ + ": " + std::strerror(errno);
    return Step::Failed;
  }
  return Step::Done;
}

NamedEvent::Step NamedEvent::Make(const Owner& partner, UniqueFd* made, std::string* why) {
  // An unnamed file in the folder of the names, set up in full and only then linked at the name
  // (through its /proc entry, which needs no further privilege): whoever opens the name finds the
  // object ready and owned by its user, never refused nor half made, and a process killed
  // meanwhile leaves nothing behind.
  UniqueFd fd(open(kShmFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    *why = "cannot make " + shmName_ + ": " + std::strerror(errno);
    return Step::Failed;
  }
  const Step step = SetUp(fd.get(), st, partner, why);
  if (step != Step::Done) return step;
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, shmPath_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EEXIST) return Step::Again;  // made by another process meanwhile
    *why = "cannot make " + shmName_ + ": " + std::strerror(errno);
    return Step::Failed;
  }
  made->reset(fd.release());
  return Step::Done;
}

void NamedEvent::Hold(UniqueFd* fd) {
  struct stat st;
  if (fstat(fd->get(), &st) == 0) inUse_ = st;
  fd_.reset(fd->release());
  shared_ = true;
  ++joins_;
}

NamedEvent::Step NamedEvent::Replace(int descriptor, const std::string& what, std::string* why) {
  UniqueFd fd(descriptor);
  if (fd.get() >= 0) {
    struct stat st;
    const Link link = fstat(fd.get(), &st) == 0 ? NameLeadsTo(shmPath_, st) : Link::Unknown;
    if (link == Link::Unknown) {
      *why = "cannot look at " + shmName_ + ": " + std::strerror(errno);
      return Step::Failed;
    }
    fd.reset();
    if (link == Link::Elsewhere) return Step::Again;
  }
  const std::string found = shmName_ + " " + what;
  if (shm_unlink(shmName_.c_str()) == 0) {
    Report(Finding::Replaced, found);
    return Step::Again;
  }
  if (errno == ENOENT) return Step::Again;
  *why = found + ", and it cannot be removed (" + std::strerror(errno) + ")";
  return Step::Private;
}

void NamedEvent::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (shared_ && LockWithin(fd_.get(), LOCK_EX, std::chrono::milliseconds(0)) == 0 &&
      NameLeadsTo(shmPath_, inUse_) == Link::Same) {
    // The only holder removes the name, so that the next holder starts from the initial state.
    shm_unlink(shmName_.c_str());
  }
  fd_.reset();
  shared_ = false;
  closed_ = true;
}

bool NamedEvent::Write(bool set) {
  uint32_t word = 0;
  if (!CurrentLocked(&word)) return false;
  uint32_t next = word & ~kSetBit;
  if (set) {
    if ((word & kSetBit) != 0) return true;  // already set: the count stays
    next = (word + 2u) | kSetBit;            // one more Set that found it reset
  }
  if (next == word) return true;
  if (shared_ && !WriteAt0(fd_.get(), &next, sizeof(next))) {
    Report(Finding::Unusable,
           "cannot write the state of " + shmName_ + ": " + std::strerror(errno));
    return false;
  }
  word_ = next;
  return true;
}

bool NamedEvent::Set() {
  std::lock_guard<std::mutex> guard(lock_);
  return Write(true);
}

bool NamedEvent::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  return Write(false);
}

NamedEvent::WaitResult NamedEvent::Wait(uint32_t timeoutMs) {
  uint32_t start = 0;
  uint64_t object = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!CurrentLocked(&start)) return WaitResult::Failed;
    object = shared_ ? joins_ : 0;
  }
  if ((start & kSetBit) != 0) return WaitResult::Signaled;
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    uint32_t sliceMs = kPollMs;
    if (timeoutMs != kInfinite) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return WaitResult::Timeout;
      sliceMs = std::min<uint32_t>(kPollMs, static_cast<uint32_t>(left.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t now = 0;
    if (!CurrentLocked(&now)) return WaitResult::Failed;
    if ((now & kSetBit) != 0) return WaitResult::Signaled;
    const uint64_t current = shared_ ? joins_ : 0;
    // A Set followed at once by a Reset still counted on the same object (or on the private
    // state); another object's count says nothing about this wait.
    if (current == object && (now >> 1) != (start >> 1)) return WaitResult::Signaled;
    start = now;
    object = current;
  }
}

}  // namespace Platform
