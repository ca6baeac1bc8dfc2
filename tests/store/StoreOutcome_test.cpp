#include "store/StoreOutcome.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace DatabaseLib {
namespace {

// Only a refusal of the values themselves would meet the same write again; the store's own
// troubles (locked, full, read-only, I/O, a missing table, the wrapper's refusals) may pass.
TEST(StoreOutcomeTest, TellsARefusalOfTheValuesFromAFailureOfTheStore) {
  const struct {
    int code;
    bool refusesTheValues;
  } cases[] = {
      {SQLITE_CONSTRAINT, true},       {SQLITE_CONSTRAINT_UNIQUE, true},
      {SQLITE_CONSTRAINT_CHECK, true}, {SQLITE_TOOBIG, true},
      {SQLITE_MISMATCH, true},         {SQLITE_BUSY, false},
      {SQLITE_LOCKED, false},          {SQLITE_FULL, false},
      {SQLITE_READONLY, false},        {SQLITE_IOERR_WRITE, false},
      {SQLITE_NOMEM, false},           {SQLITE_ERROR, false},
      {SQLITE_CORRUPT, false},         {1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.refusesTheValues, StoreOutcome::Failed(c.code, "text").RefusesTheValues());
    // A batch lost with the write is never a refusal to go on from, but keeps what its cause was.
    const StoreOutcome lost =
        StoreOutcome::BatchRolledBack("rolled back", StoreOutcome::Failed(c.code, "text"));
    EXPECT_FALSE(lost.Ok());
    EXPECT_FALSE(lost.RefusesTheValues());
    EXPECT_EQ(c.refusesTheValues, lost.RolledBackForTheValues());
    EXPECT_FALSE(StoreOutcome::Failed(c.code, "text").RolledBackForTheValues());
  }
  EXPECT_FALSE(StoreOutcome().RefusesTheValues());
  EXPECT_FALSE(StoreOutcome().RolledBackForTheValues());
}

}  // namespace
}  // namespace DatabaseLib
