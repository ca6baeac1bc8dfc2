/*
 * Owns one prepared statement: it binds values, steps the statement through SQLiteUtil's busy
 * retry and reads columns of the current row. A statement may carry a pointer back to its
 * SQLiteDB; while that pointer is set, releasing the statement hands it back to the connection's
 * cache through GiveBack instead of finalizing it. Moves transfer the statement and the back
 * pointer, leaving the source empty. Detach clears both and returns the raw statement. Binders and
 * column readers throw SQLiteException, while Step reports codes.
 */
#include "store/SQLiteStatement.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

#include "foundation/Clock.h"
#include "store/SQLiteDB.h"
#include "store/SQLiteException.h"
#include "store/SQLiteUtil.h"

namespace DatabaseLib {

SQLiteStatement::SQLiteStatement(sqlite3* connection, sqlite3_stmt* statement,
                                 std::shared_ptr<UtilsLib::Clock> clock, SQLiteDB* cache)
    : connection_(connection), statement_(statement), clock_(std::move(clock)), cache_(cache) {
  // After construction every statement has a clock, so Step can dereference clock_ without a
  // check. A moved-from object loses its clock but also has no statement, so Step returns before
  // using the clock.
  if (!clock_) clock_ = UtilsLib::Clock::System();
}

SQLiteStatement::~SQLiteStatement() { Release(); }

SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : connection_(other.connection_),
      statement_(std::exchange(other.statement_, nullptr)),
      clock_(std::move(other.clock_)),
      cache_(std::exchange(other.cache_, nullptr)) {}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
  if (this != &other) {
    // Release runs first, so the statement held before the assignment is finalized or given back,
    // not leaked.
    Release();
    connection_ = other.connection_;
    statement_ = std::exchange(other.statement_, nullptr);
    clock_ = std::move(other.clock_);
    cache_ = std::exchange(other.cache_, nullptr);
  }
  return *this;
}

sqlite3_stmt* SQLiteStatement::Detach() noexcept {
  // With both members cleared, the destructor does nothing and the caller alone decides what
  // becomes of the statement.
  cache_ = nullptr;
  return std::exchange(statement_, nullptr);
}

void SQLiteStatement::Release() noexcept {
  if (statement_ != nullptr) {
    // A cached statement goes back to its connection; only an uncached one is finalized here, and
    // finalize's result is ignored because Release must not throw.
    if (cache_ != nullptr) {
      cache_->GiveBack(statement_);
    } else {
      sqlite3_finalize(statement_);
    }
  }
  statement_ = nullptr;
  cache_ = nullptr;
}

namespace {

void RequireStatement(const sqlite3_stmt* statement) {
  if (statement == nullptr) {
    throw SQLiteException(SQLiteException::kWrapperError, "Null Virtual Machine pointer");
  }
}

void CheckBind(sqlite3* connection, int code) {
  if (code != SQLITE_OK) {
    const char* text = connection != nullptr ? sqlite3_errmsg(connection) : "";
    throw SQLiteException(code, text != nullptr ? text : "");
  }
}

}  // namespace

void SQLiteStatement::BindText(int index, const std::string& value) {
  RequireStatement(statement_);
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may be freed right after the bind.
  // Passing the string's size binds every byte, embedded zero bytes included.
  CheckBind(connection_, sqlite3_bind_text(statement_, index, value.data(),
                                           static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

void SQLiteStatement::BindBlob(int index, const std::string& bytes) {
  RequireStatement(statement_);
  // A zero-length blob still binds as a blob, not as NULL.
  CheckBind(connection_, sqlite3_bind_blob(statement_, index, bytes.empty() ? "" : bytes.data(),
                                           static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
}

void SQLiteStatement::BindBlobUncopied(int index, const std::string& bytes) {
  RequireStatement(statement_);
  // SQLITE_STATIC tells SQLite not to copy. For an empty value the pointer is a string literal,
  // which lives for the whole program and so also meets that rule.
  CheckBind(connection_, sqlite3_bind_blob(statement_, index, bytes.empty() ? "" : bytes.data(),
                                           static_cast<int>(bytes.size()), SQLITE_STATIC));
}

void SQLiteStatement::BindInt64(int index, int64_t value) {
  RequireStatement(statement_);
  CheckBind(connection_, sqlite3_bind_int64(statement_, index, static_cast<sqlite3_int64>(value)));
}

int SQLiteStatement::Step() {
  if (statement_ == nullptr) return SQLiteException::kWrapperError;
  // SQLITE_BUSY and SQLITE_LOCKED are retried inside StepUntilRowOrDone, paced by this statement's
  // clock; any other code comes back unchanged.
  return StepUntilRowOrDone(statement_, *clock_);
}

int SQLiteStatement::ColumnCount() const {
  return statement_ != nullptr ? sqlite3_column_count(statement_) : 0;
}

void SQLiteStatement::CheckColumn(int index) const {
  RequireStatement(statement_);
  // Unlike SQLiteQuery, the column count is read from SQLite at each check, so with 2 columns
  // index 2 throws.
  if (index < 0 || index >= sqlite3_column_count(statement_)) {
    throw SQLiteException(SQLiteException::kWrapperError, "Invalid field index requested");
  }
}

std::string SQLiteStatement::ColumnText(int index) const {
  CheckColumn(index);
  const unsigned char* text = sqlite3_column_text(statement_, index);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

std::vector<uint8_t> SQLiteStatement::ColumnBytes(int index) const {
  CheckColumn(index);
  const void* data = sqlite3_column_blob(statement_, index);
  // The size is read after sqlite3_column_blob, so it describes the value in the form the blob
  // call left it in.
  const int size = sqlite3_column_bytes(statement_, index);
  // A NULL and an empty blob both give an empty vector.
  if (data == nullptr || size <= 0) return {};
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

int64_t SQLiteStatement::ColumnInt64(int index) const {
  CheckColumn(index);
  return static_cast<int64_t>(sqlite3_column_int64(statement_, index));
}

void SQLiteStatement::Finalize() {
  if (statement_ == nullptr) return;
  // A cached statement is handed back rather than finalized, so Finalize never throws for it.
  if (cache_ != nullptr) {
    Release();
    return;
  }
  // The member is cleared before the result is checked, so a throw leaves nothing for the
  // destructor to finalize again.
  const int code = sqlite3_finalize(std::exchange(statement_, nullptr));
  if (code != SQLITE_OK) {
    const char* text = connection_ != nullptr ? sqlite3_errmsg(connection_) : "";
    throw SQLiteException(code, text != nullptr ? text : "");
  }
}

}  // namespace DatabaseLib
