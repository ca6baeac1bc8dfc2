#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace TestSupport {

// The four tables of the service's store, as another program creates them, without keys or
// indexes (tests/support/store_schema.sql, shared with the end-to-end tests and the benchmark;
// the column positions are listed there).
extern const char* const kStoreSchemaSql;
// Run after kStoreSchemaSql: the verb tables made again with keys and indexes
// (tests/support/store_schema_indexed.sql).
extern const char* const kIndexedVerbTablesSql;

// Creates the tables in the SQLite file at `databasePath` (the file is created when missing).
// Throws std::runtime_error on failure.
void CreateStoreSchema(const std::string& databasePath);
// The same with the indexed verb tables.
void CreateIndexedStoreSchema(const std::string& databasePath);

// Runs `sql` (one or more statements, no values) on the file through a connection of its own.
// Throws std::runtime_error with SQLite's message on failure.
void ExecSql(const std::string& databasePath, const std::string& sql);

// One Datasets row for a test. Empty texts are stored as NULL, except `path`.
struct DatasetFixture {
  explicit DatasetFixture(std::string dataPath, std::string guid = "", std::string priority = "")
      : path(std::move(dataPath)), cloudGuid(std::move(guid)), priorityLevel(std::move(priority)) {}

  std::string path;
  int cloudEnabled = 1;
  std::string cloudGuid;
  std::string cloudClientId;
  std::string priorityLevel;
  std::string encryptionPassword;  // bytes, stored as a BLOB
  std::string verbsSyncState;      // stored as a BLOB
};
// Inserts the row with bound values. Throws std::runtime_error on failure.
void InsertDataset(const std::string& databasePath, const DatasetFixture& row);

// The first column of the first row of `sql` as text: "" for no row or NULL. Throws on failure.
std::string QueryText(const std::string& databasePath, const std::string& sql);
// The same read as an integer (0 for no row or NULL).
int64_t QueryInt(const std::string& databasePath, const std::string& sql);

}  // namespace TestSupport
