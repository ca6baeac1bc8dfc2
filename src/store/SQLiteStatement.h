#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace UtilsLib {
class Clock;
}

namespace DatabaseLib {

// One prepared statement, owned: finalized by the destructor (errors ignored) or by Finalize.
// Values are bound to its ? placeholders (1-based) and its rows read by column (0-based).
// Move-only; used by one thread at a time.
class SQLiteDB;

class SQLiteStatement {
 public:
  SQLiteStatement() = default;
  // Takes ownership of `statement`, prepared on `connection`. `clock` paces busy retries. With
  // `cache`, the statement is one of that connection's cached statements (SQLiteDB::PrepareCached):
  // it is given back to the cache instead of being finalized.
  SQLiteStatement(sqlite3* connection, sqlite3_stmt* statement,
                  std::shared_ptr<UtilsLib::Clock> clock, SQLiteDB* cache = nullptr);
  ~SQLiteStatement();
  SQLiteStatement(SQLiteStatement&& other) noexcept;
  SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  sqlite3_stmt* Handle() const { return statement_; }
  // Gives up ownership: the caller finalizes the returned statement (never one of the cache).
  sqlite3_stmt* Detach() noexcept;

  // Bind a value unchanged (text as UTF-8 text, blob as all of its bytes). Throw SQLiteException
  // with SQLite's code when the bind fails or when there is no statement (1000).
  void BindText(int index, const std::string& value);
  void BindBlob(int index, const std::string& bytes);
  // The same without a copy: the statement refers to `bytes`, which must stay alive and unchanged
  // until the statement is finalized (a large verb is then held once, not twice).
  void BindBlobUncopied(int index, const std::string& bytes);
  void BindInt64(int index, int64_t value);

  // StepUntilRowOrDone on this statement: SQLITE_ROW, SQLITE_DONE or the failing code. Never
  // throws; 1000 without a statement.
  int Step();

  // Column readers for the current row. Throw SQLiteException (1000) for a missing statement or an
  // index outside 0..ColumnCount()-1.
  int ColumnCount() const;
  // The text up to its first zero byte; NULL reads as "".
  std::string ColumnText(int index) const;
  // Every byte of the value (blob or text); NULL reads as none.
  std::vector<uint8_t> ColumnBytes(int index) const;
  // The value as a 64-bit integer (SQLite's conversion); NULL reads as 0.
  int64_t ColumnInt64(int index) const;

  // Finalizes the statement now (a cached one is given back instead); throws SQLiteException when
  // finalizing reports an error.
  void Finalize();

 private:
  void CheckColumn(int index) const;
  void Release() noexcept;

  sqlite3* connection_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  std::shared_ptr<UtilsLib::Clock> clock_;
  SQLiteDB* cache_ = nullptr;
};

}  // namespace DatabaseLib
