/*
 * Each instance makes its own folder with mkdtemp under TMPDIR, or /tmp when that is unset or
 * empty, and removes the whole tree when it is destroyed. File builds paths inside that folder,
 * Write makes any missing parent folders and replaces a file's content, and ReadFile returns a
 * whole file or "" when it cannot be opened.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace TestSupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ox70svc-test-XXXXXX";
  // mkdtemp rewrites the six X's in place, so it needs a writable, NUL-terminated copy of the
  // pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the tree cannot be removed.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string full = File(name);
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + full);
  out << content;
  return full;
}

std::string TempDir::Write(const std::string& name, const std::string& content,
                           unsigned mode) const {
  std::string full = Write(name, content);
  // With replace, the bits become exactly `mode`, so 0600 also clears any group and other access.
  std::filesystem::permissions(full, static_cast<std::filesystem::perms>(mode),
                               std::filesystem::perm_options::replace);
  return full;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace TestSupport
