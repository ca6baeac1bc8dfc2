/*
 * Reads the machine's host name and shortens it to an upper-case name of at most 15 characters.
 */
#include "platform/ComputerName.h"

#include <unistd.h>

#include <climits>
#include <vector>

namespace Platform {

std::string ComputerNameFromHostName(const std::string& hostName) {
  std::string name = hostName.substr(0, hostName.find('.'));
  if (name.size() > 15) name.resize(15);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

std::string ComputerName() {
  // gethostname is given one byte less than the buffer, so even a full-length name still ends in a
  // zero byte.
  std::vector<char> buf(HOST_NAME_MAX + 2, '\0');
  if (gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return ComputerNameFromHostName(buf.data());
}

}  // namespace Platform
