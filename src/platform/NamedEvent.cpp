#include "platform/NamedEvent.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace Platform {

// The shared state. Every holder keeps a shared flock on its descriptor of the object; whoever
// gets the exclusive flock knows that no other holder exists, so it may (re)initialise the state
// when opening and remove the name when closing.
//
// The whole event is one 32-bit word: bit 0 is the flag, the bits above count the Sets that found
// the event reset. Waiters sleep on the word with a futex and keep nothing of their own in shared
// memory, so a holder killed at any point (waiting or not) leaves the word as consistent as it
// was and can block nobody. The generation lets a waiter that slept through a Set followed at once
// by a Reset still see that the event was set.
struct NamedEvent::Shared {
  uint32_t word;   // kSetBit | generation << 1
  uint32_t magic;  // kMagic once initialised
};

namespace {

// Changed with the layout.
constexpr uint32_t kMagic = 0x4F584557;
constexpr uint32_t kSetBit = 1;
constexpr int kOpenAttempts = 50;
// How long a holder may take to set the object up (microseconds when it runs) before the
// event stops waiting for it.
constexpr auto kSetUpWait = std::chrono::milliseconds(100);

// The older layout: a robust mutex and a condition variable guarding the flag, with its own magic
// number at the end. Its holders are processes of an earlier version.
struct OldLayout {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int signaled;
  uint32_t magic;
};
constexpr uint32_t kOldMagic = 0x4F584556;

int FlockRetry(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Takes the shared lock, waiting at most kSetUpWait for a holder of the exclusive lock; 0, or
// the errno (EWOULDBLOCK: still held exclusively).
int LockSharedWithin(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kSetUpWait;
  for (;;) {
    if (FlockRetry(fd, LOCK_SH | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return errno;
    usleep(1000);
  }
}

// True when `name` still names the object open on `fd` (its last holder may have removed it
// between our shm_open and our flock, or another process replaced it).
bool StillLinked(const std::string& name, int fd) {
  struct stat mine;
  if (fstat(fd, &mine) != 0) return false;
  // Without blocking: another user may have put a FIFO at the name, which a plain read-only open
  // would wait on for a writer without end.
  int other = shm_open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (other < 0) return false;
  struct stat theirs;
  bool same = fstat(other, &theirs) == 0 && theirs.st_ino == mine.st_ino &&
              theirs.st_dev == mine.st_dev;
  close(other);
  return same;
}

void InitShared(NamedEvent::Shared* shared, bool initiallySet) {
  __atomic_store_n(&shared->word, initiallySet ? kSetBit : 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&shared->magic, kMagic, __ATOMIC_RELEASE);
}

// Sleeps while *word still holds `expected`, at most `timeoutMs` (kInfinite: no limit). Returns
// early on a wake-up, a signal or a changed word; the caller looks at the word again.
void FutexWait(uint32_t* word, uint32_t expected, uint32_t timeoutMs) {
  timespec relative;
  timespec* limit = nullptr;
  if (timeoutMs != NamedEvent::kInfinite) {
    relative.tv_sec = timeoutMs / 1000;
    relative.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    limit = &relative;
  }
  // Shared (not private) futex: the word lives in memory mapped by several processes.
  syscall(SYS_futex, word, FUTEX_WAIT, expected, limit, nullptr, 0);
}

void FutexWakeAll(uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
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

// The pages of this process that map event objects. Another holder of an object (its owner, the
// partner folder's user) may shrink it while it is mapped here; an access then raises SIGBUS,
// which would end the whole process. The handler below puts a page of zeros in place of such a
// page, so the access goes on and reads a state without marker, which the event takes for a lost
// object. Slots are taken and freed with atomic operations only, so the handler may read them.
constexpr size_t kGuardSlots = 1024;
std::atomic<uintptr_t> g_guarded[kGuardSlots];
struct sigaction g_previousBus;
uintptr_t g_pageMask = 0;

void OnBus(int sig, siginfo_t* info, void* context) {
  const uintptr_t page = reinterpret_cast<uintptr_t>(info->si_addr) & g_pageMask;
  for (const auto& slot : g_guarded) {
    if (page == 0 || slot.load(std::memory_order_acquire) != page) continue;
    const int saved = errno;
    void* zeros = mmap(reinterpret_cast<void*>(page), sizeof(uint64_t), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    errno = saved;
    if (zeros != MAP_FAILED) return;
    break;
  }
  // Not an event's page: as before this handler was installed.
  if ((g_previousBus.sa_flags & SA_SIGINFO) != 0 && g_previousBus.sa_sigaction != nullptr) {
    g_previousBus.sa_sigaction(sig, info, context);
  } else if ((g_previousBus.sa_flags & SA_SIGINFO) == 0 && g_previousBus.sa_handler != SIG_DFL &&
             g_previousBus.sa_handler != SIG_IGN) {
    g_previousBus.sa_handler(sig);
  } else {
    signal(SIGBUS, SIG_DFL);  // the access faults again and ends the process, as it would have
  }
}

// Guards the page at `page` (from mmap); false when every slot is taken or the handler cannot be
// installed.
bool Guard(void* page) {
  static const bool installed = [] {
    g_pageMask = ~(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1);
    struct sigaction action {};
    action.sa_sigaction = OnBus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &g_previousBus) == 0;
  }();
  if (!installed) return false;
  for (auto& slot : g_guarded) {
    uintptr_t empty = 0;
    if (slot.compare_exchange_strong(empty, reinterpret_cast<uintptr_t>(page))) return true;
  }
  return false;
}

void Unguard(void* page) {
  for (auto& slot : g_guarded) {
    uintptr_t mine = reinterpret_cast<uintptr_t>(page);
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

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

// The user the event is shared with: the owner of the partner folder.
struct NamedEvent::Owner {
  bool known = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

NamedEvent::NamedEvent(const std::string& name, bool initiallySet,
                       const std::string& partnerFolder, Reporter reporter)
    : shmName_(ShmName(name)),
      partnerFolder_(partnerFolder),
      initiallySet_(initiallySet),
      reporter_(std::move(reporter)) {
  if (name.find('\0') != std::string::npos || shmName_.size() - 1 > NAME_MAX) {
    nameProblem_ = "the name is not usable (a NUL character, or longer than " +
                   std::to_string(NAME_MAX) + " characters once escaped)";
  }
  std::lock_guard<std::mutex> guard(lock_);
  ShareLocked();
}

NamedEvent::~NamedEvent() { Close(); }

std::string NamedEvent::Error() const {
  std::lock_guard<std::mutex> guard(lock_);
  return error_;
}

void NamedEvent::Report(Finding finding, const std::string& text) {
  if (text == lastReport_) return;
  lastReport_ = text;
  if (reporter_) reporter_(finding, text);
}

bool NamedEvent::Healthy() const {
  if (!shared_.load(std::memory_order_acquire)) return false;
  // A marker gone (the object shrunk or overwritten by another holder) means a lost object.
  const Shared* state = state_.load(std::memory_order_acquire);
  return state != nullptr && __atomic_load_n(&state->magic, __ATOMIC_ACQUIRE) == kMagic;
}

NamedEvent::Shared* NamedEvent::Current() {
  if (!Healthy()) {
    std::lock_guard<std::mutex> guard(lock_);
    ShareLocked();
  }
  return state_.load(std::memory_order_acquire);
}

NamedEvent::Shared* NamedEvent::ShareLocked() {
  if (shared_.load(std::memory_order_relaxed)) {
    if (Healthy()) return state_.load(std::memory_order_relaxed);
    // Lost under us: let the object go (its mapping stays, as other threads may still read it)
    // and open the name again below.
    close(fd_);
    fd_ = -1;
    shared_.store(false, std::memory_order_release);
    state_.store(private_, std::memory_order_release);
    error_ = shmName_ + " was shrunk or overwritten by another process while in use";
    Report(Finding::Unusable, error_ + "; it is opened again");
  }
  std::string why = nameProblem_;
  Step step = why.empty() ? Step::Again : Step::Failed;
  if (step == Step::Again) {
    Owner partner;
    struct stat folder;
    if (!partnerFolder_.empty() && stat(partnerFolder_.c_str(), &folder) == 0) {
      partner.known = true;
      partner.uid = folder.st_uid;
      partner.gid = folder.st_gid;
    }
    for (int attempt = 0; attempt < kOpenAttempts && step == Step::Again; ++attempt) {
      step = Attempt(partner, &why);
    }
    if (step == Step::Again) {
      // Another process removes or re-creates the object as fast as it is set up (a user who
      // replaces it at once after each removal): stand in for it meanwhile rather than leave the
      // event closed, and try the name again at the next use.
      step = Step::Private;
      why = shmName_ + " kept changing while it was opened (removed or re-created by another "
                       "process each time)";
    }
  }
  switch (step) {
    case Step::Done:
      if (!error_.empty() || private_ != nullptr) Report(Finding::Shared, shmName_);
      error_.clear();
      break;
    case Step::Private:
      if (private_ == nullptr) {
        private_ = new Shared;
        InitShared(private_, initiallySet_);
        state_.store(private_, std::memory_order_release);
      }
      error_ = why;
      Report(Finding::Private, why);
      break;
    default:
      // A private state, once made, stays in use until the name can be shared.
      if (private_ == nullptr) {
        error_ = why;
        Report(Finding::Unusable, why);
      }
      break;
  }
  return state_.load(std::memory_order_relaxed);
}

// One attempt to open or set up the named object: Done (shared now), Again (try once more),
// Private (*why: what was found and why it stays) or Failed (*why).
NamedEvent::Step NamedEvent::Attempt(const Owner& partner, std::string* why) {
  // An existing object is opened without O_CREAT: with fs.protected_regular set, the kernel
  // refuses O_CREAT on another user's file in a sticky folder such as /dev/shm even to root, which
  // would have the partner's own object taken for one that cannot be used, and replaced.
  int fd = shm_open(shmName_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT) {
    fd = shm_open(shmName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) return Step::Again;  // made by another process meanwhile
  }
  if (fd < 0) {
    const int error = errno;
    // Something is there that this user may not open, a link, or no file (a folder: EINVAL, as
    // shm_open reports EISDIR).
    if (error == EACCES || error == EPERM || error == ELOOP || error == EISDIR ||
        error == EINVAL || error == ENXIO || error == ENODEV) {
      return Replace(-1, std::string("cannot be opened as an event (") + std::strerror(error) + ")",
                     why);
    }
    *why = "cannot open " + shmName_ + ": " + std::strerror(error);
    return Step::Failed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = "cannot read " + shmName_ + ": " + std::strerror(errno);
    close(fd);
    return Step::Failed;
  }
  if (!S_ISREG(st.st_mode)) return Replace(fd, "is not a regular file", why);
  // An object of anyone else is not ours to trust: its owner could wedge or forge it.
  const uid_t me = geteuid();
  if (st.st_uid != me && !(partner.known && st.st_uid == partner.uid)) {
    std::string owners = "this process's user (uid " + std::to_string(me) + ")";
    if (partner.known) {
      owners = "neither " + owners + " nor the owner of " + partnerFolder_ + " (uid " +
               std::to_string(partner.uid) + ")";
    }
    return Replace(fd, "is owned by uid " + std::to_string(st.st_uid) + ", not " + owners, why);
  }
  const bool first = FlockRetry(fd, LOCK_EX | LOCK_NB) == 0;
  if (!first) {
    // Another holder sets the object up under the exclusive lock. One that keeps it (stopped, or
    // of ill will) must not stall this thread for good: the event stands in meanwhile.
    const int error = errno == EWOULDBLOCK ? LockSharedWithin(fd) : errno;
    if (error != 0) {
      close(fd);
      if (error == EWOULDBLOCK) {
        *why = shmName_ + " is kept locked by another process that has not finished setting it up";
        return Step::Private;
      }
      *why = "cannot lock " + shmName_ + ": " + std::strerror(error);
      return Step::Failed;
    }
  }
  if (!StillLinked(shmName_, fd) || fstat(fd, &st) != 0) {  // removed or replaced meanwhile
    close(fd);
    return Step::Again;
  }
  if (st.st_size != 0 && st.st_size != static_cast<off_t>(sizeof(Shared))) {
    return Replace(fd, DescribeLayout(fd, st.st_size), why);
  }
  if (first) {
    // Set up for the user it is shared with: owned by the partner folder's owner when this
    // process may give it away, readable and writable by its owner only.
    if (me == 0 && partner.known && st.st_uid != partner.uid &&
        fchown(fd, partner.uid, partner.gid) != 0) {
      Report(Finding::Setup, "cannot give " + shmName_ + " to uid " + std::to_string(partner.uid) +
                                 " (" + std::strerror(errno) + "); only uid " +
                                 std::to_string(st.st_uid) + " can open it");
    }
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
      Report(Finding::Setup, "cannot make " + shmName_ + " private to its owner (" +
                                 std::strerror(errno) + ")");
    }
    if (ftruncate(fd, sizeof(Shared)) != 0) {
      *why = "cannot set up " + shmName_ + ": " + std::strerror(errno);
      close(fd);
      return Step::Failed;
    }
  } else if (st.st_size == 0) {
    // Unsized while others hold it: none of this layout, whose first holder sizes it at once.
    return Replace(fd, DescribeLayout(fd, 0), why);
  }
  // One address for the event's objects, kept until Close: a thread may still hold it when an
  // object is lost, and a later object is mapped in its place.
  void* memory = mmap(mapped_, sizeof(Shared), PROT_READ | PROT_WRITE,
                      MAP_SHARED | (mapped_ != nullptr ? MAP_FIXED : 0), fd, 0);
  if (memory == MAP_FAILED) {
    *why = "cannot map " + shmName_ + ": " + std::strerror(errno);
    close(fd);
    return Step::Failed;
  }
  if (mapped_ == nullptr && !Guard(memory)) {
    munmap(memory, sizeof(Shared));
    close(fd);
    *why = shmName_ + " cannot be guarded against being shrunk by another holder (too many events)";
    return Step::Private;
  }
  mapped_ = static_cast<Shared*>(memory);
  auto* shared = mapped_;
  if (first) {
    // A state that stood in so far carries over; Set and Reset wait for lock_, held here.
    const bool set = private_ != nullptr
                         ? (__atomic_load_n(&private_->word, __ATOMIC_ACQUIRE) & kSetBit) != 0
                         : initiallySet_;
    InitShared(shared, set);
    if (FlockRetry(fd, LOCK_SH) != 0) {
      *why = "cannot lock " + shmName_ + ": " + std::strerror(errno);
      Unmap();
      close(fd);
      return Step::Failed;
    }
  } else if (__atomic_load_n(&shared->magic, __ATOMIC_ACQUIRE) != kMagic) {
    Unmap();
    return Replace(fd, "is not an event of this layout (no marker)", why);
  }
  fd_ = fd;
  state_.store(shared, std::memory_order_release);
  shared_.store(true, std::memory_order_release);
  if (private_ != nullptr) {
    // Waiters on the private state look again: the change of its word sends them to this one.
    __atomic_fetch_add(&private_->word, 2u, __ATOMIC_RELEASE);
    FutexWakeAll(&private_->word);
  }
  return Step::Done;
}

NamedEvent::Step NamedEvent::Replace(int fd, const std::string& what, std::string* why) {
  if (fd >= 0) {
    const bool linked = StillLinked(shmName_, fd);
    close(fd);
    if (!linked) return Step::Again;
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

void NamedEvent::Unmap() {
  // Zeros in place of the object: a thread that still holds the address reads no marker.
  mmap(mapped_, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
       -1, 0);
}

void NamedEvent::Close() {
  if (shared_.load(std::memory_order_relaxed)) {
    // The last holder removes the name, so that the next holder starts from the initial state.
    if (FlockRetry(fd_, LOCK_EX | LOCK_NB) == 0 && StillLinked(shmName_, fd_)) {
      shm_unlink(shmName_.c_str());
    }
    close(fd_);
    fd_ = -1;
  }
  if (mapped_ != nullptr) {
    Unguard(mapped_);
    munmap(mapped_, sizeof(Shared));
    mapped_ = nullptr;
  }
  delete private_;
  private_ = nullptr;
  state_.store(nullptr);
  shared_.store(false);
}

bool NamedEvent::Set() {
  std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
  if (!Healthy()) guard.lock();  // the state may change under us
  Shared* state = guard.owns_lock() ? ShareLocked() : state_.load(std::memory_order_acquire);
  if (state == nullptr) return false;
  uint32_t word = __atomic_load_n(&state->word, __ATOMIC_RELAXED);
  for (;;) {
    if ((word & kSetBit) != 0) return true;  // already set: nobody is waiting for this Set
    const uint32_t next = (word + 2u) | kSetBit;  // next generation, flag set
    if (__atomic_compare_exchange_n(&state->word, &word, next, false, __ATOMIC_RELEASE,
                                    __ATOMIC_RELAXED)) {
      break;
    }
  }
  FutexWakeAll(&state->word);
  return true;
}

bool NamedEvent::Reset() {
  std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
  if (!Healthy()) guard.lock();  // the state may change under us
  Shared* state = guard.owns_lock() ? ShareLocked() : state_.load(std::memory_order_acquire);
  if (state == nullptr) return false;
  __atomic_fetch_and(&state->word, ~kSetBit, __ATOMIC_RELEASE);
  return true;
}

NamedEvent::WaitResult NamedEvent::Wait(uint32_t timeoutMs) {
  Shared* state = Current();
  if (state == nullptr) return WaitResult::Failed;
  uint32_t start = __atomic_load_n(&state->word, __ATOMIC_ACQUIRE);
  if ((start & kSetBit) != 0) return WaitResult::Signaled;
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    uint32_t sliceMs = kInfinite;
    if (timeoutMs != kInfinite) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return WaitResult::Timeout;
      sliceMs = static_cast<uint32_t>(left.count());
    }
    FutexWait(&state->word, start, sliceMs);
    const uint32_t now = __atomic_load_n(&state->word, __ATOMIC_ACQUIRE);
    Shared* current = state_.load(std::memory_order_acquire);
    if (current != state) {  // the private state gave way to the shared one: wait on that
      if (current == nullptr) return WaitResult::Failed;  // the object was lost meanwhile
      state = current;
      start = __atomic_load_n(&state->word, __ATOMIC_ACQUIRE);
      if ((start & kSetBit) != 0) return WaitResult::Signaled;
      continue;
    }
    // Set, or set (and perhaps reset again) since this wait began.
    if ((now & kSetBit) != 0 || (now >> 1) != (start >> 1)) return WaitResult::Signaled;
  }
}

}  // namespace Platform
