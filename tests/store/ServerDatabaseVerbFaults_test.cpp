// The verb writes of the store say whether they took effect, under the failures that would lose
// verbs without a word if they went unseen: another connection's lock held beyond the busy retries,
// a missing table and a statement that the database refuses; only the last one is a refusal of the
// values. The busy time-out and the retry clock are the test's, so a lock held "for ever" costs
// milliseconds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Constants.h"
#include "store/SQLiteDB.h"
#include "store/SQLiteUtil.h"
#include "store/ServerDatabase.h"
#include "store/VerbBatch.h"
#include "support/RefusedTransactionEnds.h"
#include "support/RetryClock.h"
#include "support/StoreHome.h"
#include "support/StoreSchema.h"

namespace DatabaseLib {
namespace {

using TestSupport::ExecSql;

constexpr int kShortBusyTimeoutMs = 10;

class ServerDatabaseVerbFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, other_.EnsureOpen(home_.DatabasePath())); }

  int64_t Count(const std::string& sql) { return TestSupport::QueryInt(home_.DatabasePath(), sql); }
  // True when no transaction of the store is left open: another connection can write at once.
  bool StoreLeftNoTransaction() {
    SQLiteDB probe(0);
    return probe.EnsureOpen(home_.DatabasePath()) == 0 &&
           probe.ExecuteStatement("BEGIN IMMEDIATE; COMMIT;") == 0;
  }
  // Another connection reads inside a transaction, keeping its shared lock: writes can start, but
  // nothing can commit until it ends.
  void HoldReadLock() {
    ASSERT_EQ(0, other_.ExecuteStatement("BEGIN; SELECT COUNT(*) FROM VerbsPending;"));
  }

  TestSupport::StoreHome home_;
  std::shared_ptr<TestSupport::RetryClock> clock_ = std::make_shared<TestSupport::RetryClock>();
  ServerDatabase store_{false, ServerDatabase::Timing{kShortBusyTimeoutMs, clock_}};
  SQLiteDB other_{0};  // another connection to the same file, waiting for nothing
};

