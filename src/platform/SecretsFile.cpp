#include "platform/SecretsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace Platform {
namespace {

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

[[noreturn]] void ThrowUnreadable(const std::string& path, int error) {
  throw SecretsFileError("cannot read the secrets file \"" + path + "\": " + std::strerror(error));
}

// Opens `path` and reads it whole, refusing a file that users other than the process's own may
// read or write.
std::string ReadPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowUnreadable(path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowUnreadable(path, errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw SecretsFileError("the secrets file \"" + path + "\" is not private (mode " + mode +
                           ", owner uid " + std::to_string(st.st_uid) +
                           "): it must belong to the service's user (uid " +
                           std::to_string(::geteuid()) + ") and have mode 0600: run chmod 600 \"" +
                           path + "\" (and chown it to that user if it belongs to another), then "
                           "start again");
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowUnreadable(path, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

SecretsFile SecretsFile::Load(const std::string& path) {
  std::istringstream in(ReadPrivateFile(path));
  SecretsFile file;
  file.path_ = path;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
      throw SecretsFileError("the secrets file \"" + path + "\" has a line without '=' (line " +
                             std::to_string(number) + ")");
    }
    file.values_[Trim(text.substr(0, eq))] = Trim(text.substr(eq + 1));
  }
  return file;
}

const std::string& SecretsFile::Require(const std::string& name, size_t minLength) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) {
    throw SecretsFileError("the secrets file \"" + path_ + "\" has no value for \"" + name + "\"");
  }
  if (it->second.size() < minLength) {
    throw SecretsFileError("the secrets file \"" + path_ + "\" has a value for \"" + name +
                           "\" that is too short: it needs at least " + std::to_string(minLength) +
                           " characters");
  }
  return it->second;
}

}  // namespace Platform
