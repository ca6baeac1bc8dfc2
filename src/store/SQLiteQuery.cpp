/*
 * Wraps a prepared statement that is read row by row. The constructor takes the statement's end
 * flag and fixes its column count, NextRow steps it, and the column readers check each index
 * against that count. Ownership decides who finalizes: Finalize and the destructor act only on an
 * owned statement. Moves hand over the statement and its ownership, leaving the source empty and
 * at end. A failed step throws with the connection's error text and leaves the query empty.
 */
#include "store/SQLiteQuery.h"

#include <sqlite3.h>

#include <utility>

#include "store/SQLiteException.h"

namespace DatabaseLib {

namespace {

SQLiteException ConnectionError(sqlite3* connection, int code) {
  // Without a connection, or when SQLite gives no text, the message ends with an empty text.
  const char* text = connection != nullptr ? sqlite3_errmsg(connection) : nullptr;
  return SQLiteException(code, text != nullptr ? text : "");
}

}  // namespace

SQLiteQuery::SQLiteQuery(sqlite3* connection, sqlite3_stmt* statement, bool atEnd,
                         bool ownsStatement)
    : connection_(connection),
      statement_(statement),
      atEnd_(atEnd),
      columnCount_(statement != nullptr ? sqlite3_column_count(statement) : 0),
      ownsStatement_(ownsStatement) {}

SQLiteQuery::~SQLiteQuery() {
  // Errors are caught here because an exception escaping a destructor during unwinding would end
  // the program.
  try {
    Finalize();
  } catch (const SQLiteException&) {
    // A failed finalize has still released the statement; nothing more to do.
  }
}

SQLiteQuery::SQLiteQuery(SQLiteQuery&& other) noexcept
    : connection_(other.connection_),
      statement_(std::exchange(other.statement_, nullptr)),
      atEnd_(std::exchange(other.atEnd_, true)),
      columnCount_(std::exchange(other.columnCount_, 0)),
      ownsStatement_(std::exchange(other.ownsStatement_, false)) {}

SQLiteQuery& SQLiteQuery::operator=(SQLiteQuery&& other) noexcept {
  if (this == &other) return *this;
  try {
    Finalize();
  } catch (const SQLiteException&) {
    // Swallowed: the statement is released either way.
  }
  connection_ = other.connection_;
  statement_ = std::exchange(other.statement_, nullptr);
  atEnd_ = std::exchange(other.atEnd_, true);
  columnCount_ = std::exchange(other.columnCount_, 0);
  ownsStatement_ = std::exchange(other.ownsStatement_, false);
  return *this;
}

void SQLiteQuery::CheckStatement() const {
  if (statement_ == nullptr) {
    throw SQLiteException(SQLiteException::kWrapperError, "Null Virtual Machine pointer");
  }
}

void SQLiteQuery::CheckColumn(int index) const {
  CheckStatement();
  // columnCount_ is fixed at construction, so with 3 columns indexes 0..2 pass and 3 or -1 throw;
  // an empty query has no statement, so it fails the statement check first.
  if (index < 0 || index > columnCount_ - 1) {
    throw SQLiteException(SQLiteException::kWrapperError, "Invalid field index requested");
  }
}

bool SQLiteQuery::AtEnd() const {
  CheckStatement();
  return atEnd_;
}

int SQLiteQuery::ColumnType(int index) const {
  CheckColumn(index);
  return sqlite3_column_type(statement_, index);
}

const char* SQLiteQuery::FieldText(int index) const {
  CheckColumn(index);
  return reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
}

void SQLiteQuery::NextRow() {
  CheckStatement();
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_DONE) {
    atEnd_ = true;
  } else if (code == SQLITE_ROW) {
    atEnd_ = false;
  } else {
    // An owned statement is finalized and its result is used as the code, falling back to the
    // step's code when finalize reports SQLITE_OK; a statement not owned is left to its owner.
    int finalCode = ownsStatement_ ? sqlite3_finalize(statement_) : code;
    if (finalCode == SQLITE_OK) finalCode = code;
    SQLiteException error = ConnectionError(connection_, finalCode);
    // Cleared so that the destructor does not finalize the statement a second time after the
    // throw.
    statement_ = nullptr;
    atEnd_ = true;
    columnCount_ = 0;
    ownsStatement_ = false;
    throw error;
  }
}

void SQLiteQuery::Finalize() {
  if (statement_ == nullptr || !ownsStatement_) return;
  // The pointer is cleared before the result is checked, so even when this throws the statement is
  // never finalized twice.
  const int code = sqlite3_finalize(std::exchange(statement_, nullptr));
  ownsStatement_ = false;
  atEnd_ = true;
  columnCount_ = 0;
  if (code != SQLITE_OK) throw ConnectionError(connection_, code);
}

}  // namespace DatabaseLib
