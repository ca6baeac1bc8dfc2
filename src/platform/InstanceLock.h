#pragma once

#include <stdexcept>
#include <string>

namespace Platform {

// Raised when the instance lock cannot be taken. The message names the guarded file and the lock
// file, and says why.
class InstanceLockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keeps a second process off a file that only one process may work on (the service's store): an
// exclusive advisory lock (flock) on the lock file "<guarded path>.lock", held from construction
// until destruction. The kernel drops the lock with the process, however it ends (a kill
// included), so a stale lock file never blocks a later start. The lock file is created owner-only
// when missing and never removed: removing it would let another process lock a new file while the
// old one is still held. Not copyable; the descriptor is not inherited by child programs.
class InstanceLock {
 public:
  // Takes the lock without waiting. Throws InstanceLockError when another process (or another
  // InstanceLock of this process) holds it, or when the lock file cannot be opened or locked.
  explicit InstanceLock(const std::string& guardedPath);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::string& lockPath() const { return lockPath_; }

 private:
  std::string lockPath_;
  int fd_ = -1;
};

}  // namespace Platform
