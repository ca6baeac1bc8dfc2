/*
 * Exercises SQLiteDB against a real database file. EnsureOpen opens the file once. ExecuteQuery
 * throws SQLiteException on failure, while ExecuteStatement and QueryWithRetry return the SQLite
 * code. A second connection opened with a zero busy timeout takes exclusive locks so that the
 * retry loop can be driven. The RetryClock counts each pause between attempts and can act at a
 * chosen pause through onPause.
 */
#include "store/SQLiteDB.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/Clock.h"
#include "store/SQLiteException.h"
#include "store/SQLiteUtil.h"
#include "support/RetryClock.h"
#include "support/StoreSchema.h"
#include "support/TempDir.h"

namespace DatabaseLib {
namespace {

using TestSupport::RetryClock;

// Kept short so that each attempt against a held lock gives up quickly and the retry loop, not
// SQLite's own waiting, is what gets exercised.
constexpr int kShortBusyTimeoutMs = 20;

class SQLiteDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts from table t with the single row n=0.
    TestSupport::ExecSql(path_, "CREATE TABLE t(n INTEGER); INSERT INTO t VALUES(0);");
  }

  TestSupport::TempDir dir_;
  std::string path_ = dir_.File("wrapper.sqlite3");
};

TEST_F(SQLiteDBTest, QueryOfNoRowIsAtEnd) {
  SQLiteDB db;
  ASSERT_EQ(0, db.EnsureOpen(path_));
  SQLiteQuery query = db.ExecuteQuery("SELECT n FROM t WHERE n=42;");
  // The query already stands on its first row after ExecuteQuery, so an empty result is at end at
  // once, while ColumnCount still reports the selected column.
  EXPECT_TRUE(query.AtEnd());
  EXPECT_EQ(1, query.ColumnCount());
}

TEST_F(SQLiteDBTest, QueryStandsOnFirstRowThenReachesEnd) {
  SQLiteDB db;
  ASSERT_EQ(0, db.EnsureOpen(path_));
  SQLiteQuery query = db.ExecuteQuery("SELECT 1");
  ASSERT_FALSE(query.AtEnd());
  EXPECT_STREQ("1", query.FieldText(0));
  query.NextRow();
  EXPECT_TRUE(query.AtEnd());
}

TEST_F(SQLiteDBTest, SyntaxErrorThrowsCodeWithEmptyText) {
  SQLiteDB db;
  ASSERT_EQ(0, db.EnsureOpen(path_));
  try {
    db.ExecuteQuery("SELEC 1");
    FAIL() << "no exception";
  } catch (const SQLiteException& error) {
    EXPECT_EQ(1, error.Code());
    // Messages take the form NAME[code]: text, and a syntax error carries an empty text part.
    EXPECT_EQ("SQLITE_ERROR[1]: ", error.Message());
  }
  SQLiteQuery query;
  // QueryWithRetry reports the same failure as a return code instead of an exception.
  EXPECT_EQ(1, db.QueryWithRetry("SELEC 1", query));
}

TEST_F(SQLiteDBTest, UnopenedConnectionFailsWithWrapperCode) {
  SQLiteDB db;
  // Without an open connection, the code-returning calls give kWrapperError, and Prepare throws
  // the wrapper message.
  EXPECT_EQ(SQLiteException::kWrapperError, db.ExecuteStatement("UPDATE t SET n=1;"));
  SQLiteQuery query;
  EXPECT_EQ(SQLiteException::kWrapperError, db.QueryWithRetry("SELECT 1", query));
  try {
    db.Prepare("SELECT 1");
    FAIL() << "no exception";
  } catch (const SQLiteException& error) {
    EXPECT_EQ("CPPSQLITE_ERROR[1000]: Database not open", error.Message());
  }
}

TEST_F(SQLiteDBTest, EnsureOpenOpensOnceAndReportsAFailedOpen) {
  SQLiteDB db;
  EXPECT_EQ(0, db.EnsureOpen(path_));
  EXPECT_EQ(0,
            db.EnsureOpen(dir_.File("no/such/folder/x.sqlite3")));  // already open: nothing opened
  EXPECT_EQ(0, db.ExecuteStatement("UPDATE t SET n=5;"));
  EXPECT_EQ(5, TestSupport::QueryInt(path_, "SELECT n FROM t"));

  SQLiteDB failed;
  EXPECT_EQ(14, failed.EnsureOpen(dir_.File("no/such/folder/x.sqlite3")));  // SQLITE_CANTOPEN
  EXPECT_FALSE(failed.IsOpen());
  EXPECT_EQ(SQLiteException::kWrapperError, failed.ExecuteStatement("SELECT 1;"));
}

TEST_F(SQLiteDBTest, OpenCreatesAMissingFile) {
  SQLiteDB db;
  const std::string fresh = dir_.File("fresh.sqlite3");
  ASSERT_EQ(0, db.EnsureOpen(fresh));
  EXPECT_EQ(0, db.ExecuteStatement("CREATE TABLE x(a);"));
  EXPECT_EQ(0, TestSupport::QueryInt(fresh, "SELECT COUNT(*) FROM x"));
}

