/*
 * Exercises SQLiteQuery, a cursor over a prepared statement that stands on the current row and
 * throws SQLiteException on misuse, together with SQLiteStatement's bind, step and column calls.
 * Queries come from SQLiteDB::ExecuteQuery or wrap a raw statement, with two flags deciding
 * whether the query finalizes it. A failed step or Finalize leaves the query empty, and every
 * later access throws.
 */
#include "store/SQLiteQuery.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <utility>

#include "store/SQLiteDB.h"
#include "store/SQLiteException.h"
#include "support/StoreSchema.h"
#include "support/TempDir.h"

namespace DatabaseLib {
namespace {

class SQLiteQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second row's s is NULL, which the NULL-reading checks rely on.
    TestSupport::ExecSql(path_,
                         "CREATE TABLE t(n INTEGER, s TEXT);"
                         "INSERT INTO t VALUES(1, 'one'); INSERT INTO t VALUES(2, NULL);");
    ASSERT_EQ(0, db_.EnsureOpen(path_));
  }

  // The message of the SQLiteException that `action` throws ("" when none).
  template <typename Action>
  static std::string ThrownMessage(Action&& action) {
    try {
      action();
    } catch (const SQLiteException& error) {
      return error.Message();
    }
    return "";
  }

  TestSupport::TempDir dir_;
  std::string path_ = dir_.File("query.sqlite3");
  SQLiteDB db_;
};

TEST_F(SQLiteQueryTest, ReadsTypesTextsAndNull) {
  SQLiteQuery query = db_.ExecuteQuery("SELECT n, s FROM t ORDER BY n;");
  // ColumnType returns SQLite's fundamental type codes.
  EXPECT_EQ(SQLITE_INTEGER, query.ColumnType(0));
  EXPECT_STREQ("one", query.FieldText(1));
  query.NextRow();
  EXPECT_EQ(SQLITE_NULL, query.ColumnType(1));
  // A NULL field gives nullptr, not an empty string.
  EXPECT_EQ(nullptr, query.FieldText(1));
  query.NextRow();
  EXPECT_TRUE(query.AtEnd());
}

TEST_F(SQLiteQueryTest, BadIndexOrMissingStatementThrowsWrapperErrors) {
  SQLiteQuery query = db_.ExecuteQuery("SELECT 1");
  const std::string badIndex = "CPPSQLITE_ERROR[1000]: Invalid field index requested";
  // The index is checked at both ends against the column count: for "SELECT 1" only 0 is valid.
  EXPECT_EQ(badIndex, ThrownMessage([&] { query.ColumnType(2); }));
  EXPECT_EQ(badIndex, ThrownMessage([&] { query.ColumnType(-1); }));
  EXPECT_EQ(badIndex, ThrownMessage([&] { query.FieldText(1); }));

  SQLiteQuery empty;
  // A default-constructed query has no statement, so every row access throws this message.
  const std::string noStatement = "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer";
  EXPECT_EQ(noStatement, ThrownMessage([&] { empty.AtEnd(); }));
  EXPECT_EQ(noStatement, ThrownMessage([&] { empty.FieldText(0); }));
  EXPECT_EQ(noStatement, ThrownMessage([&] { empty.ColumnType(0); }));
}

TEST_F(SQLiteQueryTest, AssignmentTakesTheStatementOver) {
  SQLiteQuery first = db_.ExecuteQuery("SELECT n FROM t ORDER BY n;");
  SQLiteQuery second = db_.ExecuteQuery("SELECT 'x'");
  second = std::move(first);
  EXPECT_STREQ("1", second.FieldText(0));
  EXPECT_EQ(1, second.ColumnCount());
  EXPECT_THROW(first.AtEnd(), SQLiteException);  // NOLINT(bugprone-use-after-move): left empty
  // ColumnCount of an empty query gives 0 instead of throwing.
  EXPECT_EQ(0, first.ColumnCount());
  second.Finalize();
  EXPECT_THROW(second.AtEnd(), SQLiteException);
}

// A step that fails on the second row finalizes the statement and reports the step's error.
TEST_F(SQLiteQueryTest, FailedStepThrowsAndReleasesTheStatement) {
  SQLiteQuery query =
      db_.ExecuteQuery("SELECT CASE WHEN n=2 THEN abs(-9223372036854775807-1) ELSE n END FROM t;");
  ASSERT_STREQ("1", query.FieldText(0));
  try {
    query.NextRow();
    FAIL() << "no exception";
  } catch (const SQLiteException& error) {
    EXPECT_EQ(SQLITE_ERROR, error.Code());
    EXPECT_EQ("SQLITE_ERROR[1]: integer overflow", error.Message());
  }
  // After the failed step the statement is gone, and the query behaves as an empty one.
  EXPECT_THROW(query.AtEnd(), SQLiteException);
}

