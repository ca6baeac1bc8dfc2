/*
 * Wraps one SQLite connection. Open and EnsureOpen make it, Prepare and PrepareCached compile
 * statements, and ExecuteQuery, QueryWithRetry and ExecuteStatement run SQL, the last two retrying
 * busy errors. A cache keyed by SQL text, guarded by cacheLock_, lends each cached statement to
 * one user at a time (inUse) and takes it back in GiveBack. WaitForLock is SQLite's busy handler
 * and backs off until busyTimeoutMs_ or a stop.
 */
#include "store/SQLiteDB.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/ServiceStop.h"
#include "platform/StopSignals.h"
#include "store/SQLiteException.h"
#include "store/SQLiteUtil.h"

namespace DatabaseLib {

namespace {

constexpr const char* kNotOpen = "Database not open";

std::string ErrorText(sqlite3* connection) {
  const char* text = connection != nullptr ? sqlite3_errmsg(connection) : nullptr;
  return text != nullptr ? text : "";
}

}  // namespace

SQLiteDB::SQLiteDB(int busyTimeoutMs, std::shared_ptr<UtilsLib::Clock> clock)
    : busyTimeoutMs_(busyTimeoutMs), clock_(std::move(clock)) {
  // A missing clock falls back to the system one, so clock_ is never null below.
  if (!clock_) clock_ = UtilsLib::Clock::System();
}

SQLiteDB::~SQLiteDB() {
  // Cached statements are finalized first; sqlite3_close_v2 would otherwise defer the close until
  // every statement is finalized.
  ClearCache();
  if (connection_ != nullptr) sqlite3_close_v2(connection_);
  connection_ = nullptr;
}

void SQLiteDB::ClearCache() noexcept {
  std::lock_guard<std::mutex> guard(cacheLock_);
  for (auto& entry : cache_) {
    // Statements still lent out are left alone; once the map is cleared, GiveBack finds no entry
    // for them and finalizes them.
    if (!entry.second.inUse) sqlite3_finalize(entry.second.statement);
  }
  cache_.clear();
}

void SQLiteDB::Open(const std::string& path) {
  if (connection_ != nullptr) {
    ClearCache();
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
  }
  sqlite3* handle = nullptr;
  const int code =
      sqlite3_open_v2(path.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (code != SQLITE_OK) {
    // SQLite may return a handle even on failure; its message is read before that handle is
    // closed.
    SQLiteException error(code, ErrorText(handle));
    if (handle != nullptr) sqlite3_close_v2(handle);
    throw error;
  }
  connection_ = handle;
  // With no positive timeout, no handler is set and a locked database fails at once with
  // SQLITE_BUSY.
  if (busyTimeoutMs_ > 0) sqlite3_busy_handler(connection_, &SQLiteDB::WaitForLock, this);
}

int SQLiteDB::WaitForLock(void* self, int count) {
  // A stop sent while the service still starts (opening the store, its purge) is not taken until
  // the start ends, so it is looked at as well.
  if (UtilsLib::ServiceStop::IsRequested() || Platform::StopSignalPending()) return 0;
  const int64_t timeoutMs = static_cast<const SQLiteDB*>(self)->busyTimeoutMs_;
  // 1, 2, 4 ... 64 ms, then 100 ms at a time: a lock held for a moment costs little, and a long
  // one is looked at ten times a second. `waitedMs` is what the calls before this one slept.
  constexpr int kDoublings = 7;
  int64_t delayMs = 100;
  int64_t waitedMs = (int64_t{1} << kDoublings) - 1;
  // With busyTimeoutMs_ 300: count 3 sleeps 8 ms after 7 waited; count 7 sleeps 100 ms after 127;
  // count 8 has waited 227 and sleeps only the 73 ms left; count 9 has waited 327 and gives up.
  if (count < kDoublings) {
    delayMs = int64_t{1} << count;
    waitedMs = delayMs - 1;
  } else {
    waitedMs += int64_t{count - kDoublings} * 100;
  }
  // Returning 0 ends the wait, and the statement fails with SQLITE_BUSY.
  if (waitedMs >= timeoutMs) return 0;
  sqlite3_sleep(static_cast<int>(std::min(delayMs, timeoutMs - waitedMs)));
  return 1;
}

int SQLiteDB::EnsureOpen(const std::string& path) {
  // Only this method sets open_, so a failed Open is tried again at the next call.
  if (open_) return 0;
  try {
    Open(path);
  } catch (const SQLiteException& error) {
    return error.Code();
  }
  open_ = true;
  return 0;
}

bool SQLiteDB::InTransaction() const {
  return connection_ != nullptr && sqlite3_get_autocommit(connection_) == 0;
}

SQLiteStatement SQLiteDB::Prepare(const std::string& sql) {
  if (connection_ == nullptr) throw SQLiteException(SQLiteException::kWrapperError, kNotOpen);
  sqlite3_stmt* statement = nullptr;
  const int code = sqlite3_prepare_v2(connection_, sql.c_str(), -1, &statement, nullptr);
  if (code != SQLITE_OK) {
    if (statement != nullptr) sqlite3_finalize(statement);
    throw SQLiteException(code, "");
  }
  return SQLiteStatement(connection_, statement, clock_);
}

SQLiteStatement SQLiteDB::PrepareCached(const std::string& sql) {
  if (connection_ == nullptr) throw SQLiteException(SQLiteException::kWrapperError, kNotOpen);
  {
    std::lock_guard<std::mutex> guard(cacheLock_);
    const auto found = cache_.find(sql);
    if (found != cache_.end() && !found->second.inUse) {
      found->second.inUse = true;
      return SQLiteStatement(connection_, found->second.statement, clock_, this);
    }
  }
  SQLiteStatement fresh = Prepare(sql);
  std::lock_guard<std::mutex> guard(cacheLock_);
  // When the cache is full, or the same SQL is already cached and lent out, the new statement is
  // returned uncached.
  if (cache_.size() >= kCachedStatementLimit || cache_.count(sql) != 0) return fresh;
  cache_.emplace(sql, CachedStatement{fresh.Handle(), true});
  return SQLiteStatement(connection_, fresh.Detach(), clock_, this);
}

void SQLiteDB::GiveBack(sqlite3_stmt* statement) noexcept {
  // The statement is reset and its bindings cleared, so the next borrower starts with no pending
  // row or bound values.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  std::lock_guard<std::mutex> guard(cacheLock_);
  for (auto& entry : cache_) {
    if (entry.second.statement == statement) {
      entry.second.inUse = false;
      return;
    }
  }
  sqlite3_finalize(statement);  // not (or no longer) cached
}

SQLiteQuery SQLiteDB::ExecuteQuery(const std::string& sql) {
  if (connection_ == nullptr) throw SQLiteException(SQLiteException::kWrapperError, kNotOpen);
  SQLiteStatement statement = Prepare(sql);
  sqlite3_stmt* handle = statement.Handle();
  const int code = sqlite3_step(handle);
  // The one step here tells whether there is a first row; the flag marks an empty result.
  if (code == SQLITE_DONE || code == SQLITE_ROW) {
    // The query takes the statement over from here on.
    SQLiteQuery query(connection_, handle, code == SQLITE_DONE, true);
    static_cast<void>(statement.Detach());
    return query;
  }
  std::string text = ErrorText(connection_);
  // The text is taken before finalizing. Finalize reports the step's error code, and the step code
  // is kept when finalize reports none.
  int finalCode = sqlite3_finalize(statement.Detach());
  if (finalCode == SQLITE_OK) finalCode = code;
  throw SQLiteException(finalCode, text);
}

int SQLiteDB::QueryWithRetry(const std::string& sql, SQLiteQuery& query) {
  for (int attempt = 1;; ++attempt) {
    try {
      query = ExecuteQuery(sql);
      return 0;
    } catch (const SQLiteException& error) {
      if (!IsBusyCode(error.Code()) || attempt >= kBusyAttemptLimit) return error.Code();
    }
    // Only busy codes are retried, up to kBusyAttemptLimit attempts, with a zero sleep between
    // attempts; any other error returns its code.
    clock_->SleepMs(0);
  }
}

int SQLiteDB::ExecuteStatement(const std::string& sql) {
  for (int attempt = 1;; ++attempt) {
    if (connection_ == nullptr) return SQLiteException::kWrapperError;
    char* message = nullptr;
    const int code = sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message);
    if (code == SQLITE_OK) return 0;
    // This follows the same retry rule as QueryWithRetry. The message is freed unread, so only the
    // code reaches the caller.
    if (!IsBusyCode(code) || attempt >= kBusyAttemptLimit) return code;
    clock_->SleepMs(0);
  }
}

}  // namespace DatabaseLib