// Another connection holds the write lock across several busy time-outs of ours; once it lets go,
// the UPDATE is applied exactly once.
TEST_F(SQLiteDBTest, StatementWaitsOutAWriteLockAndRunsOnce) {
  // A busy timeout of 0 makes the holder fail at once instead of waiting on locks.
  SQLiteDB holder(0);
  ASSERT_EQ(0, holder.EnsureOpen(path_));
  ASSERT_EQ(0, holder.ExecuteStatement("BEGIN EXCLUSIVE;"));

  auto clock = std::make_shared<RetryClock>();
  clock->onPause = [&](int pause) {
    // Committing at the second pause frees the lock, so the third attempt succeeds and exactly two
    // pauses are counted.
    if (pause == 2) {
      EXPECT_EQ(0, holder.ExecuteStatement("COMMIT;"));
    }
  };
  SQLiteDB db(kShortBusyTimeoutMs, clock);
  ASSERT_EQ(0, db.EnsureOpen(path_));
  EXPECT_EQ(0, db.ExecuteStatement("UPDATE t SET n=n+1;"));
  EXPECT_EQ(2, clock->pauses);  // two attempts met the lock, the third ran
  EXPECT_EQ(1, TestSupport::QueryInt(path_, "SELECT n FROM t"));
}

TEST_F(SQLiteDBTest, QueryWaitsOutAnExclusiveLock) {
  SQLiteDB holder(0);
  ASSERT_EQ(0, holder.EnsureOpen(path_));
  ASSERT_EQ(0, holder.ExecuteStatement("BEGIN EXCLUSIVE; UPDATE t SET n=7;"));

  auto clock = std::make_shared<RetryClock>();
  // The first pause commits the holder's change, so the second attempt reads 7 after one pause.
  clock->onPause = [&](int) { holder.ExecuteStatement("COMMIT;"); };
  SQLiteDB db(kShortBusyTimeoutMs, clock);
  ASSERT_EQ(0, db.EnsureOpen(path_));
  SQLiteQuery query;
  ASSERT_EQ(0, db.QueryWithRetry("SELECT n FROM t", query));
  EXPECT_STREQ("7", query.FieldText(0));
  EXPECT_EQ(1, clock->pauses);
}

// A lock that is never released ends the retries after kBusyAttemptLimit attempts with SQLITE_BUSY.
TEST_F(SQLiteDBTest, RetriesStopAtTheBoundWhileTheLockStays) {
  SQLiteDB holder(0);
  ASSERT_EQ(0, holder.EnsureOpen(path_));
  ASSERT_EQ(0, holder.ExecuteStatement("BEGIN EXCLUSIVE;"));

  auto clock = std::make_shared<RetryClock>();
  SQLiteDB db(kShortBusyTimeoutMs, clock);
  ASSERT_EQ(0, db.EnsureOpen(path_));
  // 5 is SQLITE_BUSY. No pause follows the last attempt, so the pause count is one less than the
  // attempt limit.
  EXPECT_EQ(5, db.ExecuteStatement("UPDATE t SET n=n+1;"));
  EXPECT_EQ(kBusyAttemptLimit - 1, clock->pauses);

  clock->pauses = 0;
  SQLiteQuery query;
  EXPECT_EQ(5, db.QueryWithRetry("SELECT n FROM t", query));
  EXPECT_EQ(kBusyAttemptLimit - 1, clock->pauses);

  ASSERT_EQ(0, holder.ExecuteStatement("ROLLBACK;"));
  // n stays 0 because the blocked UPDATE never ran and the holder rolled back.
  EXPECT_EQ(0, TestSupport::QueryInt(path_, "SELECT n FROM t"));
}

TEST_F(SQLiteDBTest, FailingStatementIsNotRepeated) {
  auto clock = std::make_shared<RetryClock>();
  SQLiteDB db(kShortBusyTimeoutMs, clock);
  ASSERT_EQ(0, db.EnsureOpen(path_));
  ASSERT_EQ(0, db.ExecuteStatement("CREATE TABLE u(k INTEGER UNIQUE); INSERT INTO u VALUES(1);"));
  EXPECT_EQ(19, db.ExecuteStatement("INSERT INTO u VALUES(1);"));  // SQLITE_CONSTRAINT
  // A constraint failure is not BUSY, so it returns after one attempt with no pause.
  EXPECT_EQ(0, clock->pauses);
}

TEST_F(SQLiteDBTest, TransactionStateIsVisible) {
  SQLiteDB db;
  ASSERT_EQ(0, db.EnsureOpen(path_));
  // InTransaction follows the connection's autocommit state through BEGIN and COMMIT.
  EXPECT_FALSE(db.InTransaction());
  ASSERT_EQ(0, db.ExecuteStatement("BEGIN TRANSACTION;"));
  EXPECT_TRUE(db.InTransaction());
  ASSERT_EQ(0, db.ExecuteStatement("COMMIT;"));
  EXPECT_FALSE(db.InTransaction());
}

}  // namespace
}  // namespace DatabaseLib
