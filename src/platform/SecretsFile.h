#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

namespace Platform {

// Raised when the secrets file is missing, unusable or not private, or one of its values is missing
// or too short. The message names the file (and the value), never a value's content.
class SecretsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The secrets file: one "name=value" line per setting; blank lines and lines whose first non-blank
// character is '#' are ignored; blanks around names and values and a trailing CR are dropped; a
// later line for the same name replaces an earlier one. Values are secrets: this class never logs
// or prints them. Immutable after Load; safe to read from any thread.
class SecretsFile {
 public:
  // The largest secrets file read: the file holds a few short lines.
  static constexpr size_t kMaxFileSize = 256 * 1024;

  // Reads the file at `path`, without blocking. Throws SecretsFileError naming the file when it
  // cannot be read, is not a regular file (a FIFO, a folder, a device) or is larger than
  // kMaxFileSize, when other users may read or write it (it must belong to the process's effective
  // user and have no group or other permission bits; the message says how to fix the mode), or
  // naming the file and line number when a non-comment line has no '='.
  static SecretsFile Load(const std::string& path);

  // The value of `name`, at least `minLength` bytes long. Throws SecretsFileError naming the file
  // and `name` when the value is absent or empty, or (with the length it needs) when it is shorter.
  const std::string& Require(const std::string& name, size_t minLength = 1) const;

  const std::string& path() const { return path_; }

 private:
  SecretsFile() = default;
  std::string path_;
  std::map<std::string, std::string> values_;
};

}  // namespace Platform
