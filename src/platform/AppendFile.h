#pragma once

#include <cstddef>
#include <string>

#include "platform/UniqueFd.h"

namespace Platform {

// A file written only at its end, as a log is. Open creates it when missing with mode 0600 less
// the umask (readable by its owner only), keeps the mode of a file that exists, and follows
// symbolic links; a FIFO in its place with no reader fails the open at once
// instead of waiting for one; once open, writes block as usual (for a slow reader of a FIFO). The
// descriptor is not inherited by child programs and is closed with the object.
// Thread safety: Open before another thread uses the object; then IsOpen may run on any thread and
// Append on one thread at a time.
class AppendFile {
 public:
  // False (the object stays closed) when the file cannot be opened; nothing is reported.
  bool Open(const std::string& path);
  bool IsOpen() const { return fd_.get() >= 0; }
  // Writes `size` bytes at the end with one write call, completing a short write with more; false
  // when a write fails or the file is not open (what was written stays).
  bool Append(const char* data, size_t size);

 private:
  UniqueFd fd_;
};

}  // namespace Platform