// The step of a constraint violation leaves the statement in error, so its finalize fails: the
// destructor swallows that, and an explicit Finalize reports it.
TEST_F(SQLiteQueryTest, FailingFinalizeNeverLeavesTheDestructor) {
  ASSERT_EQ(0, db_.ExecuteStatement("CREATE TABLE u(k UNIQUE); INSERT INTO u VALUES(1);"));
  for (bool explicitFinalize : {false, true}) {
    SQLiteStatement statement = db_.Prepare("INSERT INTO u VALUES(1);");
    ASSERT_EQ(SQLITE_CONSTRAINT, sqlite3_step(statement.Handle()));
    // Detach takes the handle out of statement, so the query is the only one left to finalize it.
    // In the false pass the destructor runs at the end of the iteration and must not throw.
    SQLiteQuery query(db_.Handle(), statement.Detach(), true, true);
    if (explicitFinalize) {
      EXPECT_THROW(query.Finalize(), SQLiteException);
      EXPECT_NO_THROW(query.Finalize());  // released already
    }
  }
}

TEST_F(SQLiteQueryTest, QueryWithoutOwnershipLeavesTheStatementAlone) {
  SQLiteStatement statement = db_.Prepare("SELECT n FROM t ORDER BY n;");
  ASSERT_EQ(SQLITE_ROW, statement.Step());
  {
    SQLiteQuery borrowed(db_.Handle(), statement.Handle(), false, false);
    EXPECT_STREQ("1", borrowed.FieldText(0));
  }
  EXPECT_EQ(1, statement.ColumnInt64(0));  // still alive
}

TEST_F(SQLiteQueryTest, StatementBindsAndReadsValuesUnchanged) {
  ASSERT_EQ(0, db_.ExecuteStatement("CREATE TABLE b(t TEXT, x BLOB, i INTEGER);"));
  // Bound as a parameter, the quote and SQL text are stored as given and never run.
  const std::string quoted = "it's; DROP TABLE t; --";
  // Five bytes with embedded zeros, so any length taken from a C string would lose data.
  const std::string bytes("\x00\x01\xff\x00z", 5);
  SQLiteStatement insert = db_.Prepare("INSERT INTO b VALUES(?,?,?);");
  insert.BindText(1, quoted);
  insert.BindBlob(2, bytes);
  insert.BindInt64(3, -9000000000LL);
  ASSERT_EQ(SQLITE_DONE, insert.Step());

  SQLiteStatement select = db_.Prepare("SELECT t, x, i, NULL FROM b;");
  ASSERT_EQ(SQLITE_ROW, select.Step());
  EXPECT_EQ(quoted, select.ColumnText(0));
  const std::vector<uint8_t> read = select.ColumnBytes(1);
  EXPECT_EQ(bytes, std::string(read.begin(), read.end()));
  EXPECT_EQ(-9000000000LL, select.ColumnInt64(2));
  // A NULL column reads as an empty string, empty bytes and 0.
  EXPECT_EQ("", select.ColumnText(3));
  EXPECT_TRUE(select.ColumnBytes(3).empty());
  EXPECT_EQ(0, select.ColumnInt64(3));
  // Index 4 is past the four selected columns.
  EXPECT_THROW(select.ColumnText(4), SQLiteException);
  EXPECT_EQ(SQLITE_DONE, select.Step());
  // Table t still holds both rows, showing the bound text was never run.
  EXPECT_EQ(2, TestSupport::QueryInt(path_, "SELECT COUNT(*) FROM t"));
}

TEST_F(SQLiteQueryTest, StatementBindToAMissingPlaceholderThrows) {
  SQLiteStatement statement = db_.Prepare("SELECT ?;");
  try {
    // "SELECT ?;" has only placeholder 1, so binding 2 fails with SQLite's range code.
    statement.BindText(2, "x");
    FAIL() << "no exception";
  } catch (const SQLiteException& error) {
    EXPECT_EQ(SQLITE_RANGE, error.Code());
  }
}

}  // namespace
}  // namespace DatabaseLib
