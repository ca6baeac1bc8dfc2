/*
 * Loads the secrets file and hands out its values. ReadPrivateFile reads it through BoundedFile
 * and refuses it unless the effective user owns it and it has no group or other permission bits.
 * Load then trims each line, skips blank and '#' lines and stores name-value pairs, with the last
 * line for a name winning. Require checks presence and length only when a value is asked for.
 */
#include "platform/SecretsFile.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <utility>

#include "platform/BoundedFile.h"

namespace Platform {
namespace {

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Reads `path` whole (without blocking on what is not a regular file, and no more than
// SecretsFile::kMaxFileSize bytes), refusing a file that users other than the process's own may
// read or write.
std::string ReadPrivateFile(const std::string& path) {
  BoundedFile file;
  try {
    file = BoundedFile::Read(path, SecretsFile::kMaxFileSize);
  } catch (const BoundedFileError& e) {
    throw SecretsFileError("cannot read the secrets file \"" + path + "\": " + e.what());
  }
  // The 077 mask covers group and other bits: mode 0640 fails, while 0600 and 0400 pass.
  if (file.ownerUid != ::geteuid() || (file.permissions & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.permissions));
    throw SecretsFileError(
        "the secrets file \"" + path + "\" is not private (mode " + mode + ", owner uid " +
        std::to_string(file.ownerUid) + "): it must belong to the service's user (uid " +
        std::to_string(::geteuid()) + ") and have mode 0600: run chmod 600 \"" + path +
        "\" (and chown it to that user if it belongs to another), then "
        "start again");
  }
  return std::move(file.text);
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
    // '#' is tested after trimming, so an indented comment is skipped too, while a '#' after a
    // value stays part of that value.
    if (text.empty() || text[0] == '#') continue;
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
      throw SecretsFileError("the secrets file \"" + path + "\" has a line without '=' (line " +
                             std::to_string(number) + ")");
    }
    // Only the first '=' splits, so "key=a=b" stores "a=b"; a line like "=x" is stored under an
    // empty name, and a repeated name overwrites the earlier value.
    file.values_[Trim(text.substr(0, eq))] = Trim(text.substr(eq + 1));
  }
  return file;
}

const std::string& SecretsFile::Require(const std::string& name, size_t minLength) const {
  auto it = values_.find(name);
  // An empty value, as from "name=", counts as absent, so even a minLength of 0 still demands one
  // byte.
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