TEST_F(ServerDatabaseVerbFaultsTest, EachVerbInsertReportsWhetherItWrote) {
  struct Fault {
    const char* name;
    std::function<void()> set;
    std::function<void()> clear;
    std::string verbId;
    int code;
    std::string text;
    bool refusesTheValues;
  };
  const Fault faults[] = {
      {"busy beyond the retries",
       [&] { ASSERT_EQ(0, other_.ExecuteStatement("BEGIN IMMEDIATE;")); },
       [&] { ASSERT_EQ(0, other_.ExecuteStatement("ROLLBACK;")); }, "v", 5,
       "SQLITE_BUSY[5]: database is locked", false},
      {"missing table",
       [&] { ExecSql(home_.DatabasePath(), "ALTER TABLE VerbsPending RENAME TO Gone;"); },
       [&] { ExecSql(home_.DatabasePath(), "ALTER TABLE Gone RENAME TO VerbsPending;"); }, "v", 1,
       "SQLITE_ERROR[1]: no such table: VerbsPending", false},
      {"refused by the database",
       [&] {
         ExecSql(home_.DatabasePath(),
                 "CREATE TRIGGER refuse BEFORE INSERT ON VerbsPending"
                 " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
       },
       [&] { ExecSql(home_.DatabasePath(), "DROP TRIGGER refuse;"); }, "v", 19,
       "SQLITE_CONSTRAINT[19]: database or disk is full", true},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    fault.set();
    const StoreOutcome pending = store_.AddPendingVerb("text", fault.verbId, "ds");
    const StoreOutcome failed = store_.AddFailedVerb(fault.verbId, "ds");
    fault.clear();
    for (const StoreOutcome& outcome : {pending, failed}) {
      EXPECT_FALSE(outcome.Ok());
      EXPECT_EQ(fault.code, outcome.Code());
      EXPECT_EQ(0u, outcome.Describe().find(fault.text)) << outcome.Describe();
      EXPECT_EQ(fault.refusesTheValues, outcome.RefusesTheValues());
    }
    EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsPending"));
    EXPECT_TRUE(StoreLeftNoTransaction());
  }
  // Once the fault is gone the same writes take effect.
  EXPECT_TRUE(store_.AddPendingVerb("text", "v", "ds").Ok());
  EXPECT_TRUE(store_.AddFailedVerb("w", "ds").Ok());
  EXPECT_EQ(2, Count("SELECT COUNT(*) FROM VerbsPending"));
}

TEST_F(ServerDatabaseVerbFaultsTest, BusyInsertGivesUpAfterTheBoundedRetries) {
  ASSERT_EQ(0, other_.ExecuteStatement("BEGIN IMMEDIATE;"));
  EXPECT_EQ(5, store_.AddPendingVerb("text", "v", "ds").Code());
  EXPECT_EQ(kBusyAttemptLimit - 1, clock_->pauses);
  ASSERT_EQ(0, other_.ExecuteStatement("ROLLBACK;"));
}

// The commit of a move cannot take the database's lock: the transaction is rolled back, and the
// delete alone cannot commit either, so the move reports that the verb still waits.
TEST_F(ServerDatabaseVerbFaultsTest, MoveThatCannotCommitReportsTheVerbStillWaiting) {
  ASSERT_TRUE(store_.AddPendingVerb("text", "v", "ds").Ok());
  HoldReadLock();
  const StoreOutcome moved = store_.MoveVerbToProcessed("v", "ds");
  ASSERT_EQ(0, other_.ExecuteStatement("COMMIT;"));
  EXPECT_FALSE(moved.Ok());
  EXPECT_EQ(5, moved.Code()) << moved.Describe();
  EXPECT_EQ(2 * (kBusyAttemptLimit - 1), clock_->pauses) << "the commit, then the delete alone";
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='v'"));
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsProcessed"));
  EXPECT_TRUE(StoreLeftNoTransaction());

  // Tried again once the lock has gone, the move takes effect.
  EXPECT_TRUE(store_.MoveVerbToProcessed("v", "ds").Ok());
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='v' AND id=1"));
}

// The commit fails, the reader goes while the delete is retried on its own: the verb leaves
// VerbsPending and its record follows, each on its own.
TEST_F(ServerDatabaseVerbFaultsTest, MoveWhoseCommitFailsIsMadeStepByStep) {
  ASSERT_TRUE(store_.AddPendingVerb("text", "v", "ds").Ok());
  ASSERT_TRUE(store_.AddPendingVerb("text", "other", "ds").Ok());
  HoldReadLock();
  clock_->onPause = [&](int pause) {
    if (pause == kBusyAttemptLimit) {
      EXPECT_EQ(0, other_.ExecuteStatement("COMMIT;"));
    }
  };
  const StoreOutcome moved = store_.MoveVerbToProcessed("v", "ds");
  EXPECT_TRUE(moved.Ok()) << moved.Describe();
  EXPECT_EQ(kBusyAttemptLimit, clock_->pauses);
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='v'"));
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ("1|v|ds",
            TestSupport::QueryText(home_.DatabasePath(),
                                   "SELECT id||'|'||VerbId||'|'||DatasetId FROM VerbsProcessed"));
  EXPECT_TRUE(StoreLeftNoTransaction());
}

TEST_F(ServerDatabaseVerbFaultsTest, MoveWithoutItsPendingTableFails) {
  ExecSql(home_.DatabasePath(), "DROP TABLE VerbsPending;");
  const StoreOutcome moved = store_.MoveVerbToProcessed("v", "ds");
  EXPECT_FALSE(moved.Ok());
  EXPECT_EQ("SQLITE_ERROR[1]: no such table: VerbsPending", moved.Describe());
  EXPECT_TRUE(StoreLeftNoTransaction());
}

TEST_F(ServerDatabaseVerbFaultsTest, SyncStateReadTellsAFailureFromNoState) {
  TestSupport::InsertDataset(home_.DatabasePath(), TestSupport::DatasetFixture("/p", "ds"));
  std::string state = "stale";
  EXPECT_TRUE(store_.ReadSyncState("/p", "/$verb", state).Ok()) << "NULL: no state yet";
  EXPECT_EQ("", state);
  EXPECT_TRUE(store_.ReadSyncState("/nowhere", "/$verb", state).Ok()) << "no row";
  ASSERT_TRUE(store_.SetSyncState("7", "/p", "/$verb").Ok());
  EXPECT_TRUE(store_.ReadSyncState("/p", "/$verb", state).Ok());
  EXPECT_EQ("7", state);
  EXPECT_EQ(1000, store_.ReadSyncState("/p", "/other", state).Code());
  ExecSql(home_.DatabasePath(), "DROP TABLE Datasets;");
  EXPECT_EQ("SQLITE_ERROR[1]: no such table: Datasets",
            store_.ReadSyncState("/p", "/$verb", state).Describe());
  EXPECT_EQ("", state);
}

// ---- a ROLLBACK that fails ----

using TestSupport::RefusedTransactionEnds;

// A store whose ROLLBACK and COMMIT fail while RefusedTransactionEnds::refuse is set.
std::unique_ptr<ServerDatabase> StoreWithRefusableEnds(
    const std::shared_ptr<TestSupport::RetryClock>& clock) {
  RefusedTransactionEnds seam;
  return std::make_unique<ServerDatabase>(false,
                                          ServerDatabase::Timing{kShortBusyTimeoutMs, clock});
}

// A transaction that could be neither committed nor rolled back stays open on the connection.
// Nothing written afterwards may only join it and be reported as done: it is ended first, and
// while it cannot be ended every move and batch fails.
TEST_F(ServerDatabaseVerbFaultsTest, TransactionLeftOpenIsEndedBeforeTheNextOne) {
  const std::unique_ptr<ServerDatabase> store = StoreWithRefusableEnds(clock_);
  ASSERT_TRUE(store->AddPendingVerb("text", "v", "ds").Ok());
  ASSERT_TRUE(store->AddPendingVerb("text", "w", "ds").Ok());

  RefusedTransactionEnds::refuse = true;
  EXPECT_EQ(SQLITE_AUTH, store->MoveVerbToProcessed("v", "ds").Code());
  EXPECT_FALSE(store->MoveVerbToProcessed("w", "ds").Ok())
      << "the open transaction cannot be ended";
  {
    VerbBatch batch(*store);
    EXPECT_FALSE(batch.Opened().Ok());
  }
  EXPECT_EQ(2, Count("SELECT COUNT(*) FROM VerbsPending"));

  RefusedTransactionEnds::refuse = false;
  EXPECT_TRUE(store->MoveVerbToProcessed("w", "ds").Ok());
  // Seen from another connection: committed, and nothing of the failed attempts with it.
  EXPECT_EQ("v", TestSupport::QueryText(home_.DatabasePath(),
                                        "SELECT group_concat(VerbId) FROM VerbsPending"));
  EXPECT_EQ("w", TestSupport::QueryText(home_.DatabasePath(),
                                        "SELECT group_concat(VerbId) FROM VerbsProcessed"));
  {
    VerbBatch batch(*store);
    ASSERT_TRUE(batch.Opened().Ok());
    EXPECT_TRUE(store->AddPendingVerb("text", "x", "ds").Ok());
    RefusedTransactionEnds::refuse = true;
    EXPECT_FALSE(batch.Commit().Ok());
  }
  RefusedTransactionEnds::refuse = false;
  {
    VerbBatch batch(*store);
    ASSERT_TRUE(batch.Opened().Ok()) << batch.Opened().Describe();
    EXPECT_TRUE(store->AddPendingVerb("text", "y", "ds").Ok());
    EXPECT_TRUE(batch.Commit().Ok());
  }
  EXPECT_EQ("v,y", TestSupport::QueryText(home_.DatabasePath(),
                                          "SELECT group_concat(VerbId) FROM VerbsPending"));
  EXPECT_TRUE(StoreLeftNoTransaction());
}

// ---- trials of a change, made before a call out ----

// A trial leaves nothing behind: the verb's rows and VerbsProcessed are as they were, and no
// transaction stays open, whether it took effect or not.
TEST_F(ServerDatabaseVerbFaultsTest, TrialOfAMoveSaysWhetherItCanFollowAndChangesNothing) {
  ASSERT_TRUE(store_.AddPendingVerb("text", "v", "ds").Ok());
  ASSERT_TRUE(store_.AddFailedVerb("v", "ds").Ok());
  ServerDatabase::PendingVerbRows listed;
  ASSERT_TRUE(store_.GetPendingVerbRows(listed, "ds").Ok());
  ASSERT_EQ(1u, listed.size());
  ServerDatabase::PendingVerb offered;
  bool found = false;
  ASSERT_TRUE(store_.GetPendingVerbText(listed[0], "ds", offered, found).Ok());
  ASSERT_TRUE(found);
  // Tried as the move of every row of the verb, or of the row offered.
  const auto trialMove = [&] {
    std::vector<StoreOutcome> outcomes;
    const ServerDatabase::PendingVerb* const verbs[] = {nullptr, &offered};
    for (const ServerDatabase::PendingVerb* verb : verbs) {
      outcomes.push_back(
          VerbBatch::Trial(store_, [&] { return store_.MoveVerbToProcessed("v", "ds", verb); }));
    }
    EXPECT_EQ(outcomes[0].Describe(), outcomes[1].Describe());
    return outcomes[1];
  };
  const auto trialCount = [&] {
    return VerbBatch::Trial(store_, [&] {
      return store_.IncrementReplayAttempts("v", "ds", ServerDatabase::VerbRows::kFailed);
    });
  };
  const auto unchanged = [&] {
    EXPECT_EQ(2, Count("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='v' AND ReplayAttempts=0"));
    EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsProcessed"));
    EXPECT_TRUE(StoreLeftNoTransaction());
  };
  EXPECT_TRUE(trialMove().Ok());
  EXPECT_TRUE(trialCount().Ok());
  unchanged();

  HoldReadLock();
  EXPECT_TRUE(trialMove().Ok()) << "readers do not keep a move from being tried";
  ASSERT_EQ(0, other_.ExecuteStatement("COMMIT;"));
  unchanged();

  ExecSql(home_.DatabasePath(),
          "CREATE TRIGGER keep BEFORE DELETE ON VerbsPending"
          " BEGIN SELECT RAISE(ABORT, 'deletes refused'); END;"
          "CREATE TRIGGER hold BEFORE UPDATE ON VerbsPending"
          " BEGIN SELECT RAISE(ROLLBACK, 'counts refused'); END;");
  EXPECT_EQ("SQLITE_CONSTRAINT[19]: deletes refused", trialMove().Describe());
  EXPECT_EQ("SQLITE_CONSTRAINT[19]: counts refused", trialCount().Describe());
  unchanged();
  ExecSql(home_.DatabasePath(), "DROP TRIGGER keep; DROP TRIGGER hold;");

  ASSERT_EQ(0, other_.ExecuteStatement("BEGIN IMMEDIATE;"));
  EXPECT_EQ(5, trialMove().Code()) << "another program writing: the move could not follow";
  ASSERT_EQ(0, other_.ExecuteStatement("ROLLBACK;"));
  unchanged();

  EXPECT_TRUE(store_.MoveVerbToProcessed("v", "ds").Ok());
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ("1|v|ds",
            TestSupport::QueryText(home_.DatabasePath(),
                                   "SELECT id||'|'||VerbId||'|'||DatasetId FROM VerbsProcessed"));
}

// A ROLLBACK that fails leaves a transaction open on the connection; the single writes made next
// (a refusal's count, the client id, a delete) do not join it and pass for done: it is ended first,
// and while it cannot be, they fail and write nothing.
TEST_F(ServerDatabaseVerbFaultsTest, SingleWritesEndATransactionLeftOpenFirst) {
  const std::unique_ptr<ServerDatabase> store = StoreWithRefusableEnds(clock_);
  TestSupport::InsertDataset(home_.DatabasePath(), TestSupport::DatasetFixture("/p", "ds"));
  ASSERT_TRUE(store->AddPendingVerb("text", "v", "ds").Ok());
  ASSERT_TRUE(store->AddPendingVerb("text", "w", "ds").Ok());
  RefusedTransactionEnds::refuse = true;
  // A trial whose ROLLBACK fails holds the store: it fails, so that no call out follows it.
  EXPECT_EQ(
      "SQLITE_AUTH[23]: the transaction could not be rolled back, SQLITE_AUTH[23]: not authorized",
      VerbBatch::Trial(*store, [&] { return store->MoveVerbToProcessed("v", "ds"); }).Describe());
  ASSERT_FALSE(StoreLeftNoTransaction()) << "the trial's ROLLBACK failed";
  EXPECT_FALSE(store->IncrementReplayAttempts("v", "ds", ServerDatabase::VerbRows::kPending).Ok());
  EXPECT_FALSE(store->DeletePendingVerb("w", "ds").Ok());
  store->SetCloudClientId("lost", "/p");
  RefusedTransactionEnds::refuse = false;

  store->SetCloudClientId("client", "/p");
  EXPECT_TRUE(StoreLeftNoTransaction()) << "the write stood on its own, committed";
  EXPECT_EQ("client",
            TestSupport::QueryText(home_.DatabasePath(), "SELECT CloudClientId FROM Datasets"));
  EXPECT_EQ(2, Count("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=0"));
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsProcessed"));
  RefusedTransactionEnds::refuse = true;
  EXPECT_FALSE(
      VerbBatch::Trial(*store, [&] { return store->MoveVerbToProcessed("v", "ds"); }).Ok());
  RefusedTransactionEnds::refuse = false;
  EXPECT_TRUE(store->IncrementReplayAttempts("v", "ds", ServerDatabase::VerbRows::kPending).Ok());
  EXPECT_TRUE(StoreLeftNoTransaction());
  EXPECT_EQ(1, Count("SELECT ReplayAttempts FROM VerbsPending WHERE VerbId='v'"));
  EXPECT_EQ("client",
            TestSupport::QueryText(home_.DatabasePath(), "SELECT CloudClientId FROM Datasets"));
}

// The same for the verb inserts, the sync state and the probe of the store, made outside a batch
// (a verb refused by a page's batch is recorded as failed on its own): each stands on its own,
// committed, never joined to a transaction left open and lost when that is ended.
TEST_F(ServerDatabaseVerbFaultsTest, InsertsAndSyncStateEndATransactionLeftOpenFirst) {
  const std::unique_ptr<ServerDatabase> store = StoreWithRefusableEnds(clock_);
  TestSupport::InsertDataset(home_.DatabasePath(), TestSupport::DatasetFixture("/p", "ds"));
  ASSERT_TRUE(store->AddPendingVerb("text", "v", "ds").Ok());
  struct Write {
    const char* name;
    std::function<StoreOutcome()> write;
    const char* check;  // 1 on another connection once the write is committed (the probe: undone)
  };
  const std::vector<Write> writes = {
      {"pending", [&] { return store->AddPendingVerb("p", "p", "ds"); },
       "SELECT COUNT(*) FROM VerbsPending WHERE VerbId='p' AND VerbError=0"},
      {"failed", [&] { return store->AddFailedVerb("f", "ds"); },
       "SELECT COUNT(*) FROM VerbsPending WHERE VerbId='f' AND VerbError=114"},
      {"sync state", [&] { return store->SetSyncState("state", "/p", UtilsLib::ResourceKindVerb); },
       "SELECT COUNT(*) FROM Datasets WHERE CAST(VerbsSyncState AS TEXT)='state'"},
      {"probe", [&] { return store->TakesPlainVerb(true, "ds"); },
       "SELECT COUNT(*)=3 FROM VerbsPending"},
  };
  for (const Write& each : writes) {
    RefusedTransactionEnds::refuse = true;
    EXPECT_FALSE(
        VerbBatch::Trial(*store, [&] { return store->MoveVerbToProcessed("v", "ds"); }).Ok());
    RefusedTransactionEnds::refuse = false;
    ASSERT_FALSE(StoreLeftNoTransaction()) << each.name << ": the trial's ROLLBACK failed";
    EXPECT_TRUE(each.write().Ok()) << each.name;
    EXPECT_TRUE(StoreLeftNoTransaction()) << each.name;
    EXPECT_EQ(1, Count(each.check)) << each.name;
  }
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='v' AND ReplayAttempts=0"));
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsProcessed"));
}

// The probe of the store is an insert made and undone to a savepoint: outside a batch in a
// transaction of its own, inside one keeping the batch's writes. It answers with the insert's
// outcome, unless it could not be undone: then with a failure that never refuses the values. Either
// way it leaves no row, not even one that the store's own connection would list while the
// transaction its failed ROLLBACK left open lasts, and the store's next batch and single write
// stand as usual.
TEST_F(ServerDatabaseVerbFaultsTest, ProbeOfTheStoreLeavesNothingAndKeepsABatchsWrites) {
  const std::unique_ptr<ServerDatabase> store = StoreWithRefusableEnds(clock_);
  struct Case {
    const char* name;
    const char* raise;  // the trigger's RAISE on the probe's insert; nullptr for none
    bool inBatch;
    bool refuseEnds;  // ROLLBACK and COMMIT refused while the probe runs
    int code;         // 0: taken
    bool refusesTheValues;
    bool pending = true;      // the probe of a waiting verb, else of a failed one
    bool refuseUndo = false;  // ROLLBACK TO refused too
  };
  const Case cases[] = {
      {"taken", nullptr, false, false, 0, false},
      {"taken inside a batch", nullptr, true, false, 0, false},
      {"refused", "RAISE(ABORT, 'no')", false, false, SQLITE_CONSTRAINT, true},
      {"refused inside a batch", "RAISE(ABORT, 'no')", true, false, SQLITE_CONSTRAINT, true},
      {"transaction ended by the insert", "RAISE(ROLLBACK, 'no')", false, false, 1000, false},
      {"refused and not undone", "RAISE(ABORT, 'no')", false, true, 1000, false},
      {"taken and not undone", nullptr, false, true, 1000, false},
      {"taken as failed and not undone", nullptr, false, true, 1000, false, false},
      {"taken, not undone to its savepoint either", nullptr, false, true, 1000, false, true, true},
  };
  const char* const plain = "VerbId='00000000000000000000000000000000'";
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    ExecSql(home_.DatabasePath(), "DELETE FROM VerbsPending;");
    if (each.raise != nullptr) {
      ExecSql(home_.DatabasePath(),
              std::string("CREATE TRIGGER probe BEFORE INSERT ON VerbsPending WHEN NEW.") + plain +
                  " BEGIN SELECT " + each.raise + "; END;");
    }
    std::optional<VerbBatch> batch;
    if (each.inBatch) {
      batch.emplace(*store);
      ASSERT_TRUE(batch->Opened().Ok());
      ASSERT_TRUE(store->AddPendingVerb("text", "kept", "ds").Ok());
    }
    RefusedTransactionEnds::refuse = each.refuseEnds;
    RefusedTransactionEnds::refuseSavepointUndo = each.refuseUndo;
    const StoreOutcome probed = store->TakesPlainVerb(each.pending, "ds");
    RefusedTransactionEnds::refuse = false;
    RefusedTransactionEnds::refuseSavepointUndo = false;
    if (batch) {
      EXPECT_TRUE(batch->Commit().Ok());
    }
    // Listed through the store before its next write, as a replay after the failed step would.
    ServerDatabase::PendingVerbRows waiting;
    ServerDatabase::FailedVerbMap failed;
    EXPECT_TRUE(store->GetPendingVerbRows(waiting, "ds").Ok());
    EXPECT_TRUE(store->GetFailedPendingVerbs(failed, "ds").Ok());
    EXPECT_EQ(each.inBatch ? 1u : 0u, waiting.size());
    EXPECT_EQ(0u, failed.size());
    EXPECT_EQ(each.code, probed.Code()) << probed.Describe();
    EXPECT_EQ(each.refusesTheValues, probed.RefusesTheValues()) << probed.Describe();
    if (each.refuseEnds) {
      EXPECT_EQ(0u,
                probed.Describe().find("CPPSQLITE_ERROR[1000]: a probe of the store could not be "
                                       "undone, SQLITE_AUTH[23]: "))
          << probed.Describe();
    }
    EXPECT_TRUE(store->AddFailedVerb("after", "ds").Ok());
    EXPECT_TRUE(StoreLeftNoTransaction());
    EXPECT_EQ(0, Count(std::string("SELECT COUNT(*) FROM VerbsPending WHERE ") + plain));
    EXPECT_EQ(each.inBatch ? 1 : 0, Count("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='kept'"));
    EXPECT_EQ(1, Count("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='after'"));
    if (each.raise != nullptr) ExecSql(home_.DatabasePath(), "DROP TRIGGER probe;");
  }
}

