/*
 * Closes the owned descriptor on destruction, reset and Close; release hands it over unclosed and
 * leaves -1.
 */
#include "platform/UniqueFd.h"

#include <unistd.h>

namespace Platform {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  // Set to -1 even when close fails, so the number is never closed twice.
  fd_ = -1;
  return rc;
}

}  // namespace Platform
