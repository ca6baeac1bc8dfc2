#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "store/SQLiteQuery.h"
#include "store/SQLiteStatement.h"

struct sqlite3;

namespace UtilsLib {
class Clock;
}

namespace DatabaseLib {

// One SQLite connection, closed by the destructor. The connection is opened in serialized
// threading mode, so SQLite itself serialises calls made on it from several threads; the object's
// own state (opening) is not locked and belongs to the thread that builds it.
//
// Busy handling: with a positive busy time-out a busy handler is installed at open, so SQLite waits
// up to that long for another connection's lock, looking at the service's stop mark
// (UtilsLib::ServiceStop) and for a stop signal not yet taken (Platform::StopSignalPending: one
// sent during the start) at least every 100 ms: once a stop is asked for, no wait goes on and none
// begins, and the statement fails at once with SQLITE_BUSY (a stop is never held up by another
// program's lock, at the start included). QueryWithRetry, ExecuteStatement and statement steps
// then try again after SQLITE_BUSY or SQLITE_LOCKED, at most kBusyAttemptLimit attempts in all
// (SQLiteUtil.h).
class SQLiteDB {
 public:
  // Closed; `busyTimeoutMs` is installed at open when above 0. `clock` paces busy retries
  // (nullptr: the system clock).
  explicit SQLiteDB(int busyTimeoutMs = 60000, std::shared_ptr<UtilsLib::Clock> clock = nullptr);
  ~SQLiteDB();
  SQLiteDB(const SQLiteDB&) = delete;
  SQLiteDB& operator=(const SQLiteDB&) = delete;

  // Opens (read-write, creating an empty file when none exists) and installs the busy handler.
  // Throws SQLiteException with SQLite's code and error text; a failed open leaves no connection.
  void Open(const std::string& path);
  // 0 when already open or opened now, else the code of the failed open. Never throws.
  int EnsureOpen(const std::string& path);
  bool IsOpen() const { return open_; }
  sqlite3* Handle() const { return connection_; }
  // True while an explicit transaction is open on the connection.
  bool InTransaction() const;

  // Compiles the first statement of `sql`. Throws SQLiteException: 1000 "Database not open" without
  // a connection, else SQLite's code with an empty text.
  SQLiteStatement Prepare(const std::string& sql);
  // The same, from a cache of compiled statements kept by the connection: the statement is handed
  // out to one holder at a time (one still held is never handed out again; a fresh one is compiled
  // instead) and, when its holder lets go of it, reset, cleared of its values and kept for the
  // next call with the same text. A statement from the cache must be let go of before the
  // connection closes. Cached statements are finalized at close.
  SQLiteStatement PrepareCached(const std::string& sql);
  // Prepares and steps once: a query on its first row, or at its end. Throws SQLiteException
  // ("Database not open"; a failed prepare; a failed step with its code and error text).
  SQLiteQuery ExecuteQuery(const std::string& sql);
  // ExecuteQuery into `query`, tried again after SQLITE_BUSY or SQLITE_LOCKED (bounded). 0 on
  // success, else the failing code. Never throws SQLiteException.
  int QueryWithRetry(const std::string& sql, SQLiteQuery& query);
  // Runs statements that return no rows (sqlite3_exec), tried again after SQLITE_BUSY or
  // SQLITE_LOCKED (bounded); a statement that succeeds runs exactly once. A text of several
  // statements is tried again from its start, so pass one statement where that matters. 0 on
  // success, 1000 without a connection, else the failing code. Never throws SQLiteException.
  int ExecuteStatement(const std::string& sql);

 private:
  friend class SQLiteStatement;
  // Takes back a statement of PrepareCached from its holder.
  void GiveBack(sqlite3_stmt* statement) noexcept;
  // Finalizes the idle cached statements (before the connection closes).
  void ClearCache() noexcept;
  // SQLite's busy handler (`self` is the SQLiteDB): waits a little and returns 1 to have SQLite try
  // the lock again, or returns 0 to give up, when the busy time-out has passed for this wait
  // (`count` is how many times it was called for it before) or a stop is asked for or pending.
  static int WaitForLock(void* self, int count);

  // At most this many texts are cached; further ones are compiled at each call.
  static constexpr size_t kCachedStatementLimit = 64;
  struct CachedStatement {
    sqlite3_stmt* statement = nullptr;
    bool inUse = false;
  };

  sqlite3* connection_ = nullptr;
  int busyTimeoutMs_;
  bool open_ = false;
  std::shared_ptr<UtilsLib::Clock> clock_;
  // Any thread may use the connection, so the cache has its own lock.
  std::mutex cacheLock_;
  std::unordered_map<std::string, CachedStatement> cache_;
};

}  // namespace DatabaseLib
