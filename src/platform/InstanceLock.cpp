#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Platform {

InstanceLock::InstanceLock(const std::string& guardedPath) : guardedPath_(guardedPath) {
  // Read access is enough for a flock. O_NONBLOCK: a guarded name that is a FIFO must not hold the
  // start up; the store's own checks name whatever it is.
  fd_ = ::open(guardedPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0 && errno == ENOENT) {
    fd_ = ::open(guardedPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  }
  if (fd_ < 0) {
    throw InstanceLockError("cannot open the store \"" + guardedPath_ +
                            "\" to make sure that no other process of the service serves it: " +
                            std::strerror(errno));
  }
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
      throw InstanceLockError("another process of the service is already running on the store \"" +
                              guardedPath_ + "\" (it holds the lock on that file, by this or another "
                              "path); only one may run per store");
    }
    throw InstanceLockError("cannot lock the store \"" + guardedPath_ + "\": " +
                            std::strerror(error));
  }
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace Platform
