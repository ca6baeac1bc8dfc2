#include "platform/AppendFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Platform {

bool AppendFile::Open(const std::string& path) {
  // Without blocking for the open only: a FIFO with no reader cannot be opened then. Owner-only:
  // a log holds verb texts.
  UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (fd.get() < 0) return false;
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  fd_.reset(fd.release());
  return true;
}

bool AppendFile::Append(const char* data, size_t size) {
  if (fd_.get() < 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd_.get(), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace Platform
