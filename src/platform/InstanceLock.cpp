#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Platform {

InstanceLock::InstanceLock(const std::string& guardedPath) : lockPath_(guardedPath + ".lock") {
  fd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw InstanceLockError("cannot open the lock file \"" + lockPath_ + "\" of \"" + guardedPath +
                            "\": " + std::strerror(errno));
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
                              guardedPath + "\" (it holds the lock file \"" + lockPath_ +
                              "\"); only one may run per store");
    }
    throw InstanceLockError("cannot lock the lock file \"" + lockPath_ + "\" of \"" + guardedPath +
                            "\": " + std::strerror(error));
  }
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace Platform
