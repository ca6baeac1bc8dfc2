#include "platform/InstanceLock.h"

#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace Platform {

InstanceLock::InstanceLock(const std::string& guardedPath) : guardedPath_(guardedPath) {
  const std::string running =
      "another process of the service is already running on the store \"" + guardedPath_ + "\"";
  // Read access is enough for a flock. O_NONBLOCK: a guarded name that is a FIFO must not hold the
  // start up; it is refused below.
  fd_ = ::open(guardedPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0 && errno == ENOENT) {
    fd_ = ::open(guardedPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  }
  if (fd_ < 0) {
    throw InstanceLockError(
        "cannot open the store \"" + guardedPath_ +
        "\" to make sure that no other process of the service serves it: " + std::strerror(errno));
  }
  // A FIFO or a device cannot hold a store, and the store's own open of it would wait for ever:
  // refused here. A folder is left to the store's own checks, which name it.
  struct stat guarded {};
  if (::fstat(fd_, &guarded) != 0) {
    const int statError = errno;
    Release();
    throw InstanceLockError("cannot look at the store \"" + guardedPath_ +
                            "\": " + std::strerror(statError));
  }
  if (!S_ISREG(guarded.st_mode) && !S_ISDIR(guarded.st_mode)) {
    Release();
    throw InstanceLockError("cannot use the store \"" + guardedPath_ +
                            "\": it is not a regular file (a FIFO or a device)");
  }
  int error = LockWithin(fd_, LOCK_EX, std::chrono::milliseconds(0));
  if (error != 0) {
    Release();
    if (error == EWOULDBLOCK) {
      throw InstanceLockError(running +
                              " (it holds the lock on that file, by this or another "
                              "path); only one may run per store");
    }
    throw InstanceLockError("cannot lock the store \"" + guardedPath_ +
                            "\": " + std::strerror(error));
  }

  // The names as well: a file renamed over the store (a backup put back), or a link to the store
  // turned to another file, gives the name a file that the lock above does not cover while the
  // holder still runs. A lock file lies beside the store's resolved name, so every path to that
  // name meets it, and beside the name as given when that differs (a link).
  char resolved[PATH_MAX];
  if (::realpath(guardedPath_.c_str(), resolved) == nullptr) {
    error = errno;
    Release();
    throw InstanceLockError("cannot resolve the name of the store \"" + guardedPath_ +
                            "\": " + std::strerror(error));
  }
  try {
    LockName(std::string(resolved) + ".lock", running);
    LockName(guardedPath_ + ".lock", running);
  } catch (...) {
    Release();
    throw;
  }
}

void InstanceLock::LockName(const std::string& lockFile, const std::string& running) {
  // Never followed when it is a link: the folder may be writable by others.
  const int fd = ::open(lockFile.c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
  int error = fd < 0 ? errno : 0;
  struct stat info {};
  if (error == 0 && ::fstat(fd, &info) != 0) error = errno;
  if (error != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    const std::string why = error == ELOOP ? std::string("it is a symbolic link")
                            : error != 0   ? std::string(std::strerror(error))
                                           : std::string("it is not a regular file");
    throw InstanceLockError("cannot use the lock file \"" + lockFile + "\" of the store \"" +
                            guardedPath_ + "\": " + why);
  }
  for (int held : nameFds_) {
    struct stat heldInfo {};
    if (::fstat(held, &heldInfo) == 0 && heldInfo.st_dev == info.st_dev &&
        heldInfo.st_ino == info.st_ino) {
      ::close(fd);  // the same lock file by another path: already held
      return;
    }
  }
  nameFds_.push_back(fd);
  error = LockWithin(fd, LOCK_EX, std::chrono::milliseconds(0));
  if (error == EWOULDBLOCK) {
    throw InstanceLockError(running + " (it holds the lock file \"" + lockFile +
                            "\" of the store's name, perhaps on a file since put in its place); "
                            "only one may run per store");
  }
  if (error != 0) {
    throw InstanceLockError("cannot lock the lock file \"" + lockFile + "\" of the store \"" +
                            guardedPath_ + "\": " + std::strerror(error));
  }
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
  for (int fd : nameFds_) ::close(fd);
  nameFds_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace Platform
