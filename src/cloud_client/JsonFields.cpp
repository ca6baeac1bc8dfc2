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

// A byte above 0x7F of a narrow text travels as the character U+FF00|byte.
constexpr uint32_t kByteBlock = 0xFF00;
bool IsByteForm(uint32_t codePoint) {
  return codePoint >= kByteBlock + 0x80 && codePoint <= 0xFFFF;
}

// The length of the well-formed UTF-8 sequence at `at` (1 for a byte below 0x80), with its
// character in `codePoint`; 0 when the bytes there are not one (a stray or cut sequence, an
// overlong form, a surrogate, a character past U+10FFFF).
size_t WellFormedAt(const std::string& text, size_t at, uint32_t& codePoint) {
  const uint8_t lead = static_cast<uint8_t>(text[at]);
  size_t length;
  uint8_t low = 0x80;  // the range of the second byte
  uint8_t high = 0xBF;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  codePoint = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const uint8_t byte = static_cast<uint8_t>(text[at + k]);
    if (k == 1 ? (byte < low || byte > high) : (byte & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte & 0x3F);
  }
  return length;
}

}  // namespace

utility::string_t WidenPerChar(const std::string& narrow) {
  utility::string_t wide;
  wide.reserve(narrow.size());
  for (size_t i = 0; i < narrow.size();) {
    uint32_t codePoint = 0;
    const size_t length = WellFormedAt(narrow, i, codePoint);
    if (length != 0 && !IsByteForm(codePoint)) {
      wide.append(narrow, i, length);
      i += length;
    } else {
      AppendUtf8(wide, kByteBlock | static_cast<uint8_t>(narrow[i]));
      ++i;
    }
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
  for (size_t i = 0; i < wide.size();) {
    uint32_t codePoint = 0;
    const size_t length = WellFormedAt(wide, i, codePoint);
    if (length == 0) {
      narrow.push_back(wide[i]);  // not a character: the byte is kept as it is
      ++i;
    } else if (IsByteForm(codePoint)) {
      narrow.push_back(static_cast<char>(codePoint & 0xFF));
      i += length;
    } else {
      narrow.append(wide, i, length);
      i += length;
    }
  }
  return narrow;
}

void AppendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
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
