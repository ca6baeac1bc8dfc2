#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace Platform {

// Raised when the instance lock cannot be taken. The message names the guarded file and says why.
class InstanceLockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keeps a second process off a file that only one process may work on (the service's store): an
// exclusive advisory lock (flock) on the guarded file itself, held from construction until
// destruction through a descriptor of its own.
//
// The lock belongs to the file, not to its name: every path that reaches the file (a symbolic
// link to it, a folder reached through a link, a hard link) meets the same lock, and no file can be
// removed or replaced beside it to get round it. A guarded file that does not exist yet is created
// empty and owner-only, as a store's open would create it, so that two processes starting together
// on a missing store cannot both miss the lock. The kernel drops the lock with the process, however
// it ends (a kill included). Not copyable; the descriptors are not inherited by child programs.
//
// The guarded file's names are held too: a file renamed over it (a backup put back while the
// holder runs on the old file), or a symbolic link to it turned to another file, gives the name a
// new file that the first lock does not cover. So an exclusive flock is also taken on the lock file
// "<resolved name>.lock" beside the guarded file's resolved name (every link in its path followed)
// and, when the name as given differs, on "<name as given>.lock"; each is created owner-only when
// missing and never removed, never followed when it is a symbolic link, and used only when it is a
// regular file; anything else there is an error naming it.
//
// A guarded name that is a FIFO or a device is refused without waiting (no program can work on it,
// and a later open of it could wait for ever); a folder is taken, left to the caller's checks.
//
// A flock is independent of the record locks (fcntl) that SQLite takes on the same file, so the
// store's own connections, in this process or another, are not hindered. Closing a descriptor of a
// file drops every record lock that the process holds on it, though: destroy the lock only after
// every connection of this process to the guarded file is closed (the service holds it until the
// process ends).
class InstanceLock {
 public:
  // Takes the lock without waiting. Throws InstanceLockError when another process (or another
  // InstanceLock of this process, through any path) holds either lock, or when the guarded file or
  // its lock file cannot be opened, created or locked, or the guarded name is a FIFO or a device.
  explicit InstanceLock(const std::string& guardedPath);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::string& guardedPath() const { return guardedPath_; }

 private:
  // Opens (creating it owner-only) and locks `lockFile`, unless the same file is already held;
  // throws InstanceLockError (`running` starts the message when another holder has it). The
  // descriptor is kept in nameFds_ even on failure, for Release.
  void LockName(const std::string& lockFile, const std::string& running);
  // Closes every descriptor, giving every lock back.
  void Release();

  std::string guardedPath_;
  int fd_ = -1;               // the guarded file
  std::vector<int> nameFds_;  // the lock files of its names
};

}  // namespace Platform
