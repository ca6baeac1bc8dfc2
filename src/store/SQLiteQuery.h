#pragma once

struct sqlite3;
struct sqlite3_stmt;

namespace DatabaseLib {

// A prepared statement read row by row, as SQLiteDB::ExecuteQuery leaves it: on its first row or
// at its end. Only a query that owns its statement finalizes it; assignment takes the statement
// over, so exactly one query ever finalizes it. Used by one thread at a time.
class SQLiteQuery {
 public:
  // An empty query: no statement, at end, no columns, owns nothing.
  SQLiteQuery() = default;
  SQLiteQuery(sqlite3* connection, sqlite3_stmt* statement, bool atEnd, bool ownsStatement);
  // Finalizes an owned statement; never throws.
  ~SQLiteQuery();
  SQLiteQuery(SQLiteQuery&& other) noexcept;
  // Finalizes its own statement (errors swallowed), then takes over the source's statement, end
  // flag, column count and ownership; the source is left empty.
  SQLiteQuery& operator=(SQLiteQuery&& other) noexcept;
  SQLiteQuery(const SQLiteQuery&) = delete;
  SQLiteQuery& operator=(const SQLiteQuery&) = delete;

  // True when there is no current row. Throws SQLiteException 1000 "Null Virtual Machine pointer"
  // without a statement.
  bool AtEnd() const;
  int ColumnCount() const { return columnCount_; }
  // The SQLite type code of a column of the current row (5 = NULL). Throws SQLiteException 1000
  // without a statement or for an index outside 0..ColumnCount()-1 ("Invalid field index
  // requested").
  int ColumnType(int index) const;
  // The column's text in the current row, nullptr for SQL NULL; valid until the next step. Throws
  // like ColumnType.
  const char* FieldText(int index) const;
  // Moves to the next row or to the end. On a failed step the statement is finalized and
  // SQLiteException is thrown with the code and the connection's error text.
  void NextRow();
  // Finalizes an owned statement; throws SQLiteException when finalizing reports an error (the
  // statement is released either way). A statement not owned is left alone.
  void Finalize();

 private:
  void CheckStatement() const;
  void CheckColumn(int index) const;

  sqlite3* connection_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  bool atEnd_ = true;
  int columnCount_ = 0;
  bool ownsStatement_ = false;
};

}  // namespace DatabaseLib
