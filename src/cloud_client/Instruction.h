#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace web {
namespace json {
class value;
}  // namespace json
}  // namespace web

namespace KumuloClientLib {

// One verb of a payload. Plain copyable value.
struct Instruction {
  std::string verb;                               // "verb"
  std::string mimeType;                           // "mimeType"
  std::vector<uint8_t> content;                   // the bytes the base64 text of "content" encodes
  std::map<std::string, std::string> properties;  // "$properties" ("MD5", "SourceIdentifier")
  // Set by FromJson when "content" is a text that is not base64 (`content` is then empty): the
  // verb can never be used, but its other members are read, so that it can be recorded.
  bool contentUnreadable = false;

  // Reads one instruction. Throws DiagnosesException for an element carrying a server
  // diagnosis and web::json::json_exception for a member of the wrong kind. A "content" text that
  // is not valid base64 leaves `content` empty and sets `contentUnreadable`. Absent or null
  // "content" leaves `content` empty.
  static std::unique_ptr<Instruction> FromJson(const web::json::value& element);

  // Replaces `content` with the bytes that the standard base64 text (narrow, widened per
  // character before decoding) encodes. Throws
  // std::runtime_error (content unchanged) when the text is not valid base64.
  void SetContentFromBase64(const std::string& text);

  // The form of a verb as a value tree: "verb", "mimeType", "content" (the content bytes parsed as
  // JSON text, after the per-character widening), "$properties" (null when empty). Throws
  // web::json::json_exception when the content is not JSON text, or holds a number beyond the
  // range of a double (1E400: the library would write it as inf, which is not JSON).
  static web::json::value ToJson(const Instruction& instruction);
  // The stored form of a verb as text: "verb", "mimeType", "content" (the content's JSON value
  // written again, JsonReserializer: every character kept whole, the string bytes as sent, an
  // escaped character as its UTF-8 bytes unless JSON requires it escaped), "$properties" (null
  // when empty); the record texts as NarrowPerChar(serialised WidenPerChar(text)), byte for byte.
  // Made without the value tree: whatever the content's shape, a verb costs its content plus the
  // text at a time. Takes the content (empty afterwards, also when it throws). Throws
  // web::json::json_exception when the content is not JSON text, holds a number beyond the range
  // of a double or an escaped surrogate that is not half of a pair, and std::length_error when the
  // text would be longer than `longest` bytes (found as it is written: it never grows much past
  // that).
  static std::string TakeJsonText(Instruction& instruction, size_t longest);
};

}  // namespace KumuloClientLib
