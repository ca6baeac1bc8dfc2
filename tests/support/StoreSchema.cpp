/*
 * Test helpers that reach the store's SQLite file directly. Each call opens its own connection and
 * closes it on return through unique_ptr deleters, so no connection outlives a helper. Schema
 * creation runs the shared SQL text, InsertDataset binds a fixture row, and QueryText and QueryInt
 * read one value from the first row.
 */
#include "support/StoreSchema.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace TestSupport {

namespace {

struct CloseDb {
  // Stmt objects are declared after Db in each helper, so the statement is finalized before the
  // connection closes.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

Db OpenDb(const std::string& path) {
  sqlite3* raw = nullptr;
  const int code =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The handle is wrapped before the code is checked, so a handle that SQLite returns on failure
  // is still closed.
  Db db(raw);
  if (code != SQLITE_OK)
    throw std::runtime_error("cannot open " + path + ": " + sqlite3_errstr(code));
  // A 10 s busy timeout waits out locks held by the code under test instead of failing at once
  // with SQLITE_BUSY.
  sqlite3_busy_timeout(raw, 10000);
  return db;
}

Stmt PrepareStmt(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  }
  return Stmt(raw);
}

void BindOptionalText(sqlite3_stmt* statement, int index, const std::string& text) {
  // An empty string is stored as NULL, so a test cannot store an empty text here.
  if (text.empty()) {
    sqlite3_bind_null(statement, index);
  } else {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on the caller's
    // string staying alive.
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
}

void BindOptionalBlob(sqlite3_stmt* statement, int index, const std::string& bytes) {
  if (bytes.empty()) {
    sqlite3_bind_null(statement, index);
  } else {
    sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_TRANSIENT);
  }
}

}  // namespace

void ExecSql(const std::string& databasePath, const std::string& sql) {
  Db db = OpenDb(databasePath);
  char* message = nullptr;
  // sqlite3_exec runs the statements in turn and stops at the first failure; the earlier
  // statements stay applied.
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error(sql + ": " + text);
  }
}

void CreateStoreSchema(const std::string& databasePath) { ExecSql(databasePath, kStoreSchemaSql); }

void CreateIndexedStoreSchema(const std::string& databasePath) {
  // Concatenation runs the indexed verb tables after the base schema in a single exec.
  ExecSql(databasePath, std::string(kStoreSchemaSql) + kIndexedVerbTablesSql);
}

void InsertDataset(const std::string& databasePath, const DatasetFixture& row) {
  Db db = OpenDb(databasePath);
  Stmt statement =
      PrepareStmt(db.get(),
                  "INSERT INTO Datasets(Path, CloudEnabled, CloudGUID, CloudClientId,"
                  " PriorityLevel, EncryptionPassword, VerbsSyncState) VALUES(?,?,?,?,?,?,?);");
  // The path is always bound as text, even when empty, never as NULL.
  sqlite3_bind_text(statement.get(), 1, row.path.data(), static_cast<int>(row.path.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_int(statement.get(), 2, row.cloudEnabled);
  BindOptionalText(statement.get(), 3, row.cloudGuid);
  BindOptionalText(statement.get(), 4, row.cloudClientId);
  BindOptionalText(statement.get(), 5, row.priorityLevel);
  BindOptionalBlob(statement.get(), 6, row.encryptionPassword);
  BindOptionalBlob(statement.get(), 7, row.verbsSyncState);
  // The INSERT must finish in one step; a constraint or lock failure throws with the connection's
  // message.
  if (sqlite3_step(statement.get()) != SQLITE_DONE) {
    throw std::runtime_error(std::string("insert Datasets row: ") + sqlite3_errmsg(db.get()));
  }
}

std::string QueryText(const std::string& databasePath, const std::string& sql) {
  Db db = OpenDb(databasePath);
  Stmt statement = PrepareStmt(db.get(), sql);
  const int code = sqlite3_step(statement.get());
  // No row gives "".
  if (code == SQLITE_DONE) return "";
  if (code != SQLITE_ROW) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db.get()));
  const void* data = sqlite3_column_blob(statement.get(), 0);
  // The size is read after the pointer, the order in which SQLite's byte count matches the
  // returned data. A NULL column gives a null pointer and so "".
  const int size = sqlite3_column_bytes(statement.get(), 0);
  return data != nullptr ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                         : "";
}

int64_t QueryInt(const std::string& databasePath, const std::string& sql) {
  Db db = OpenDb(databasePath);
  Stmt statement = PrepareStmt(db.get(), sql);
  const int code = sqlite3_step(statement.get());
  // No row gives 0, and a NULL column also reads as 0.
  if (code == SQLITE_DONE) return 0;
  if (code != SQLITE_ROW) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db.get()));
  return sqlite3_column_int64(statement.get(), 0);
}

}  // namespace TestSupport
