#include "cloud_client/JsonReserializer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "cloud_client/JsonFields.h"

namespace KumuloClientLib {

namespace {

// The JSON library refuses a text whose containers nest deeper than this.
constexpr size_t kMaxDepth = 128;
// A string's bytes as sent are copied in runs of at most this size, each checked against the limit.
constexpr size_t kStringPiece = 64 * 1024;

bool IsDigit(int ch) { return ch >= '0' && ch <= '9'; }

// The library's white space between tokens (iswspace in the C locale); a byte above 0x7F, a
// negative character to the library, never is.
bool IsSpace(int ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

int HexValue(int ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One character of a string as the library writes it: '"', '\\' and the characters below U+0020
// escaped (the short forms where JSON has one, else \u00XX in upper case), every other character
// as its UTF-8 bytes.
void AppendJsonCharacter(std::string& out, uint32_t codePoint) {
  switch (codePoint) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (codePoint < 0x20) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\u00";
    out.push_back(kHex[codePoint >> 4]);
    out.push_back(kHex[codePoint & 0xF]);
    return;
  }
  AppendUtf8(out, codePoint);
}

}  // namespace

JsonReserializer::JsonReserializer(const uint8_t* data, size_t size, std::string& out, size_t limit)
    : data_(data), size_(size), out_(out), limit_(limit) {}

void JsonReserializer::Append(const uint8_t* data, size_t size, std::string& out, size_t limit) {
  JsonReserializer writer(data, size, out, limit);
  Token token;
  writer.ReadToken(token);
  writer.Value(token);
  if (token.kind != Kind::End) writer.Fail("characters left over after the JSON value");
}

int JsonReserializer::Next() { return pos_ < size_ ? data_[pos_++] : -1; }

int JsonReserializer::Peek() const { return pos_ < size_ ? data_[pos_] : -1; }

void JsonReserializer::Fail(const char* what) const {
  throw web::json::json_exception("Syntax error at byte " + std::to_string(pos_) + ": " + what);
}

void JsonReserializer::CheckLimit() const {
  if (out_.size() > limit_) {
    throw std::length_error("The text is longer than the limit of " + std::to_string(limit_) +
                            " bytes");
  }
}

// The tokens as the library's string parser reads them, with the same refusals. Whatever was
// written since the last token is checked against the limit first.
void JsonReserializer::ReadToken(Token& token) {
  CheckLimit();
  for (;;) {
    int ch = Next();
    while (IsSpace(ch)) ch = Next();
    token.begin = pos_ - (ch < 0 ? 0 : 1);
    switch (ch) {
      case -1:
        token.kind = Kind::End;
        break;
      case '{':
      case '[':
        if (++depth_ > kMaxDepth) Fail("containers nested too deep");
        token.kind = ch == '{' ? Kind::OpenBrace : Kind::OpenBracket;
        break;
      case '}':
      case ']':
        if (depth_ == 0) Fail("a closing bracket without its opening one");
        --depth_;
        token.kind = ch == '}' ? Kind::CloseBrace : Kind::CloseBracket;
        break;
      case ',':
        token.kind = Kind::Comma;
        break;
      case ':':
        token.kind = Kind::Colon;
        break;
      case 't':
        ReadLiteral("rue");
        token.kind = Kind::Scalar;
        break;
      case 'f':
        ReadLiteral("alse");
        token.kind = Kind::Scalar;
        break;
      case 'n':
        ReadLiteral("ull");
        token.kind = Kind::Scalar;
        break;
      case '/':
        SkipComment();
        continue;
      case '"':
        ReadString();
        token.kind = Kind::String;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        ReadNumber(ch);
        token.kind = Kind::Scalar;
        break;
      default:
        Fail("an unexpected character");
    }
    token.end = pos_;
    return;
  }
}

// "//" up to the end of the line (or of the text), "/*" up to the first "*/".
void JsonReserializer::SkipComment() {
  int ch = Next();
  if (ch == '/') {
    do {
      ch = Next();
    } while (ch >= 0 && ch != '\n');
    return;
  }
  if (ch != '*') Fail("a malformed comment");
  ch = Next();
  for (;;) {
    if (ch < 0) Fail("an unterminated comment");
    if (ch == '*') {
      if (Peek() < 0) Fail("an unterminated comment");
      if (Peek() == '/') {
        Next();
        return;
      }
    }
    ch = Next();
  }
}

void JsonReserializer::ReadString() {
  for (int ch = Next(); ch != '"'; ch = Next()) {
    if (ch < 0) Fail("an unterminated string");
    if (ch == '\\') {
      if (!ReadEscape()) Fail("a malformed escape");
    } else if (ch < 0x20) {
      Fail("a control character in a string");
    }
  }
}

// After a backslash. An escaped surrogate must be half of a pair, a high one followed at once by
// an escaped low one: an escape that names no character is refused.
bool JsonReserializer::ReadEscape() {
  switch (Next()) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'r':
    case 'n':
    case 't':
      return true;
    case 'u': {
      const int unit = ReadHex4();
      if (unit < 0) return false;
      if (IsLowSurrogate(unit)) Fail("an escaped surrogate that pairs with nothing");
      if (!IsHighSurrogate(unit)) return true;
      if (Next() != '\\' || Next() != 'u') Fail("an escaped surrogate that pairs with nothing");
      const int low = ReadHex4();
      if (low < 0) return false;
      if (!IsLowSurrogate(low)) Fail("an escaped surrogate that pairs with nothing");
      return true;
    }
    default:
      return false;
  }
}

int JsonReserializer::ReadHex4() {
  int unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexValue(Next());
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The library's number: an optional minus, digits (a 0 followed by a 0 refused, by another digit
// accepted), then any run of digits and single fraction parts, ended by an exponent.
void JsonReserializer::ReadNumber(int first) {
  if (first == '-') first = Next();
  if (!IsDigit(first)) Fail("a malformed number");
  if (first == '0' && Peek() == '0') Fail("a malformed number");
  bool fraction = false;
  for (int ch = Peek(); ch >= 0; ch = Peek()) {
    if (IsDigit(ch)) {
      Next();
    } else if (ch == '.') {
      if (fraction) Fail("a malformed number");
      fraction = true;
      Next();
      if (!IsDigit(Peek())) Fail("a malformed number");
      Next();
    } else if (ch == 'e' || ch == 'E') {
      Next();
      if (Peek() == '+' || Peek() == '-') Next();
      if (!IsDigit(Peek())) Fail("a malformed number");
      while (IsDigit(Peek())) Next();
      break;
    } else {
      break;
    }
  }
}

void JsonReserializer::ReadLiteral(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (Next() != static_cast<unsigned char>(*rest)) Fail("a malformed literal");
  }
}

void JsonReserializer::Value(Token& token) {
  switch (token.kind) {
    case Kind::OpenBrace:
      Container(token, true);
      return;
    case Kind::OpenBracket:
      Container(token, false);
      return;
    case Kind::String:
      WriteString(token);
      ReadToken(token);
      return;
    case Kind::Scalar:
      WriteScalar(token);
      ReadToken(token);
      return;
    default:
      Fail("a value is missing");
  }
}

void JsonReserializer::Container(Token& token, bool object) {
  const Kind close = object ? Kind::CloseBrace : Kind::CloseBracket;
  out_.push_back(object ? '{' : '[');
  ReadToken(token);
  if (token.kind != close) {
    for (;;) {
      if (object) {
        // A member name serialises as a string value would: both escape what needs escaping.
        if (token.kind != Kind::String) Fail("a member name is missing");
        WriteString(token);
        ReadToken(token);
        if (token.kind != Kind::Colon) Fail("a colon is missing");
        out_.push_back(':');
        ReadToken(token);
      }
      Value(token);
      if (token.kind == close) break;
      if (token.kind != Kind::Comma)
        Fail(object ? "a comma or a closing brace is missing"
                    : "a comma or a closing bracket is missing");
      out_.push_back(',');
      ReadToken(token);
    }
  }
  out_.push_back(object ? '}' : ']');
  ReadToken(token);
}

// A number or a literal, both plain ASCII: the library's reading and writing of it.
void JsonReserializer::WriteScalar(const Token& token) {
  WriteThroughLibrary(reinterpret_cast<const char*>(data_ + token.begin), token.end - token.begin);
}

// A string that ReadString accepted: its bytes as sent are copied as they are (the library would
// write them so too), and each escape is written as the library writes the character it names.
void JsonReserializer::WriteString(const Token& token) {
  out_.push_back('"');
  const size_t last = token.end - 1;  // the closing quote
  for (size_t at = token.begin + 1; at < last; CheckLimit()) {
    if (data_[at] == '\\') {
      at = WriteEscape(at);
      continue;
    }
    const size_t most = std::min(last - at, kStringPiece);
    const void* escape = std::memchr(data_ + at, '\\', most);
    const size_t run = escape ? static_cast<const uint8_t*>(escape) - (data_ + at) : most;
    out_.append(reinterpret_cast<const char*>(data_ + at), run);
    at += run;
  }
  out_.push_back('"');
}

// Writes the escape at `at` (one that ReadEscape accepted) and returns the position after it.
size_t JsonReserializer::WriteEscape(size_t at) {
  const uint8_t kind = data_[at + 1];
  uint32_t codePoint = kind;  // '"', '\\' and '/'
  switch (kind) {
    case 'b':
      codePoint = '\b';
      break;
    case 'f':
      codePoint = '\f';
      break;
    case 'n':
      codePoint = '\n';
      break;
    case 'r':
      codePoint = '\r';
      break;
    case 't':
      codePoint = '\t';
      break;
    case 'u': {
      codePoint = HexAt(at + 2);
      if (!IsHighSurrogate(codePoint)) {
        AppendJsonCharacter(out_, codePoint);
        return at + 6;
      }
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (HexAt(at + 8) - 0xDC00);
      AppendJsonCharacter(out_, codePoint);
      return at + 12;
    }
    default:
      break;
  }
  AppendJsonCharacter(out_, codePoint);
  return at + 2;
}

// The four hexadecimal digits at `at`, which ReadHex4 accepted.
uint32_t JsonReserializer::HexAt(size_t at) const {
  uint32_t unit = 0;
  for (size_t i = at; i < at + 4; ++i) unit = unit * 16 + HexValue(data_[i]);
  return unit;
}

// The library's serialisation of one number or literal. A number read alone is read in the
// process's locale rather than the library's C locale; this program never leaves the C locale, so
// the two agree.
void JsonReserializer::WriteThroughLibrary(const char* text, size_t size) {
  web::json::value value = web::json::value::parse(std::string(text, size));
  // The library would write a number beyond the range of a double as inf or -inf.
  if (value.is_number() && !std::isfinite(value.as_double())) {
    throw web::json::json_exception("A number beyond the range of a double before byte " +
                                    std::to_string(pos_) + ", which would be written as inf");
  }
  out_.append(value.serialize());
  CheckLimit();
}

}  // namespace KumuloClientLib
