/*
 * Stats a path with links followed, returning the failure's errno or, when found, whether it is a
 * folder.
 */
#include "platform/PathStatus.h"

#include <sys/stat.h>

#include <cerrno>

namespace Platform {

PathStatus PathStatus::Of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return PathStatus{errno, false};
  return PathStatus{0, S_ISDIR(info.st_mode)};
}

}  // namespace Platform
