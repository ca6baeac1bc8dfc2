#pragma once

// Helpers shared by the operation classes (ClientImpl, DatasetImpl, LockImpl, PayloadImpl).
// Include from their .cpp files only: it pulls in the HTTP library.

#ifndef _TURN_OFF_PLATFORM_STRING
#define _TURN_OFF_PLATFORM_STRING  // see JsonFields.h
#endif
#include <cpprest/http_client.h>

#include <string>

#include "cloud_client/DiagnosesException.h"
#include "foundation/Logger.h"

namespace KumuloClientLib {

// A new request with `method` and the relative URI `path` (UTF-8, identifiers unescaped).
// Throws the HTTP library's uri_exception when the path is not a valid URI.
inline web::http::http_request MakeRequest(const web::http::method& method,
                                           const std::string& path) {
  web::http::http_request request(method);
  request.set_request_uri(web::uri(utility::conversions::to_string_t(path)));
  return request;
}

// The answer body read as JSON, whatever its content type. Throws web::json::json_exception (or
// the HTTP library's exception) when it is not JSON text.
inline web::json::value ReadJsonBody(web::http::http_response& response) {
  return response.extract_json(true).get();
}

// Runs one operation under the failure guard: a DiagnosesException is logged (trace 4,
// category 4) as "<operation>, Error: <message>" and thrown on; other exceptions pass unlogged.
template <typename Fn>
auto RunLoggingFailure(const char* operation, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const DiagnosesException& e) {
    LoggingLib::Logger::Instance().Log(4, 4, "%s, Error: %s", operation, e.what());
    throw;
  }
}

// False when `value` holds a CR, LF or NUL: such a value would end its header line on the wire and
// add headers of its own, so it is never sent.
inline bool IsSafeHeaderValue(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

inline const char* TrueFalse(bool value) { return value ? "true" : "false"; }

}  // namespace KumuloClientLib