// What a transaction left open by a ROLLBACK that failed holds was reported as not done, and goes
// when it is ended: no read of the store shows it (a replay would offer a verb of a page never
// stored, or the probe's placeholder, or pass over a verb whose move was only tried; a download
// would go on from a sync state never stored). A read ends that transaction first, and fails while
// it cannot.
TEST_F(ServerDatabaseVerbFaultsTest, NoReadSeesWhatATransactionLeftOpenHolds) {
  const std::unique_ptr<ServerDatabase> store = StoreWithRefusableEnds(clock_);
  TestSupport::InsertDataset(home_.DatabasePath(), TestSupport::DatasetFixture("/p", "ds"));
  ASSERT_TRUE(store->AddPendingVerb("text", "v", "ds").Ok());
  ASSERT_TRUE(store->SetSyncState("kept", "/p", UtilsLib::ResourceKindVerb).Ok());
  struct Case {
    const char* name;
    std::function<StoreOutcome()> fail;  // run with ROLLBACK, COMMIT and ROLLBACK TO refused
  };
  const std::vector<Case> cases = {
      {"a page's batch neither committed nor rolled back",
       [&] {
         VerbBatch batch(*store);
         EXPECT_TRUE(store->AddPendingVerb("text", "w", "ds").Ok());
         EXPECT_TRUE(store->AddFailedVerb("f", "ds").Ok());
         EXPECT_TRUE(store->SetSyncState("lost", "/p", UtilsLib::ResourceKindVerb).Ok());
         return batch.Commit();
       }},
      {"a probe undone neither to its savepoint nor by its rollback",
       [&] { return store->TakesPlainVerb(true, "ds"); }},
      {"a page's batch whose probe was not undone",
       [&] {
         VerbBatch batch(*store);
         EXPECT_FALSE(store->TakesPlainVerb(false, "ds").Ok());
         return batch.RollBack();
       }},
      {"a trial of a move not rolled back",
       [&] {
         return VerbBatch::Trial(*store, [&] { return store->MoveVerbToProcessed("v", "ds"); });
       }},
  };
  // Each read of the store, as "what it lists" or a failure.
  const auto reads = [&] {
    std::string seen;
    ServerDatabase::PendingVerbRows rows;
    StoreOutcome read = store->GetPendingVerbRows(rows, "ds");
    if (!read) return "rows: " + read.Describe();
    for (const auto& row : rows) {
      ServerDatabase::PendingVerb verb;
      bool found = false;
      read = store->GetPendingVerbText(row, "ds", verb, found);
      if (!read) return "text: " + read.Describe();
      seen += row.verbId + (found ? "=" + verb.text : " gone") + ";";
    }
    ServerDatabase::PendingVerbMap texts;
    store->GetPendingVerbs(texts, "ds");
    seen += std::to_string(texts.size()) + " texts;";
    ServerDatabase::FailedVerbMap failed;
    read = store->GetFailedPendingVerbs(failed, "ds");
    if (!read) return "failed: " + read.Describe();
    seen += std::to_string(failed.size()) + " failed;";
    std::string state;
    read = store->ReadSyncState("/p", UtilsLib::ResourceKindVerb, state);
    if (!read) return "state: " + read.Describe();
    return seen + "state " + state;
  };
  const std::string committed = "v=text;1 texts;0 failed;state kept";
  ASSERT_EQ(committed, reads());
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    RefusedTransactionEnds::refuse = true;
    RefusedTransactionEnds::refuseSavepointUndo = true;
    EXPECT_FALSE(each.fail().Ok());
    ASSERT_FALSE(StoreLeftNoTransaction()) << "the ROLLBACK failed";
    const std::string whileOpen = reads();
    EXPECT_EQ(0u, whileOpen.find("rows: SQLITE_AUTH[23]: a transaction left open on the "
                                 "connection could not be ended"))
        << whileOpen;
    RefusedTransactionEnds::refuse = false;
    RefusedTransactionEnds::refuseSavepointUndo = false;
    EXPECT_EQ(committed, reads());
    EXPECT_TRUE(StoreLeftNoTransaction());
  }
}

