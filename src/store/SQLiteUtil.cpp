/*
 * Names SQLite result codes for messages and runs the bounded busy retry for statement steps.
 */
#include "store/SQLiteUtil.h"

#include <sqlite3.h>

#include "foundation/Clock.h"

namespace DatabaseLib {

const char* SQLiteErrorCodeName(int code) {
  static const char* const kNames[] = {
      "SQLITE_OK",       "SQLITE_ERROR",     "SQLITE_INTERNAL", "SQLITE_PERM",
      "SQLITE_ABORT",    "SQLITE_BUSY",      "SQLITE_LOCKED",   "SQLITE_NOMEM",
      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR",    "SQLITE_CORRUPT",
      "SQLITE_NOTFOUND", "SQLITE_FULL",      "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",
      "SQLITE_EMPTY",    "SQLITE_SCHEMA",    "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
      "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS",    "SQLITE_AUTH",
      "SQLITE_FORMAT",   "SQLITE_RANGE"};
  // Codes 0 through 25 index the table directly; 100, 101 and 1000 have their own names, and any
  // other code is unknown.
  constexpr int kNamedCount = static_cast<int>(sizeof(kNames) / sizeof(kNames[0]));
  if (code >= 0 && code < kNamedCount) return kNames[code];
  switch (code) {
    case 100:
      return "SQLITE_ROW";
    case 101:
      return "SQLITE_DONE";
    case 1000:
      return "CPPSQLITE_ERROR";
    default:
      return "UNKNOWN_ERROR";
  }
}

bool IsBusyCode(int code) { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

int StepUntilRowOrDone(sqlite3_stmt* statement, UtilsLib::Clock& clock) {
  // Starts defined, although the loop always sets it at least once.
  int code = SQLITE_MISUSE;
  for (int attempt = 1; attempt <= kBusyAttemptLimit; ++attempt) {
    code = sqlite3_step(statement);
    if (!IsBusyCode(code)) return code;
    // With a limit of 5, a statement that is busy every time is stepped 5 times with 4 yields
    // between the steps, and the fifth busy code is returned.
    if (attempt < kBusyAttemptLimit) clock.SleepMs(0);
  }
  return code;
}

int StepUntilRowOrDone(sqlite3_stmt* statement) {
  return StepUntilRowOrDone(statement, *UtilsLib::Clock::System());
}

}  // namespace DatabaseLib
