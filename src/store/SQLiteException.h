#pragma once

#include <string>

namespace DatabaseLib {

// The one exception of the SQLite wrapper: an SQLite result code (or kWrapperError for the
// wrapper's own errors) and the message "<code name>[<code>]: <text>". Copies are independent.
class SQLiteException {
 public:
  // The wrapper's own result code ("CPPSQLITE_ERROR").
  static constexpr int kWrapperError = 1000;

  // `text` may be empty; the message then ends with ": ".
  SQLiteException(int code, const std::string& text);

  int Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

}  // namespace DatabaseLib
