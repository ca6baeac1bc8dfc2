/*
 * Builds the size-limit exception's message from a description, the limit and its unit, and
 * installs an HTTP progress handler that throws it.
 */
#include "platform/AnswerTooLarge.h"

namespace Platform {

AnswerTooLarge::AnswerTooLarge(const std::string& what, size_t limit)
    : AnswerTooLarge(what, limit, "bytes") {}

// For example ("The answer's body", 65536) gives "The answer's body is larger than the limit of
// 65536 bytes".
AnswerTooLarge::AnswerTooLarge(const std::string& what, size_t limit, const std::string& unit)
    : std::runtime_error(what + " is larger than the limit of " + std::to_string(limit) + " " +
                         unit),
      limit_(limit) {}

void LimitAnswerBody(web::http::http_request& request, size_t limit) {
  request.set_progress_handler(
      [limit](web::http::message_direction::direction direction, utility::size64_t bytes) {
        // Upload progress is ignored; a byte count equal to the limit still passes.
        if (direction == web::http::message_direction::download && bytes > limit)
          throw AnswerTooLarge("The answer's body", limit);
      });
}

}  // namespace Platform
