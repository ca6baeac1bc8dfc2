// What one verb costs the store does not grow with its tables. The statements that reach one
// verb's rows are answered through the VerbId index (or the row number), whatever other indexes
// VerbsPending has: a plan that went through an index on DatasetId would scan the dataset's whole
// backlog for every verb, and the replay would grow with the square of the backlog. Checked with
// SQLite's own planner on the schemas a store may have. And the largest VerbsProcessed id, a scan
// of that table where it has no index, is read once, not per verb, trials of a move included.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "store/ServerDatabase.h"
#include "store/VerbBatch.h"
#include "store/VerbStatements.h"
#include "support/StatementLog.h"
#include "support/StoreHome.h"
#include "support/StoreSchema.h"
#include "support/TempDir.h"

namespace DatabaseLib {
namespace {

// Every detail line of EXPLAIN QUERY PLAN for `sql` on the file, one per line.
std::string QueryPlan(const std::string& databasePath, const std::string& sql) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(databasePath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr));
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close_v2);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(raw, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &statement, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(raw);
    return "";
  }
  std::string plan;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    plan += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
    plan += '\n';
  }
  sqlite3_finalize(statement);
  return plan;
}

struct Schema {
  const char* name;
  bool indexed;       // the shared indexed verb tables
  const char* extra;  // more indexes of the store's own
  const char* analyze;
};

TEST(ServerDatabaseVerbPlansTest, EachVerbIsReachedThroughItsVerbIdWhateverTheIndexes) {
  const Schema schemas[] = {
      {"plain", false, "", ""},
      {"indexed", true, "", ""},
      {"indexed on every column the statements name", true,
       "CREATE INDEX ByDatasetAndVerb ON VerbsPending(DatasetId, VerbId);"
       "CREATE INDEX ByState ON VerbsPending(DatasetId, ReplayAttempts, VerbError);"
       "CREATE INDEX ByError ON VerbsPending(VerbError);",
       ""},
      // Statistics that make DatasetId look as selective as VerbId: one dataset, unique verbs.
      {"indexed, with statistics", true, "",
       "ANALYZE; DELETE FROM sqlite_stat1;"
       "INSERT INTO sqlite_stat1 VALUES('VerbsPending','VerbsPendingDatasetId','100000 1');"
       "INSERT INTO sqlite_stat1 VALUES('VerbsPending','VerbsPendingVerbId','100000 1');"},
  };
  for (const Schema& schema : schemas) {
    SCOPED_TRACE(schema.name);
    TestSupport::TempDir dir;
    const std::string path = dir.File("Ox70Svc.sqlite3");
    if (schema.indexed) {
      TestSupport::CreateIndexedStoreSchema(path);
    } else {
      TestSupport::CreateStoreSchema(path);
    }
    TestSupport::ExecSql(path, std::string(schema.extra) + schema.analyze);
    for (const char* sql : VerbStatements::kPerVerb) {
      SCOPED_TRACE(sql);
      const std::string plan = QueryPlan(path, sql);
      const bool byRow = std::string(sql).find("rowid=?") != std::string::npos;
      if (byRow) {
        // Read by its row number, on any table with row numbers.
        EXPECT_NE(std::string::npos, plan.find("USING INTEGER PRIMARY KEY (rowid=?)")) << plan;
        EXPECT_EQ(std::string::npos, plan.find("SCAN")) << plan;
      } else if (schema.indexed) {
        EXPECT_NE(std::string::npos, plan.find("USING INDEX VerbsPendingVerbId (VerbId=?)"))
            << plan;
        EXPECT_EQ(std::string::npos, plan.find("DatasetId")) << plan;
        EXPECT_EQ(std::string::npos, plan.find("SCAN")) << plan;
      }
    }
  }
}

// Each move made after a trial of it (as a replay makes them once the store has refused one): the
// trial's rollback gives back the id its record took, so neither reads the largest id again. Only
// a record committed by another program in between makes the next move read it, once.
TEST(ServerDatabaseVerbPlansTest, TrialsAndMovesReadTheLargestProcessedIdOnce) {
  TestSupport::StoreHome home;
  TestSupport::StatementLog statements;
  ServerDatabase store(false);
  constexpr int kVerbs = 40;
  const auto verbId = [](int n) { return "V" + std::to_string(100 + n); };
  for (int n = 1; n <= kVerbs; ++n) {
    ASSERT_TRUE(store.AddPendingVerb("{}", verbId(n), "ds").Ok());
  }
  statements.Clear();
  for (int n = 1; n <= kVerbs; ++n) {
    SCOPED_TRACE(verbId(n));
    if (n == kVerbs / 2) {
      const std::string values = "VALUES(" + std::to_string(n) + ", 'other', 'ds');";
      TestSupport::ExecSql(home.DatabasePath(),
                           "INSERT INTO VerbsProcessed(id, VerbId, DatasetId) " + values);
    }
    EXPECT_TRUE(
        VerbBatch::Trial(store, [&] { return store.MoveVerbToProcessed(verbId(n), "ds"); }).Ok());
    EXPECT_TRUE(store.MoveVerbToProcessed(verbId(n), "ds").Ok());
  }
  EXPECT_EQ(kVerbs, statements.Count("ROLLBACK")) << "a trial per verb";
  EXPECT_EQ(2, statements.Count("SELECT MAX(id) FROM VerbsProcessed"))
      << "at the first move, and after the other program's record";
  EXPECT_EQ(kVerbs + 1, TestSupport::QueryInt(home.DatabasePath(),
                                              "SELECT COUNT(DISTINCT id) FROM VerbsProcessed "
                                              "WHERE id BETWEEN 1 AND " +
                                                  std::to_string(kVerbs + 1)));
  EXPECT_EQ(0, TestSupport::QueryInt(home.DatabasePath(), "SELECT COUNT(*) FROM VerbsPending"));
}

}  // namespace
}  // namespace DatabaseLib
