#pragma once

#include <cstdint>
#include <string>

namespace KumuloClientLib {

// Connection codes carried by DiagnosesException for transport failures. They keep the numbers
// the rest of the service keys its decisions on.
namespace ConnectionCode {
inline constexpr int32_t NameNotResolved = 12007;
inline constexpr int32_t CannotConnect = 12029;  // refused, unreachable, connect time-out
inline constexpr int32_t TimedOut = 12002;
inline constexpr int32_t ConnectionReset = 12030;  // aborted or reset by the peer
inline constexpr int32_t InvalidServerResponse = 12152;
inline constexpr int32_t SecureFailure = 12175;  // TLS handshake or certificate failure
}  // namespace ConnectionCode

// Maps the HTTP library's transport failure (its error value and its message text) to one of the
// ConnectionCode numbers. Failures it cannot place map to CannotConnect when the library gave an
// error value, and to InvalidServerResponse when it gave none. Never throws.
int32_t MapTransportError(int libraryErrorValue, const std::string& libraryMessage);

}  // namespace KumuloClientLib