// A batch whose transaction the database rolled back holds no transaction: a probe made in it takes
// the write lock as it begins, waiting for another program's write like any write, and does not
// read first (a transaction that has read cannot wait for that write to commit).
TEST_F(ServerDatabaseVerbFaultsTest, ProbeInABatchTheDatabaseRolledBackWaitsForAnotherWrite) {
  ExecSql(home_.DatabasePath(),
          "CREATE TRIGGER lose BEFORE INSERT ON VerbsPending WHEN NEW.VerbId='lost'"
          " BEGIN SELECT RAISE(ROLLBACK, 'lost'); END;");
  VerbBatch batch(store_);
  ASSERT_TRUE(batch.Opened().Ok());
  ASSERT_FALSE(store_.AddPendingVerb("text", "lost", "ds").Ok());
  ASSERT_TRUE(StoreLeftNoTransaction()) << "the database ended the batch's transaction";
  ASSERT_EQ(0, other_.ExecuteStatement(
                   "BEGIN IMMEDIATE; INSERT INTO VerbsProcessed(id, VerbId, DatasetId) "
                   "VALUES(1,'other','ds');"));
  int committed = -1;
  clock_->onPause = [&](int) {
    if (committed != 0) committed = other_.ExecuteStatement("COMMIT;");
  };
  const StoreOutcome probed = store_.TakesPlainVerb(true, "ds");
  if (committed != 0) {
    ASSERT_EQ(0, other_.ExecuteStatement("ROLLBACK;"));
  }
  EXPECT_EQ("SQLITE_OK[0]: ", probed.Describe());
  EXPECT_EQ(0, committed) << "the other program's write could not commit";
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='other'"));
  EXPECT_TRUE(StoreLeftNoTransaction());
}

