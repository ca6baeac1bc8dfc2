#include "platform/NamedEvent.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

namespace Platform {

// The shared state. Every holder keeps a shared flock on its descriptor of the object; whoever
// gets the exclusive flock knows that no other holder exists, so it may (re)initialise the state
// when opening and remove the name when closing.
struct NamedEvent::Shared {
  pthread_mutex_t mutex;  // robust, process-shared; guards `signaled`
  pthread_cond_t cond;    // process-shared, CLOCK_MONOTONIC
  int signaled;
  uint32_t magic;         // kMagic once initialised
};

namespace {

constexpr uint32_t kMagic = 0x4F584556;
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

bool InitShared(NamedEvent::Shared* shared, bool initiallySet) {
  pthread_mutexattr_t ma;
  if (pthread_mutexattr_init(&ma) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(&shared->mutex, &ma) == 0;
  pthread_mutexattr_destroy(&ma);
  if (!ok) return false;
  pthread_condattr_t ca;
  if (pthread_condattr_init(&ca) != 0) return false;
  ok = pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED) == 0 &&
       pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) == 0 &&
       pthread_cond_init(&shared->cond, &ca) == 0;
  pthread_condattr_destroy(&ca);
  if (!ok) return false;
  shared->signaled = initiallySet ? 1 : 0;
  __atomic_store_n(&shared->magic, kMagic, __ATOMIC_RELEASE);
  return true;
}

// Locks the robust mutex. A holder that died while holding it leaves only the flag, which is
// always consistent, so the mutex is marked consistent and taken over.
bool LockShared(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_lock(mutex);
  if (rc == EOWNERDEAD) return pthread_mutex_consistent(mutex) == 0;
  return rc == 0;
}

timespec DeadlineAfter(uint32_t ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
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
  if (name.find('\0') != std::string::npos || shmName_.size() - 1 > NAME_MAX) return;
  for (int attempt = 0; attempt < kOpenAttempts && shared_ == nullptr; ++attempt) {
    if (!Open(initiallySet)) break;
  }
}

NamedEvent::~NamedEvent() { Close(); }

// One attempt to open or create the object. Returns false on a hard failure (stop trying); true
// otherwise, with shared_ set on success or null when the caller should try again.
bool NamedEvent::Open(bool initiallySet) {
  int fd = shm_open(shmName_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  // An object made by another user is not ours to trust.
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
    close(fd);
    return false;
  }
  bool first = FlockRetry(fd, LOCK_EX | LOCK_NB) == 0;
  if (!first && (errno != EWOULDBLOCK || FlockRetry(fd, LOCK_SH) != 0)) {
    close(fd);
    return false;
  }
  if (!StillLinked(shmName_, fd)) {  // removed by its last holder meanwhile: open afresh
    close(fd);
    return true;
  }
  if (first && (fchmod(fd, 0600) != 0 || ftruncate(fd, sizeof(Shared)) != 0)) {
    close(fd);
    return false;
  }
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Shared))) {
    // A first holder died before sizing it; try again (we may become the first holder).
    close(fd);
    return true;
  }
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    close(fd);
    return false;
  }
  auto* shared = static_cast<Shared*>(memory);
  if (first) {
    if (!InitShared(shared, initiallySet) || FlockRetry(fd, LOCK_SH) != 0) {
      munmap(memory, sizeof(Shared));
      close(fd);
      return false;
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
  if (shared_ == nullptr || !LockShared(&shared_->mutex)) return false;
  shared_->signaled = 1;
  pthread_cond_broadcast(&shared_->cond);
  pthread_mutex_unlock(&shared_->mutex);
  return true;
}

bool NamedEvent::Reset() {
  if (shared_ == nullptr || !LockShared(&shared_->mutex)) return false;
  shared_->signaled = 0;
  pthread_mutex_unlock(&shared_->mutex);
  return true;
}

NamedEvent::WaitResult NamedEvent::Wait(uint32_t timeoutMs) {
  if (shared_ == nullptr || !LockShared(&shared_->mutex)) return WaitResult::Failed;
  const timespec deadline = DeadlineAfter(timeoutMs == kInfinite ? 0 : timeoutMs);
  bool failed = false;
  while (shared_->signaled == 0 && timeoutMs != 0) {
    int rc = timeoutMs == kInfinite ? pthread_cond_wait(&shared_->cond, &shared_->mutex)
                                    : pthread_cond_timedwait(&shared_->cond, &shared_->mutex, &deadline);
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&shared_->mutex);
    if (rc == ENOTRECOVERABLE) return WaitResult::Failed;  // the mutex is not held
    if (rc == ETIMEDOUT) break;
    if (rc != 0) {
      failed = true;
      break;
    }
  }
  const bool signaled = shared_->signaled != 0;
  pthread_mutex_unlock(&shared_->mutex);
  if (signaled) return WaitResult::Signaled;
  return failed ? WaitResult::Failed : WaitResult::Timeout;
}

}  // namespace Platform
