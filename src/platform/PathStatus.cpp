#include "platform/PathStatus.h"

#include <sys/stat.h>

#include <cerrno>

namespace Platform {

PathStatus PathStatus::Of(const std::string& path) {
  PathStatus status;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    status.error = errno;
  } else {
    status.folder = S_ISDIR(info.st_mode);
  }
  return status;
}

}  // namespace Platform