// The store's own connection, reached for faults that only it can meet (a full disk, a read-only
// connection). Installed on the first connection opened while the object lives (the store's, made
// next).
class StoreConnectionFaults {
 public:
  StoreConnectionFaults() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Install)); }
  ~StoreConnectionFaults() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Install));
    connection_ = nullptr;
  }
  StoreConnectionFaults(const StoreConnectionFaults&) = delete;
  StoreConnectionFaults& operator=(const StoreConnectionFaults&) = delete;

  void Exec(const std::string& sql) {
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, nullptr))
        << sql << ": " << sqlite3_errmsg(connection_);
  }
  // The file may not grow: a write that needs another page meets a full disk.
  void FillDisk() {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_prepare_v2(connection_, "PRAGMA page_count;", -1, &statement, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(statement));
    const int64_t pages = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    Exec("PRAGMA max_page_count=" + std::to_string(pages) + ";");
  }
  void FreeDisk() { Exec("PRAGMA max_page_count=1073741823;"); }

 private:
  static int Install(sqlite3* db, const char**, const void*) {
    if (connection_ != nullptr) return SQLITE_OK;
    connection_ = db;
    return SQLITE_OK;
  }

  static sqlite3* connection_;
};
sqlite3* StoreConnectionFaults::connection_ = nullptr;

