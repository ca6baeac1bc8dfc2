#pragma once

#include <string>

namespace Platform {

// What stat(2) finds at a path, symbolic links followed. Thread-safe.
struct PathStatus {
  int error = 0;        // errno of the failed look (ENOENT: nothing there); 0 when found
  bool folder = false;  // the path leads to a folder

  static PathStatus Of(const std::string& path);
};

}  // namespace Platform
