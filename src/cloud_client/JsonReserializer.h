#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace KumuloClientLib {

// Rewrites a JSON text as the JSON library would serialise it once parsed, without building the
// value tree: a verb of millions of small values costs about its own size, not the tree's tens of
// bytes per value.
//
// Contract: appends to `out` the text's JSON value written again, every character the text holds
// kept whole:
//   - the structure as the library writes it: no white space, no comments, members kept in
//     document order with duplicates (the order this process sets, see JsonFields.h);
//   - each number and literal through the library's own parser and serialiser;
//   - each string's bytes as sent copied as they are (UTF-8 or not), and each escape written as
//     the library writes the character it names: '"', '\\' and the characters below U+0020
//     escaped, any other character as its UTF-8 bytes (\u4e00 as E4 B8 80, a surrogate pair as
//     the four bytes of its character).
// For a text whose strings hold no escaped character of U+FF80..U+FFFF this is
//   NarrowPerChar(web::json::value::parse(WidenPerChar(text)).serialize())
// (such a character the per-character copies would cut to its low byte).
// Throws web::json::json_exception for a text that the library's parser refuses (the message
// differs: it names the byte where the text went wrong) and for an escaped surrogate that is not
// half of a pair (it names no character). Two more refusals: web::json::json_exception for a
// number beyond the range of a double (1E400, which the library would write as inf, not JSON), and
// std::length_error as soon as `out` would grow past `limit` bytes (it may hold up to one
// serialised scalar, escape or 64 KiB run of a string more by then). What the library accepts is
// followed to the letter: its comments, its white space, its numbers (leading zeros after the
// first digit, integers past 64 bits), its nesting limit of 128. A long string costs nothing
// beyond the text written.
//
// On a throw `out` holds a partial text; the caller discards it. Holds no state between calls;
// any number of threads may call it at once.
class JsonReserializer {
 public:
  static void Append(const uint8_t* data, size_t size, std::string& out, size_t limit);

 private:
  enum class Kind {
    End,
    OpenBrace,
    CloseBrace,
    OpenBracket,
    CloseBracket,
    Comma,
    Colon,
    String,
    Scalar,  // a number or a literal
  };
  struct Token {
    Kind kind = Kind::End;
    size_t begin = 0;  // the token's bytes, [begin, end)
    size_t end = 0;
  };

  JsonReserializer(const uint8_t* data, size_t size, std::string& out, size_t limit);

  int Next();  // the next byte, consumed; -1 at the end
  int Peek() const;
  [[noreturn]] void Fail(const char* what) const;
  void CheckLimit() const;  // throws std::length_error once out_ is longer than limit_

  void ReadToken(Token& token);
  void SkipComment();
  void ReadString();
  bool ReadEscape();
  int ReadHex4();
  void ReadNumber(int first);
  void ReadLiteral(const char* rest);

  // Each reads the value that starts with `token` and leaves in it the token after the value.
  void Value(Token& token);
  void Container(Token& token, bool object);  // an object, or an array

  void WriteScalar(const Token& token);
  void WriteString(const Token& token);
  size_t WriteEscape(size_t at);
  uint32_t HexAt(size_t at) const;
  void WriteThroughLibrary(const char* text, size_t size);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  std::string& out_;
  size_t limit_;
};

}  // namespace KumuloClientLib
