#pragma once

#include <cstdint>

struct sqlite3_stmt;

namespace UtilsLib {
class Clock;
}

namespace DatabaseLib {

// How many times one statement is attempted in all while SQLite answers SQLITE_BUSY or
// SQLITE_LOCKED. Each attempt already waits up to the connection's busy time-out inside SQLite
// (60000 ms for the service's store), so a database held locked for ever costs a caller at most
// about five minutes before the statement counts as failed, instead of hanging the service; once a
// stop is asked for, no attempt waits (SQLiteDB's busy handler), so it costs no time at all.
constexpr int kBusyAttemptLimit = 5;

// The name of an SQLite result code ("SQLITE_BUSY", "CPPSQLITE_ERROR" for 1000, ...);
// "UNKNOWN_ERROR" for any code without a name (extended codes and negative values included).
const char* SQLiteErrorCodeName(int code);

// Steps `statement` until it yields a row (SQLITE_ROW) or completes (SQLITE_DONE) and returns
// that code. After SQLITE_BUSY or SQLITE_LOCKED it yields the processor (`clock.SleepMs(0)`) and
// steps again, up to kBusyAttemptLimit attempts in all; the last busy or locked code is then
// returned. Any other code is returned at once, without a second attempt.
int StepUntilRowOrDone(sqlite3_stmt* statement, UtilsLib::Clock& clock);
// The same, yielding through the system clock.
int StepUntilRowOrDone(sqlite3_stmt* statement);

// True for SQLITE_BUSY and SQLITE_LOCKED, the codes after which a statement is tried again.
bool IsBusyCode(int code);

}  // namespace DatabaseLib
