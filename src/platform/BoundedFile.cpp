/*
 * Opens the path without blocking, checks on the descriptor that it leads to a regular file within
 * the bound, then reads it in 4 KiB pieces, checking the bound again as bytes arrive. Every
 * failure becomes a BoundedFileError carrying a fault code and either errno or the size seen.
 */
#include "platform/BoundedFile.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Platform {
namespace {

using Fault = BoundedFileError::Fault;

[[noreturn]] void ThrowErrno(Fault fault, int error) {
  // The reason is strerror's text alone; the path is not included.
  throw BoundedFileError(std::strerror(error), fault, error);
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "of an unknown kind";
}

[[noreturn]] void ThrowTooLarge(size_t maxBytes, long long size) {
  throw BoundedFileError("larger than " + std::to_string(maxBytes) + " bytes", Fault::kTooLarge, 0,
                         size);
}

}  // namespace

BoundedFile BoundedFile::Read(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) ThrowErrno(Fault::kOpen, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowErrno(Fault::kRead, errno);
  if (!S_ISREG(st.st_mode)) {
    throw BoundedFileError(std::string("not a regular file (") + KindOf(st.st_mode) + ")",
                           S_ISDIR(st.st_mode) ? Fault::kFolder : Fault::kNotRegular, 0);
  }
  // A negative size is refused as too large; the comparison is unsigned, so a bound of 0 allows
  // only empty files.
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) {
    ThrowTooLarge(maxBytes, st.st_size);
  }
  BoundedFile file;
  file.ownerUid = st.st_uid;
  // Keeps setuid, setgid and sticky bits along with the permission bits.
  file.permissions = st.st_mode & 07777;
  file.text.reserve(static_cast<size_t>(st.st_size));
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno(Fault::kRead, errno);
    if (n == 0) break;
    // Subtracting from the bound cannot overflow, as text never exceeds maxBytes: with a bound of
    // 10000 and 8192 bytes read, a next read of 4096 exceeds the 1808 left and throws with size
    // -1.
    if (static_cast<size_t>(n) > maxBytes - file.text.size()) {
      ThrowTooLarge(maxBytes, -1);
    }
    file.text.append(buffer, static_cast<size_t>(n));
  }
  return file;
}

}  // namespace Platform
