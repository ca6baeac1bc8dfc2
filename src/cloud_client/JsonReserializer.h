#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace KumuloClientLib {

// Rewrites a JSON text as the JSON library would serialise it once parsed, without building the
// value tree: a verb of millions of small values costs about its own size, not the tree's tens of
// bytes per value.
//
// Contract: appending Reserialize(text) to `out` appends exactly
//   NarrowPerChar(web::json::value::parse(WidenPerChar(text)).serialize())
// and throws exactly when that expression throws: web::json::json_exception for a text that the
// library's parser refuses (the message differs: it names the byte where the text went wrong),
// and whatever the library throws for a value it cannot hold (an escaped surrogate that pairs with
// nothing). Two refusals are its own: web::json::json_exception for a number beyond the range of
// a double (1E400, which the library would write as inf, not JSON), and std::length_error as soon
// as `out` would grow past `limit` bytes (it may hold up to one serialised scalar or 64 KiB piece
// more by then). What the library accepts is followed to the letter: its comments, its white space,
// its numbers (leading zeros after the first digit, integers past 64 bits), its nesting limit of
// 128, members kept in document order with duplicates (the order this process sets, see
// JsonFields.h). Each scalar (string, number, literal) goes through the library's own parser and
// serialiser; the structure between them is written here. A long string is handed over in pieces
// of at most 64 KiB cut between characters and escapes, so it costs no more than a piece at once.
//
// On a throw `out` holds a partial text; the caller discards it. Holds no state between calls;
// any number of threads may call it at once.
class JsonReserializer {
 public:
  static void Append(const uint8_t* data, size_t size, std::string& out, size_t limit);

 private:
  enum class Kind {
    End, OpenBrace, CloseBrace, OpenBracket, CloseBracket, Comma, Colon, String,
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
  void WriteThroughLibrary(const char* text, size_t size, bool quoted);
  size_t EscapeLength(size_t at) const;

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  std::string& out_;
  size_t limit_;
};

}  // namespace KumuloClientLib
