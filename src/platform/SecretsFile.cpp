#include "platform/SecretsFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace Platform {
namespace {

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

SecretsFile SecretsFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    throw SecretsFileError("cannot read the secrets file \"" + path + "\": " +
                           (err ? std::strerror(err) : "open failed"));
  }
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
  if (in.bad()) throw SecretsFileError("cannot read the secrets file \"" + path + "\"");
  return file;
}

const std::string& SecretsFile::Require(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) {
    throw SecretsFileError("the secrets file \"" + path_ + "\" has no value for \"" + name + "\"");
  }
  return it->second;
}

}  // namespace Platform
