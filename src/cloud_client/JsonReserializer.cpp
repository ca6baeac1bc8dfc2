#include "cloud_client/JsonReserializer.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "cloud_client/JsonFields.h"

namespace KumuloClientLib {

namespace {

// The JSON library refuses a text whose containers nest deeper than this.
constexpr size_t kMaxDepth = 128;
// A string longer than this is handed to the library in pieces of about this size.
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

}  // namespace

JsonReserializer::JsonReserializer(const uint8_t* data, size_t size, std::string& out,
                                   size_t limit)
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

// After a backslash. A \u escape of a high surrogate takes the \u escape after it with it,
// whatever that one holds, as the library does.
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
      if (unit < 0xD800 || unit > 0xDBFF) return true;
      if (Next() != '\\' || Next() != 'u') return false;
      return ReadHex4() >= 0;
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

void JsonReserializer::WriteScalar(const Token& token) {
  WriteThroughLibrary(reinterpret_cast<const char*>(data_ + token.begin), token.end - token.begin,
                      false);
}

// A string's serialisation is that of its pieces joined, as long as no piece splits an escape:
// the library unescapes and escapes character by character (and a surrogate pair as one).
void JsonReserializer::WriteString(const Token& token) {
  const size_t first = token.begin + 1;  // inside the quotes
  const size_t last = token.end - 1;
  if (last - first <= kStringPiece) {
    WriteThroughLibrary(reinterpret_cast<const char*>(data_ + token.begin),
                        token.end - token.begin, false);
    return;
  }
  out_.push_back('"');
  size_t pieceStart = first;
  for (size_t at = first; at < last;) {
    const size_t length = data_[at] == '\\' ? EscapeLength(at) : 1;
    if (at - pieceStart + length > kStringPiece && at > pieceStart) {
      WriteThroughLibrary(reinterpret_cast<const char*>(data_ + pieceStart), at - pieceStart, true);
      pieceStart = at;
    }
    at += length;
  }
  WriteThroughLibrary(reinterpret_cast<const char*>(data_ + pieceStart), last - pieceStart, true);
  out_.push_back('"');
}

// The length of the escape at `at`, in a string that ReadString accepted.
size_t JsonReserializer::EscapeLength(size_t at) const {
  if (data_[at + 1] != 'u') return 2;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) unit = unit * 16 + HexValue(data_[i]);
  return unit >= 0xD800 && unit <= 0xDBFF ? 12 : 6;
}

// The library's serialisation of one scalar, or of the inside of a string when `quoted` (the
// quotes are added for the library and left out of the output). A number read alone is read in
// the process's locale rather than the library's C locale; this program never leaves the C
// locale, so the two agree.
void JsonReserializer::WriteThroughLibrary(const char* text, size_t size, bool quoted) {
  std::string narrow;
  narrow.reserve(size + 2);
  if (quoted) narrow.push_back('"');
  narrow.append(text, size);
  if (quoted) narrow.push_back('"');
  // Not a conditional between `narrow` and its widened copy: that would copy `narrow` too.
  web::json::value value = IsAscii(narrow) ? web::json::value::parse(narrow)
                                           : web::json::value::parse(WidenPerChar(narrow));
  std::string().swap(narrow);
  // The library would write a number beyond the range of a double as inf or -inf.
  if (value.is_number() && !std::isfinite(value.as_double())) {
    throw web::json::json_exception("A number beyond the range of a double before byte " +
                                     std::to_string(pos_) + ", which would be written as inf");
  }
  std::string serialized = value.serialize();
  value = web::json::value();
  // An escape may serialise above 0x7F even from a plain text.
  if (!IsAscii(serialized)) serialized = NarrowPerChar(serialized);
  if (quoted) {
    out_.append(serialized, 1, serialized.size() - 2);
  } else {
    out_.append(serialized);
  }
  CheckLimit();
}

}  // namespace KumuloClientLib
