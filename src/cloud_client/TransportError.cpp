#include "cloud_client/TransportError.h"

#include <cerrno>

namespace KumuloClientLib {
namespace {

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// The HTTP library reports a transport failure as an error value (an errno value, or one of its
// own that only the message tells apart) and a message naming the step that failed: resolving,
// connecting, the TLS handshake, writing the request, reading the status line, headers or body.
// A refused connect arrives as EHOSTUNREACH, and every step that outlives the client time-out as
// ETIMEDOUT.
int32_t MapTransportError(int value, const std::string& message) {
  // "Failed to connect to any resolved endpoint" names resolving too: test connecting first.
  if (Contains(message, "connect to any resolved") || value == ECONNREFUSED ||
      value == EHOSTUNREACH || value == ENETUNREACH)
    return ConnectionCode::CannotConnect;
  if (Contains(message, "resolv")) return ConnectionCode::NameNotResolved;
  if (value == ETIMEDOUT) return ConnectionCode::TimedOut;
  if (Contains(message, "SSL") || Contains(message, "certificate"))
    return ConnectionCode::SecureFailure;
  if (Contains(message, "Invalid") || Contains(message, "decompress") ||
      Contains(message, "Content-Length"))
    return ConnectionCode::InvalidServerResponse;
  if (value == ECONNRESET || value == ECONNABORTED || value == EPIPE ||
      Contains(message, "Failed to read") || Contains(message, "Failed to write") ||
      Contains(message, "Retrieving message"))
    return ConnectionCode::ConnectionReset;
  return value != 0 ? ConnectionCode::ConnectionReset : ConnectionCode::InvalidServerResponse;
}

}  // namespace KumuloClientLib
