#include "platform/NamedEvent.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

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

// Changed with the layout (the earlier layout held a mutex and a condition variable).
constexpr uint32_t kMagic = 0x4F584557;
constexpr uint32_t kSetBit = 1;
constexpr int kOpenAttempts = 50;

int FlockRetry(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// True when `name` still names the object open on `fd` (its last holder may have removed it
// between our shm_open and our flock).
bool StillLinked(const std::string& name, int fd) {
  struct stat mine;
  if (fstat(fd, &mine) != 0) return false;
  int other = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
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

NamedEvent::NamedEvent(const std::string& name, bool initiallySet) : shmName_(ShmName(name)) {
  if (name.find('\0') != std::string::npos || shmName_.size() - 1 > NAME_MAX) {
    error_ = "the name is not usable (a NUL character, or longer than " +
             std::to_string(NAME_MAX) + " characters once escaped)";
    return;
  }
  for (int attempt = 0; attempt < kOpenAttempts && shared_ == nullptr; ++attempt) {
    if (!Open(initiallySet)) return;
  }
  if (shared_ == nullptr) error_ = "its state was never initialised by the process that made it";
}

NamedEvent::~NamedEvent() { Close(); }

// One attempt to open or create the object. Returns false on a hard failure (stop trying); true
// otherwise, with shared_ set on success or null when the caller should try again.
bool NamedEvent::Open(bool initiallySet) {
  int fd = shm_open(shmName_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("cannot open " + shmName_ + ": " + std::strerror(errno), -1);
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail("cannot read " + shmName_ + ": " + std::strerror(errno), fd);
  // An object made by another user is not ours to trust: that user could wedge or forge it.
  if (st.st_uid != geteuid()) {
    return Fail(shmName_ + " is owned by another user (uid " + std::to_string(st.st_uid) + ")", fd);
  }
  bool first = FlockRetry(fd, LOCK_EX | LOCK_NB) == 0;
  if (!first && (errno != EWOULDBLOCK || FlockRetry(fd, LOCK_SH) != 0)) {
    return Fail("cannot lock " + shmName_ + ": " + std::strerror(errno), fd);
  }
  if (!StillLinked(shmName_, fd)) {  // removed by its last holder meanwhile: open afresh
    close(fd);
    return true;
  }
  if (first && (fchmod(fd, 0600) != 0 || ftruncate(fd, sizeof(Shared)) != 0)) {
    return Fail("cannot set up " + shmName_ + ": " + std::strerror(errno), fd);
  }
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Shared))) {
    // A first holder died before sizing it; try again (we may become the first holder).
    close(fd);
    return true;
  }
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) return Fail("cannot map " + shmName_ + ": " + std::strerror(errno), fd);
  auto* shared = static_cast<Shared*>(memory);
  if (first) {
    InitShared(shared, initiallySet);
    if (FlockRetry(fd, LOCK_SH) != 0) {
      munmap(memory, sizeof(Shared));
      return Fail("cannot lock " + shmName_ + ": " + std::strerror(errno), fd);
    }
  } else if (__atomic_load_n(&shared->magic, __ATOMIC_ACQUIRE) != kMagic) {
    // A first holder died before initialising it; try again.
    munmap(memory, sizeof(Shared));
    close(fd);
    return true;
  }
  fd_ = fd;
  shared_ = shared;
  return true;
}

bool NamedEvent::Fail(const std::string& why, int fd) {
  error_ = why;
  if (fd >= 0) close(fd);
  return false;
}

void NamedEvent::Close() {
  if (shared_ == nullptr) return;
  // The last holder removes the name, so that the next holder starts from the initial state.
  if (FlockRetry(fd_, LOCK_EX | LOCK_NB) == 0 && StillLinked(shmName_, fd_)) {
    shm_unlink(shmName_.c_str());
  }
  munmap(shared_, sizeof(Shared));
  close(fd_);
  shared_ = nullptr;
  fd_ = -1;
}

bool NamedEvent::Set() {
  if (shared_ == nullptr) return false;
  uint32_t word = __atomic_load_n(&shared_->word, __ATOMIC_RELAXED);
  for (;;) {
    if ((word & kSetBit) != 0) return true;  // already set: nobody is waiting for this Set
    const uint32_t next = (word + 2u) | kSetBit;  // next generation, flag set
    if (__atomic_compare_exchange_n(&shared_->word, &word, next, false, __ATOMIC_RELEASE,
                                    __ATOMIC_RELAXED)) {
      break;
    }
  }
  FutexWakeAll(&shared_->word);
  return true;
}

bool NamedEvent::Reset() {
  if (shared_ == nullptr) return false;
  __atomic_fetch_and(&shared_->word, ~kSetBit, __ATOMIC_RELEASE);
  return true;
}

NamedEvent::WaitResult NamedEvent::Wait(uint32_t timeoutMs) {
  if (shared_ == nullptr) return WaitResult::Failed;
  const uint32_t start = __atomic_load_n(&shared_->word, __ATOMIC_ACQUIRE);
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
    FutexWait(&shared_->word, start, sliceMs);
    const uint32_t now = __atomic_load_n(&shared_->word, __ATOMIC_ACQUIRE);
    // Set, or set (and perhaps reset again) since this wait began.
    if ((now & kSetBit) != 0 || (now >> 1) != (start >> 1)) return WaitResult::Signaled;
  }
}

}  // namespace Platform