// Where a probe of the store is made: outside a batch, inside one, or inside one whose transaction
// the database rolled back (its store holds no transaction).
enum class ProbeState { kNoBatch, kBatch, kBatchLost };

const char* NameOf(ProbeState state) {
  return state == ProbeState::kNoBatch ? "outside a batch"
         : state == ProbeState::kBatch ? "inside a batch"
                                       : "inside a batch the database rolled back";
}

// Opens a batch in `batch` and writes its verb "kept"; for kBatchLost the database then rolls the
// batch back (a trigger's RAISE(ROLLBACK) on the verb "lost", dropped again).
void EnterProbeState(ProbeState state, ServerDatabase& store, const std::string& databasePath,
                     std::optional<VerbBatch>& batch) {
  if (state == ProbeState::kNoBatch) return;
  if (state == ProbeState::kBatchLost) {
    ExecSql(databasePath,
            "CREATE TRIGGER lose BEFORE INSERT ON VerbsPending WHEN NEW.VerbId='lost'"
            " BEGIN SELECT RAISE(ROLLBACK, 'lost'); END;");
  }
  batch.emplace(store);
  ASSERT_TRUE(batch->Opened().Ok());
  ASSERT_TRUE(store.AddPendingVerb("text", "kept", "ds").Ok());
  if (state == ProbeState::kBatch) return;
  ASSERT_EQ(1000, store.AddPendingVerb("text", "lost", "ds").Code());
  ExecSql(databasePath, "DROP TRIGGER lose;");
}

