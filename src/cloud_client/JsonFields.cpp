#include "cloud_client/JsonFields.h"

#include <cmath>
#include <limits>

namespace KumuloClientLib {

namespace {

// Order-keeping objects for the whole process (see the header). Set during static
// initialisation, before any thread can parse or build JSON.
[[maybe_unused]] const bool kKeepMemberOrder = [] {
  web::json::keep_object_element_order(true);
  return true;
}();

void AppendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

// Length of the UTF-8 sequence that starts with `lead`, or 0 when it cannot start one.
size_t SequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

utility::string_t WidenPerChar(const std::string& narrow) {
  utility::string_t wide;
  wide.reserve(narrow.size() * 3);
  for (char c : narrow) {
    const uint8_t byte = static_cast<uint8_t>(c);
    // The byte read as a signed 8-bit number, extended to a 16-bit unit.
    AppendUtf8(wide, byte < 0x80 ? byte : (0xFF00u | byte));
  }
  return wide;
}

bool IsAscii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string NarrowPerChar(const utility::string_t& wide) {
  std::string narrow;
  narrow.reserve(wide.size());
  size_t i = 0;
  while (i < wide.size()) {
    const uint8_t lead = static_cast<uint8_t>(wide[i]);
    const size_t length = SequenceLength(lead);
    bool wellFormed = length != 0 && i + length <= wide.size();
    for (size_t k = 1; wellFormed && k < length; ++k) {
      wellFormed = (static_cast<uint8_t>(wide[i + k]) & 0xC0) == 0x80;
    }
    if (!wellFormed) {
      narrow.push_back(static_cast<char>(lead));  // kept as it is
      ++i;
      continue;
    }
    uint32_t codePoint = length == 1 ? lead : (lead & (0x7F >> length));
    for (size_t k = 1; k < length; ++k) {
      codePoint = (codePoint << 6) | (static_cast<uint8_t>(wide[i + k]) & 0x3F);
    }
    if (codePoint >= 0x10000) {
      // Two UTF-16 units, one byte each.
      const uint32_t offset = codePoint - 0x10000;
      narrow.push_back(static_cast<char>((0xD800 + (offset >> 10)) & 0xFF));
      narrow.push_back(static_cast<char>((0xDC00 + (offset & 0x3FF)) & 0xFF));
    } else {
      narrow.push_back(static_cast<char>(codePoint & 0xFF));
    }
    i += length;
  }
  return narrow;
}

web::json::value StringMapToJson(const StringMap& map) {
  web::json::value result;  // stays null for an empty map
  for (const auto& entry : map) {
    if (result.is_null()) result = web::json::value::object(true);
    result[WidenPerChar(entry.first)] = web::json::value::string(WidenPerChar(entry.second));
  }
  return result;
}

void AddMember(web::json::value& body, const char* name, web::json::value member) {
  if (body.is_null()) body = web::json::value::object(true);
  body[utility::string_t(name)] = std::move(member);
}

int32_t JsonToInt32(const web::json::value& value) {
  const web::json::number& number = value.as_number();  // json_exception when not a number
  if (number.is_integral()) {
    if (!number.is_int32()) throw web::json::json_exception("number outside the 32-bit range");
    return number.to_int32();
  }
  const double d = std::trunc(number.to_double());
  if (!(d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max())) {
    throw web::json::json_exception("number outside the 32-bit range");
  }
  return static_cast<int32_t>(d);
}

int32_t AtoiSaturated(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  const int64_t limit = negative ? -int64_t{std::numeric_limits<int32_t>::min()}
                                 : int64_t{std::numeric_limits<int32_t>::max()};
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > limit) {
      value = limit;  // saturate, keep consuming digits
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace KumuloClientLib
