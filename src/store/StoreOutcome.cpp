/*
 * Builds failed outcomes and decides, by result code, whether a failure lies in the values a write
 * carried.
 */
#include "store/StoreOutcome.h"

#include <sqlite3.h>

#include <utility>

#include "foundation/ServiceStop.h"
#include "store/SQLiteException.h"
#include "store/SQLiteUtil.h"

namespace DatabaseLib {

StoreOutcome StoreOutcome::Failed(int code, std::string text) {
  StoreOutcome outcome;
  // A code of 0 would make the outcome read as Ok, so it is replaced by the wrapper's code.
  outcome.code_ = code != 0 ? code : SQLiteException::kWrapperError;
  outcome.text_ = std::move(text);
  // Once a stop is asked for, no connection waits for another's lock (SQLiteDB): say so.
  if (IsBusyCode(outcome.code_) && UtilsLib::ServiceStop::IsRequested()) {
    outcome.text_ += " (the service is stopping: another connection's lock is not waited for)";
  }
  return outcome;
}

StoreOutcome StoreOutcome::BatchRolledBack(std::string text, const StoreOutcome& cause) {
  StoreOutcome outcome = Failed(SQLiteException::kWrapperError, std::move(text));
  // The outcome's own code is the wrapper's, so RefusesTheValues stays false; only this flag
  // records whether the cause was a refusal.
  outcome.rolledBackForTheValues_ = Refuses(cause.code_);
  return outcome;
}

bool StoreOutcome::RefusesTheValues() const { return Refuses(code_); }

bool StoreOutcome::Refuses(int code) {
  // For example, SQLITE_CONSTRAINT_UNIQUE (2067) masks to 19, SQLITE_CONSTRAINT, and so counts as
  // a refusal.
  switch (code & 0xFF) {  // the primary code of an extended one
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
      return true;
    default:
      return false;
  }
}

std::string StoreOutcome::Describe() const { return SQLiteException(code_, text_).Message(); }

}  // namespace DatabaseLib