// Inside a batch, the probe's own insert may end the transaction (a trigger's RAISE(ROLLBACK), as a
// full disk or an interrupted write may): the probe then cannot be undone to its savepoint and
// fails without refusing the values, leaving no row and no transaction; the batch has lost its
// writes and cannot commit.
TEST_F(ServerDatabaseVerbFaultsTest, ProbeWhoseInsertEndsABatchsTransactionFailsAndLeavesNothing) {
  ExecSql(home_.DatabasePath(),
          "CREATE TRIGGER probe BEFORE INSERT ON VerbsPending WHEN "
          "NEW.VerbId='00000000000000000000000000000000' BEGIN SELECT RAISE(ROLLBACK, 'no'); END;");
  for (const ProbeState state : {ProbeState::kBatch, ProbeState::kBatchLost}) {
    SCOPED_TRACE(NameOf(state));
    ExecSql(home_.DatabasePath(), "DELETE FROM VerbsPending;");
    std::optional<VerbBatch> batch;
    EnterProbeState(state, store_, home_.DatabasePath(), batch);
    const StoreOutcome probed = store_.TakesPlainVerb(true, "ds");
    EXPECT_FALSE(batch->Commit().Ok()) << "the batch's transaction is gone";
    batch.reset();
    EXPECT_EQ(
        "CPPSQLITE_ERROR[1000]: a probe of the store could not be undone, SQLITE_ERROR[1]: no such "
        "savepoint: verb_probe",
        probed.Describe());
    EXPECT_FALSE(probed.RefusesTheValues());
    EXPECT_TRUE(StoreLeftNoTransaction());
    EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsPending"));
    EXPECT_TRUE(store_.AddFailedVerb("after", "ds").Ok());
    EXPECT_EQ(1, Count("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='after'"));
  }
}

// A failure of the store met by the probe (another program's write lock held beyond the wait, the
// table gone, a view in its place, a full disk, the connection read-only) is reported as it is,
// after the same wait as any write and only for the lock, outside a batch, inside one and inside
// one the database rolled back. Nothing is left behind, an open batch keeps its writes, and the
// next batch and its probe stand as usual.
TEST_F(ServerDatabaseVerbFaultsTest, ProbeReportsAFailureOfTheStoreAndWaitsOnlyForAnotherWrite) {
  StoreConnectionFaults faults;
  ServerDatabase store(false, ServerDatabase::Timing{kShortBusyTimeoutMs, clock_});
  const std::string& path = home_.DatabasePath();
  // The probe's insert, and only it, spills a large value into a table of its own: on a full disk
  // that needs pages the file cannot have.
  ExecSql(path,
          "CREATE TABLE Spill(value BLOB);"
          "CREATE TRIGGER spill BEFORE INSERT ON VerbsPending WHEN "
          "NEW.VerbId='00000000000000000000000000000000' BEGIN "
          "INSERT INTO Spill VALUES(zeroblob(200000)); END;");
  struct Failure {
    const char* name;
    std::function<void()> set;
    std::function<void()> clear;
    const char* described;
    int pauses;
    bool inABatch;  // also met inside an open batch (which keeps another program out)
  };
  const Failure failures[] = {
      {"another program writing",
       [&] { ASSERT_EQ(0, other_.ExecuteStatement("BEGIN IMMEDIATE;")); },
       [&] { ASSERT_EQ(0, other_.ExecuteStatement("ROLLBACK;")); },
       "SQLITE_BUSY[5]: database is locked", kBusyAttemptLimit - 1, false},
      {"table gone", [&] { ExecSql(path, "ALTER TABLE VerbsPending RENAME TO Gone;"); },
       [&] { ExecSql(path, "ALTER TABLE Gone RENAME TO VerbsPending;"); },
       "SQLITE_ERROR[1]: no such table: VerbsPending", 0, false},
      {"a view in its place",
       [&] {
         ExecSql(path,
                 "ALTER TABLE VerbsPending RENAME TO Gone;"
                 "CREATE VIEW VerbsPending AS SELECT * FROM Gone;");
       },
       [&] { ExecSql(path, "DROP VIEW VerbsPending; ALTER TABLE Gone RENAME TO VerbsPending;"); },
       "SQLITE_ERROR[1]: cannot modify VerbsPending because it is a view", 0, false},
      {"full disk", [&] { faults.FillDisk(); }, [&] { faults.FreeDisk(); },
       "SQLITE_FULL[13]: database or disk is full", 0, true},
      {"read-only", [&] { faults.Exec("PRAGMA query_only=1;"); },
       [&] { faults.Exec("PRAGMA query_only=0;"); },
       "SQLITE_READONLY[8]: attempt to write a readonly database", 0, true},
  };
  for (const ProbeState state :
       {ProbeState::kNoBatch, ProbeState::kBatch, ProbeState::kBatchLost}) {
    for (const Failure& failure : failures) {
      if (state == ProbeState::kBatch && !failure.inABatch) continue;
      SCOPED_TRACE(std::string(NameOf(state)) + ", " + failure.name);
      ExecSql(path, "DELETE FROM VerbsPending;");
      std::optional<VerbBatch> batch;
      EnterProbeState(state, store, path, batch);
      failure.set();
      clock_->pauses = 0;
      const StoreOutcome probed = store.TakesPlainVerb(false, "ds");
      const int pauses = clock_->pauses;
      failure.clear();
      if (state == ProbeState::kBatch) {
        EXPECT_TRUE(batch->Commit().Ok());
      }
      batch.reset();
      EXPECT_EQ(failure.described, probed.Describe());
      EXPECT_FALSE(probed.RefusesTheValues());
      EXPECT_EQ(failure.pauses, pauses);
      EXPECT_TRUE(StoreLeftNoTransaction());
      EXPECT_EQ(state == ProbeState::kBatch ? 1 : 0, Count("SELECT COUNT(*) FROM VerbsPending"));
      EXPECT_EQ(state == ProbeState::kBatch ? 1 : 0,
                Count("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='kept'"));
      EXPECT_EQ(0, Count("SELECT COUNT(*) FROM Spill"));

      ExecSql(path, "DELETE FROM VerbsPending;");
      VerbBatch next(store);
      ASSERT_TRUE(next.Opened().Ok());
      ASSERT_TRUE(store.AddPendingVerb("text", "kept", "ds").Ok());
      EXPECT_TRUE(store.TakesPlainVerb(false, "ds").Ok());
      EXPECT_TRUE(next.Commit().Ok());
      EXPECT_EQ("kept",
                TestSupport::QueryText(path, "SELECT group_concat(VerbId) FROM VerbsPending"));
      EXPECT_EQ(0, Count("SELECT COUNT(*) FROM Spill"));
    }
  }
}

