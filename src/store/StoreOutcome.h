#pragma once

#include <string>

namespace DatabaseLib {

// What one write of the store did: it took effect, or it did not, with the SQLite result code
// (SQLiteException::kWrapperError, 1000, for the store's own refusals such as a statement over the
// length limit) and the text that explains it. Plain value; copied freely.
class StoreOutcome {
 public:
  // A write that took effect.
  StoreOutcome() = default;
  // A write that did not take effect; `code` must not be 0.
  static StoreOutcome Failed(int code, std::string text);

  bool Ok() const { return code_ == 0; }
  explicit operator bool() const { return Ok(); }
  int Code() const { return code_; }
  // "<code name>[<code>]: <text>", the wrapper's message form; "SQLITE_OK[0]: " when it took effect.
  std::string Describe() const;

 private:
  int code_ = 0;
  std::string text_;
};

}  // namespace DatabaseLib
