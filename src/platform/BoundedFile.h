#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Platform {

// Raised by BoundedFile::Read. what() is the reason alone, without the path ("No such file or
// directory", "not a regular file (a FIFO)", "larger than 262144 bytes"), so that the caller can
// say which setting the file holds.
class BoundedFileError : public std::runtime_error {
 public:
  // The open failed, or a later stat or read; or the file was refused as a folder, as another
  // kind that is not a regular file, or for its size.
  enum class Fault { kOpen, kRead, kFolder, kNotRegular, kTooLarge };
  BoundedFileError(const std::string& reason, Fault fault, int error, long long size = -1)
      : std::runtime_error(reason), fault_(fault), error_(error), size_(size) {}
  Fault Cause() const { return fault_; }
  // The errno of a failed open, stat or read (ENOENT: the file is not there); 0 when the file was
  // refused for what it is (not a regular file, too large).
  int Error() const { return error_; }
  // kTooLarge: the size stat gave; -1 when the file grew past the bound while it was read.
  long long Size() const { return size_; }

 private:
  Fault fault_;
  int error_;
  long long size_;
};

// A small settings file read whole. The file is opened without blocking (a FIFO or a device in
// place of the file cannot hang the caller) and following symbolic links (an administrator may
// link a settings file); what it leads to must be a regular file of at most `maxBytes` bytes, both
// checked on the open descriptor before anything is read, and no more than `maxBytes` bytes are
// read even when the file grows meanwhile. The descriptor is closed before Read returns or throws.
struct BoundedFile {
  std::string text;
  uint32_t ownerUid = 0;     // owner of the file read
  uint32_t permissions = 0;  // its permission bits (mode & 07777)

  // Throws BoundedFileError when the file cannot be opened or read, is not a regular file, or is
  // larger than `maxBytes`.
  static BoundedFile Read(const std::string& path, size_t maxBytes);
};

}  // namespace Platform
