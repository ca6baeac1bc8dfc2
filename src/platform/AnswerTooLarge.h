#pragma once

#include <cpprest/http_client.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace Platform {

// The failure of an HTTP exchange whose answer body is larger than the caller's limit, as it
// arrives or once inflated. what() names the limit; Limit() gives it.
class AnswerTooLarge : public std::runtime_error {
 public:
  // `what` describes which size went over, e.g. "The answer's body" or "The inflated answer".
  AnswerTooLarge(const std::string& what, size_t limit);
  // As above, for a limit counted in `unit` (e.g. "JSON values") rather than bytes.
  AnswerTooLarge(const std::string& what, size_t limit, const std::string& unit);
  size_t Limit() const { return limit_; }

 private:
  size_t limit_;
};

// Makes `request` fail with AnswerTooLarge as soon as more than `limit` bytes of its answer's
// body have arrived: the HTTP library stops reading, closes the connection (it is not reused) and
// completes the request, or the wait for its body, with that exception. The library checks
// between its reads, so at most one more read arrives first: its chunk size (64 KiB by default)
// for an answer with a length, one chunk for a chunked answer. Replaces any progress handler of
// `request`. Never throws itself.
void LimitAnswerBody(web::http::http_request& request, size_t limit);

}  // namespace Platform
