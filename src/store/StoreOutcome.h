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
  // A write that did not take effect; `code` must not be 0. A busy or locked code met once a stop
  // is asked for (UtilsLib::ServiceStop) has that added to its text: the lock was not waited for.
  static StoreOutcome Failed(int code, std::string text);
  // A write of a verb batch after which the database had rolled the whole batch back (a trigger's
  // RAISE(ROLLBACK), ON CONFLICT ROLLBACK, a full disk): `text` says so, `cause` is the write's own
  // failure. Never RefusesTheValues (the batch's earlier writes are gone, so the caller must not
  // go on with it); RolledBackForTheValues tells whether the cause did.
  static StoreOutcome BatchRolledBack(std::string text, const StoreOutcome& cause);

  bool Ok() const { return code_ == 0; }
  explicit operator bool() const { return Ok(); }
  int Code() const { return code_; }
  // Whether the write was refused for the values it carried (a constraint, a value too big or of
  // the wrong kind): the same write would be refused again, although the store may take others.
  // False for a write that took effect and for failures of the store itself (locked, full,
  // read-only, an I/O error, a missing table), which may pass.
  bool RefusesTheValues() const;
  // A BatchRolledBack whose cause RefusesTheValues: the batch was lost to a refusal of this write's
  // values, not to a failure of the store.
  bool RolledBackForTheValues() const { return rolledBackForTheValues_; }
  // "<code name>[<code>]: <text>", the wrapper's message form; "SQLITE_OK[0]: " when it took
  // effect.
  std::string Describe() const;

 private:
  static bool Refuses(int code);

  int code_ = 0;
  std::string text_;
  bool rolledBackForTheValues_ = false;
};

}  // namespace DatabaseLib
