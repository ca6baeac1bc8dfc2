/*
 * Covers the helpers beside the wrapper: SQLiteErrorCodeName maps a fixed set of codes to names
 * and everything else to UNKNOWN_ERROR, SQLiteException builds its message from that name, and
 * StepUntilRowOrDone steps a statement again after BUSY. It pauses through the given clock and
 * stops at kBusyAttemptLimit attempts.
 */
#include "store/SQLiteUtil.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <utility>

#include "foundation/Clock.h"
#include "store/SQLiteDB.h"
#include "store/SQLiteException.h"
#include "support/RetryClock.h"
#include "support/StoreSchema.h"
#include "support/TempDir.h"

namespace DatabaseLib {
namespace {

using CountingClock = TestSupport::RetryClock;

TEST(SQLiteErrorCodeNameTest, NamesEveryCodeOfTheTable) {
  // Codes outside the table, including negative, out-of-range and extended codes such as 261, all
  // map to UNKNOWN_ERROR.
  const std::pair<int, const char*> cases[] = {
      {0, "SQLITE_OK"},          {1, "SQLITE_ERROR"},     {5, "SQLITE_BUSY"},
      {6, "SQLITE_LOCKED"},      {14, "SQLITE_CANTOPEN"}, {19, "SQLITE_CONSTRAINT"},
      {25, "SQLITE_RANGE"},      {100, "SQLITE_ROW"},     {101, "SQLITE_DONE"},
      {1000, "CPPSQLITE_ERROR"}, {26, "UNKNOWN_ERROR"},   {1001, "UNKNOWN_ERROR"},
      {-1, "UNKNOWN_ERROR"},     {261, "UNKNOWN_ERROR"} /* SQLITE_BUSY_RECOVERY */};
  for (const auto& [code, name] : cases) EXPECT_STREQ(name, SQLiteErrorCodeName(code)) << code;
}

TEST(SQLiteExceptionTest, MessageAndCopies) {
  std::unique_ptr<SQLiteException> original =
      std::make_unique<SQLiteException>(5, "database is locked");
  // The copy keeps its code and message after the original is destroyed.
  const SQLiteException copy = *original;
  original.reset();
  EXPECT_EQ(5, copy.Code());
  EXPECT_EQ("SQLITE_BUSY[5]: database is locked", copy.Message());
  EXPECT_EQ("UNKNOWN_ERROR[-3]: ", SQLiteException(-3, "").Message());
}

class StepUntilRowOrDoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestSupport::ExecSql(path_, "CREATE TABLE u(k INTEGER UNIQUE); INSERT INTO u VALUES(1);");
    ASSERT_EQ(0, db_.EnsureOpen(path_));
  }
  // The retries only yield the processor, they never wait.
  void TearDown() override { EXPECT_EQ(0u, clock_->longestMs); }

  TestSupport::TempDir dir_;
  std::string path_ = dir_.File("step.sqlite3");
  std::shared_ptr<CountingClock> clock_ = std::make_shared<CountingClock>();
  // A 20 ms busy timeout with the counting clock, which statements prepared from db_ also use for
  // their retries.
  SQLiteDB db_{20, clock_};
};

TEST_F(StepUntilRowOrDoneTest, ConstraintViolationReturnsAfterOneAttempt) {
  SQLiteStatement insert = db_.Prepare("INSERT INTO u VALUES(1);");
  // Only BUSY is retried, so a constraint error returns with no pause.
  EXPECT_EQ(SQLITE_CONSTRAINT, StepUntilRowOrDone(insert.Handle(), *clock_));
  EXPECT_EQ(0, clock_->pauses);
}

TEST_F(StepUntilRowOrDoneTest, RowAndDone) {
  SQLiteStatement select = db_.Prepare("SELECT k FROM u;");
  EXPECT_EQ(SQLITE_ROW, StepUntilRowOrDone(select.Handle(), *clock_));
  EXPECT_EQ(SQLITE_DONE, StepUntilRowOrDone(select.Handle(), *clock_));
}

TEST_F(StepUntilRowOrDoneTest, BusyIsSteppedAgainUntilTheLockGoes) {
  SQLiteStatement insert = db_.Prepare("INSERT INTO u VALUES(2);");
  SQLiteDB holder(0);
  ASSERT_EQ(0, holder.EnsureOpen(path_));
  ASSERT_EQ(0, holder.ExecuteStatement("BEGIN EXCLUSIVE;"));
  clock_->onPause = [&](int) {
    // The holder commits at the third pause, so the fourth attempt completes after three pauses.
    if (clock_->pauses == 3) holder.ExecuteStatement("COMMIT;");
  };
  // Step on a prepared statement goes through the same retry loop, counted on the db's clock.
  EXPECT_EQ(SQLITE_DONE, insert.Step());
  EXPECT_EQ(3, clock_->pauses);
  EXPECT_EQ(2, TestSupport::QueryInt(path_, "SELECT COUNT(*) FROM u"));
}

TEST_F(StepUntilRowOrDoneTest, BusyEndsAtTheBound) {
  SQLiteStatement insert = db_.Prepare("INSERT INTO u VALUES(2);");
  SQLiteDB holder(0);
  ASSERT_EQ(0, holder.EnsureOpen(path_));
  ASSERT_EQ(0, holder.ExecuteStatement("BEGIN EXCLUSIVE;"));
  EXPECT_EQ(SQLITE_BUSY, StepUntilRowOrDone(insert.Handle(), *clock_));
  // Giving up after kBusyAttemptLimit attempts means one pause fewer than attempts.
  EXPECT_EQ(kBusyAttemptLimit - 1, clock_->pauses);
  ASSERT_EQ(0, holder.ExecuteStatement("ROLLBACK;"));
}

}  // namespace
}  // namespace DatabaseLib