// ---- verb batches ----

TEST_F(ServerDatabaseVerbFaultsTest, CommittedBatchKeepsEveryWrite) {
  TestSupport::InsertDataset(home_.DatabasePath(), TestSupport::DatasetFixture("/p", "ds"));
  {
    VerbBatch batch(store_);
    ASSERT_TRUE(batch.Opened().Ok());
    EXPECT_TRUE(store_.AddPendingVerb("a", "v1", "ds").Ok());
    EXPECT_TRUE(store_.AddFailedVerb("v2", "ds").Ok());
    EXPECT_TRUE(store_.SetSyncState("s1", "/p", "/$verb").Ok());
    EXPECT_TRUE(batch.Commit().Ok());
    EXPECT_FALSE(batch.Commit().Ok()) << "a batch commits once";
  }
  EXPECT_EQ(2, Count("SELECT COUNT(*) FROM VerbsPending WHERE id IN (1, 2)"));
  EXPECT_EQ("s1", store_.GetSyncState("/p", "/$verb"));
  EXPECT_TRUE(StoreLeftNoTransaction());
}

TEST_F(ServerDatabaseVerbFaultsTest, BatchLeftWithoutCommitStoresNothing) {
  TestSupport::InsertDataset(home_.DatabasePath(), TestSupport::DatasetFixture("/p", "ds"));
  ExecSql(home_.DatabasePath(),
          "CREATE TRIGGER refuse BEFORE INSERT ON VerbsPending"
          " WHEN NEW.VerbId='refused' BEGIN SELECT RAISE(ABORT, 'no'); END;");
  {
    VerbBatch batch(store_);
    ASSERT_TRUE(batch.Opened().Ok());
    EXPECT_TRUE(store_.AddPendingVerb("a", "v1", "ds").Ok());
    EXPECT_TRUE(store_.SetSyncState("s1", "/p", "/$verb").Ok());
    EXPECT_FALSE(store_.AddPendingVerb("b", "refused", "ds").Ok());
  }
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ("", store_.GetSyncState("/p", "/$verb"));
  EXPECT_TRUE(StoreLeftNoTransaction());
  EXPECT_TRUE(store_.AddPendingVerb("a", "v1", "ds").Ok());
  EXPECT_EQ(1, Count("SELECT id FROM VerbsPending"));
}

TEST_F(ServerDatabaseVerbFaultsTest, BatchThatCannotCommitStoresNothing) {
  HoldReadLock();
  StoreOutcome committed;
  {
    VerbBatch batch(store_);
    ASSERT_TRUE(batch.Opened().Ok());
    EXPECT_TRUE(store_.AddPendingVerb("a", "v1", "ds").Ok());
    committed = batch.Commit();
  }
  ASSERT_EQ(0, other_.ExecuteStatement("COMMIT;"));
  EXPECT_EQ(5, committed.Code()) << committed.Describe();
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_TRUE(StoreLeftNoTransaction());
}

TEST_F(ServerDatabaseVerbFaultsTest, BatchThatCannotOpenSaysSo) {
  ASSERT_EQ(0, other_.ExecuteStatement("BEGIN IMMEDIATE;"));
  {
    VerbBatch batch(store_);
    EXPECT_EQ(5, batch.Opened().Code());
    EXPECT_EQ(5, batch.Commit().Code());
  }
  ASSERT_EQ(0, other_.ExecuteStatement("ROLLBACK;"));
  EXPECT_TRUE(store_.AddPendingVerb("a", "v1", "ds").Ok());
}

}  // namespace
}  // namespace DatabaseLib
