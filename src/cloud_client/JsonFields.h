#pragma once

// JSON field readers and writers shared by the cloud records. Include from .cpp files only: it
// pulls in the JSON library.
//
// Text rules. Record texts are narrow byte strings, UTF-8 where they are text; the JSON library's
// text (utility::string_t) is UTF-8 here. A character is kept whole both ways; a byte that is not
// part of a character travels as a character of its own, so that any narrow text comes back byte
// for byte from a body written and read again (NarrowPerChar(WidenPerChar(x)) == x for every x):
//   WidenPerChar: each well-formed UTF-8 character stays as it is, except U+FF80..U+FFFF; every
//                 other byte b >= 0x80 (one of no character, or of a character in that block)
//                 becomes the character U+FF00|b (so a lone 0xE9 travels as U+FFE9, UTF-8 EF BF A9,
//                 and UTF-8 é, C3 A9, as itself).
//   NarrowPerChar: each character stays as its UTF-8 bytes, except U+FF80..U+FFFF, which become
//                 their low byte (U+FFE9 -> 0xE9): those 128 characters are the byte form, so a
//                 record text read from the cloud keeps every other character whole. A byte that
//                 is not part of a well-formed UTF-8 sequence (what the JSON library makes of an
//                 escaped surrogate that pairs with nothing, among others) is kept as it is.
//   A text read from the cloud and written back is the same characters (WidenPerChar(
//   NarrowPerChar(s)) == s) unless it holds characters of U+FF80..U+FFFF whose bytes spell UTF-8.
//
// Reader rules. A key is "present" when the object has a member of that name (a null member is
// present); a value that is not an object has no members. Wrong kinds fail with the JSON
// library's web::json::json_exception; the readers raise nothing else and log nothing.
//   - where a list or an object of members is walked (lists, maps, "children", "instructions",
//     "$diagnoses"), JSON null reads as empty; any other kind that is not the expected array or
//     object fails with web::json::json_exception.
//   - integers: a JSON number inside the signed 32-bit range is taken (a fraction is cut toward
//     zero); a number outside it fails with web::json::json_exception rather than wrapping.
//   - integers from text (ReadIntMapField): C atoi rules, saturated at the 32-bit limits.
//
// Member order. Objects keep their members in document / insertion order: loading this library
// switches the JSON library to order-keeping objects for the whole process, so request bodies go
// out in the order their members are added and duplicate names are walked in document order.

// The JSON library's U() text macro clashes with template parameters named U (GoogleTest's,
// among others); keys here are plain narrow literals, which is what utility::string_t holds.
#ifndef _TURN_OFF_PLATFORM_STRING
#define _TURN_OFF_PLATFORM_STRING
#endif
#include <cpprest/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KumuloClientLib {

using StringMap = std::map<std::string, std::string>;
using IntMap = std::map<std::string, int32_t>;

utility::string_t WidenPerChar(const std::string& narrow);
// A text of 7-bit characters only, which both per-character copies leave as it is.
bool IsAscii(const std::string& text);
std::string NarrowPerChar(const utility::string_t& wide);
// Appends the UTF-8 bytes of a Unicode scalar value.
void AppendUtf8(std::string& out, uint32_t codePoint);

// An object with one member per entry, keys ascending; JSON null (not {}) for an empty map.
web::json::value StringMapToJson(const StringMap& map);

// Adds a member to a body under construction; a null body becomes an (order-keeping) object.
void AddMember(web::json::value& body, const char* name, web::json::value member);
inline void AddStringMember(web::json::value& body, const char* name, const std::string& text) {
  AddMember(body, name, web::json::value::string(WidenPerChar(text)));
}

// The 32-bit reading of a JSON number (see the integer rule above).
int32_t JsonToInt32(const web::json::value& number);
// C atoi on a narrow text, saturated at the 32-bit limits instead of overflowing.
int32_t AtoiSaturated(const std::string& text);

// Walks the elements of an array (null: none; another kind: json_exception).
template <typename Fn>
void ForEachElement(const web::json::value& list, Fn fn) {
  if (list.is_null()) return;
  for (const web::json::value& element : list.as_array()) fn(element);
}

// Walks the members of an object in order (null: none; another kind: json_exception).
template <typename Fn>
void ForEachMember(const web::json::value& object, Fn fn) {
  if (object.is_null()) return;
  for (const auto& member : object.as_object()) fn(member.first, member.second);
}

// A field setter storing the value into one member of a record, e.g. SetField(&Client::uuid).
template <typename Record, typename Field>
auto SetField(Field Record::*member) {
  return [member](Record& record, Field value) { record.*member = std::move(value); };
}

// ---- Field readers: read one member of `object` and hand the converted value to `setter`,
// called as setter(record, value). ----

// Absent or null: setter not called.
template <typename Record, typename Setter>
void ReadStringField(const web::json::value& object, const utility::string_t& key, Record& record,
                     Setter setter) {
  if (!object.has_field(key)) return;
  const web::json::value& value = object.at(key);
  if (value.is_null()) return;
  setter(record, NarrowPerChar(value.as_string()));
}

// Absent or null: setter not called.
template <typename Record, typename Setter>
void ReadIntField(const web::json::value& object, const utility::string_t& key, Record& record,
                  Setter setter) {
  if (!object.has_field(key)) return;
  const web::json::value& value = object.at(key);
  if (value.is_null()) return;
  setter(record, JsonToInt32(value));
}

// Absent: setter called with false. Present: must be a boolean (null fails).
template <typename Record, typename Setter>
void ReadBoolField(const web::json::value& object, const utility::string_t& key, Record& record,
                   Setter setter) {
  if (!object.has_field(key)) {
    setter(record, false);
    return;
  }
  setter(record, object.at(key).as_bool());
}

// Absent: setter not called. Present: setter called with the list, also when empty.
template <typename Record, typename Setter>
void ReadStringListField(const web::json::value& object, const utility::string_t& key,
                         Record& record, Setter setter) {
  if (!object.has_field(key)) return;
  std::vector<std::string> list;
  ForEachElement(object.at(key), [&list](const web::json::value& element) {
    list.push_back(NarrowPerChar(element.as_string()));
  });
  setter(record, list);
}

// Absent: setter not called. String members only; other kinds skipped; the last of two equal
// (narrowed) names wins.
template <typename Record, typename Setter>
void ReadStringMapField(const web::json::value& object, const utility::string_t& key,
                        Record& record, Setter setter) {
  if (!object.has_field(key)) return;
  StringMap map;
  ForEachMember(object.at(key),
                [&map](const utility::string_t& name, const web::json::value& value) {
                  if (value.is_string())
                    map[NarrowPerChar(name)] = NarrowPerChar(value.as_string());
                });
  setter(record, map);
}

// Absent: setter not called. Numbers as integers, strings through atoi, other kinds skipped;
// the last of two equal names wins.
template <typename Record, typename Setter>
void ReadIntMapField(const web::json::value& object, const utility::string_t& key, Record& record,
                     Setter setter) {
  if (!object.has_field(key)) return;
  IntMap map;
  ForEachMember(object.at(key),
                [&map](const utility::string_t& name, const web::json::value& value) {
                  if (value.is_number()) {
                    map[NarrowPerChar(name)] = JsonToInt32(value);
                  } else if (value.is_string()) {
                    map[NarrowPerChar(name)] = AtoiSaturated(NarrowPerChar(value.as_string()));
                  }
                });
  setter(record, map);
}

}  // namespace KumuloClientLib
