#pragma once

#include <string>

namespace TestSupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const;
  // Writes `content` to File(name), replacing it; returns the full path. Throws on failure.
  std::string Write(const std::string& name, const std::string& content) const;
  // The same, then gives the file `mode` (e.g. 0600 for a file of secrets); returns the full path.
  std::string Write(const std::string& name, const std::string& content, unsigned mode) const;

 private:
  std::string path_;
};

// Reads a whole file; returns "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace TestSupport
