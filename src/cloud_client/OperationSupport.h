#pragma once

// Helpers shared by the operation classes (ClientImpl, DatasetImpl, LockImpl, PayloadImpl).
// Include from their .cpp files only: it pulls in the HTTP library.

#ifndef _TURN_OFF_PLATFORM_STRING
#define _TURN_OFF_PLATFORM_STRING  // see JsonFields.h
#endif
#include <cpprest/http_client.h>

#include <string>

#include "cloud_client/DiagnosesException.h"
#include "cloud_client/ImplBase.h"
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

// The answer body's bytes, as text, once the whole body is there. Reads the body's stream: a
// second call gives what is left of it (nothing). Throws the HTTP library's exception when the
// body cannot be read.
inline std::string ReadBodyText(web::http::http_response& response) {
  response.content_ready().wait();
  concurrency::streams::streambuf<uint8_t> body = response.body().streambuf();
  std::string text(static_cast<size_t>(body.in_avail()), '\0');
  if (!text.empty()) body.getn(reinterpret_cast<uint8_t*>(&text[0]), text.size()).get();
  return text;
}

// What the JSON library's parser would make of JSON text, found without building anything.
struct JsonTextShape {
  // An upper bound of the values the parser builds from a text without comments: one, plus one
  // for each object or array opened and for each comma, outside strings.
  size_t values = 1;
  // Whether a '/' stands outside a string: the start of a comment, which JSON has not but the
  // parser skips. Past one, the parser and this scan may disagree on where strings are (its rules
  // for comments are its own: a byte 0xFF ends a line comment), so `values` holds only for a text
  // without a comment.
  bool comment = false;
};

// Scans `size` bytes of JSON text. Strings are followed as the parser follows them: a backslash
// takes the next byte with it (where the parser reads more after a backslash, only hexadecimal
// digits or its failure follow), so the two agree on every byte outside strings up to a comment.
inline JsonTextShape ScanJsonText(const unsigned char* data, size_t size) {
  JsonTextShape shape;
  bool inString = false;
  bool escaped = false;
  for (const unsigned char* c = data; c != data + size; ++c) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (*c == '\\')
        escaped = true;
      else if (*c == '"')
        inString = false;
    } else if (*c == '"') {
      inString = true;
    } else if (*c == '{' || *c == '[' || *c == ',') {
      ++shape.values;
    } else if (*c == '/') {
      shape.comment = true;
    }
  }
  return shape;
}

// `text`, an accepted answer's JSON, parsed. A text holding a comment (`holdsComment`, as
// GetResponse found it) is not parsed: the values counted there bound what the parser builds only
// for a text without one. Throws web::json::json_exception when it is not JSON text without
// comments (an empty text included).
inline web::json::value ParseAnswerJson(const std::string& text, bool holdsComment) {
  if (holdsComment)
    throw web::json::json_exception("The answer's JSON holds a comment (a '/' outside a string)");
  return web::json::value::parse(text);
}

// The answer body read as JSON (ParseAnswerJson), whatever its content type, its bytes taken as
// UTF-8 (as the HTTP library's own JSON reader takes them when told to ignore the content type),
// on the calling thread. Not through that reader: it reads the stream a byte at a time and its
// values cost about three times the memory of those parsed from the whole text. Reads the body's
// stream, as ReadBodyText. Throws web::json::json_exception when it is not JSON text without
// comments, the HTTP library's exception when the body cannot be read.
inline web::json::value ReadJsonBody(ImplBase::Answer& answer) {
  return ParseAnswerJson(ReadBodyText(answer), answer.holdsComment);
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
