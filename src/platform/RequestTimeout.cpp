/*
 * Reads the time-out's test seam, keeping the default unless the variable is plain digits within
 * range.
 */
#include "platform/RequestTimeout.h"

#include <cerrno>
#include <cstdlib>

namespace Platform {

std::chrono::milliseconds RequestTimeout() {
  const char* text = std::getenv("OX70SVC_TEST_REQUEST_TIMEOUT_MS");
  // Requiring a leading digit refuses blanks and signs, which strtoull would otherwise accept.
  if (text == nullptr || *text < '0' || *text > '9') return kDefaultRequestTimeout;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 ||
      value > static_cast<unsigned long long>(kDefaultRequestTimeout.count())) {
    return kDefaultRequestTimeout;
  }
  return std::chrono::milliseconds(static_cast<long long>(value));
}

}  // namespace Platform
