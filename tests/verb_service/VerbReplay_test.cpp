// Label: threaded
// Replaying stored verbs to the queue parser and recording each outcome, through the verb client
// against the fake cloud service, a real SQLite store file and the test queue parser plugin.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "foundation/ServiceStop.h"
#include "store/SQLiteDB.h"
#include "support/RefusedTransactionEnds.h"
#include "support/RetryClock.h"
#include "support/StatementLog.h"
#include "verb_service/VerbClientFixture.h"

namespace {

using TestSupport::ReadFile;
using TestSupport::ScopedEnv;
using VerbClientTest::kDatasetGuid;

class VerbReplayTest : public VerbClientTest::Fixture {};

// ---- replay ----

std::string PluginPath() {
  const char* bin = std::getenv("OX70SVC_BINARY_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/test_plugins/ox70svc_test_queue_parser.so";
}

TEST_F(VerbReplayTest, ReplayReportsFailuresThenOffersVerbsInVerbIdOrderOnce) {
  Connect();
  database_->AddPendingVerb(R"({"v":"b"})", "B", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"refuse-me"})", "C", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"a"})", "A", kDatasetGuid);
  database_->AddFailedVerb("F", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"z"})", "Z", "another-dataset");
  const std::string pluginLog = home_.File("plugin.log");
  ScopedEnv logEnv("OX70SVC_TEST_PLUGIN_LOG", pluginLog);
  ScopedEnv plugin("OX70SVC_QUEUE_PARSER", PluginPath());

  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_EQ(
      "create\n"
      "failed F 114 " +
          dataPath_ +
          "\n"
          "verb 0 " +
          dataPath_ +
          " {\"v\":\"a\"}\n"
          "verb 0 " +
          dataPath_ +
          " {\"v\":\"b\"}\n"
          "verb 0 " +
          dataPath_ +
          " {\"v\":\"refuse-me\"}\n"
          "destroy\n",
      ReadFile(pluginLog));
  EXPECT_TRUE(log_.Contains("Found 3 verbs to replay"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Failed to process verb C"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() End(false)"));
  EXPECT_EQ(1, Int("SELECT ReplayAttempts FROM VerbsPending WHERE VerbId='C'"));
  EXPECT_EQ(1, Int("SELECT ReplayAttempts FROM VerbsPending WHERE VerbId='F'"));
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsProcessed"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbId IN ('A','B')"));

  // Nothing is offered twice: the next replay has nothing to do and makes no parser.
  EXPECT_TRUE(client_->ReplayVerbs());
  const std::string after = ReadFile(pluginLog);
  EXPECT_EQ(6, std::count(after.begin(), after.end(), '\n'));
  EXPECT_EQ(0, Int("SELECT ReplayAttempts FROM VerbsPending WHERE VerbId='Z'"));
}

// An applied verb that the store cannot move stops the replay; it is never offered again by this
// process: the next replays retry only its move, and the verbs after it wait for the store.
TEST_F(VerbReplayTest, AppliedVerbWhoseMoveFailsIsNeverOfferedAgain) {
  storeTiming_ =
      DatabaseLib::ServerDatabase::Timing{10, std::make_shared<TestSupport::RetryClock>()};
  Connect();
  database_->AddPendingVerb(R"({"v":"a"})", "A", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"b"})", "B", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"c"})", "C", kDatasetGuid);
  // Another connection keeps reading: nothing of ours can commit.
  DatabaseLib::SQLiteDB reader(0);
  ASSERT_EQ(0, reader.EnsureOpen(dbPath_));
  ASSERT_EQ(0, reader.ExecuteStatement("BEGIN; SELECT COUNT(*) FROM VerbsPending;"));

  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Replayed verb A"));
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ReplayVerbs() Verb A was applied but could not be moved to "
                    "VerbsProcessed, SQLITE_BUSY[5]: database is locked"));
  EXPECT_FALSE(log_.Contains("Replayed verb B"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() End(false)"));
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ReplayVerbs() Verb A, applied before, still could not be "
                    "moved to VerbsProcessed, SQLITE_BUSY[5]: database is locked"));
  EXPECT_EQ("{\"v\":\"a\"}\n", Journal("applied-verbs.journal"));
  ASSERT_EQ(0, reader.ExecuteStatement("COMMIT;"));
  EXPECT_EQ(3, Int("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=0"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsProcessed"));

  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_TRUE(log_.Contains(
      "CloudVerbClient::ReplayVerbs() Verb A, applied before, moved to VerbsProcessed"));
  EXPECT_EQ("{\"v\":\"a\"}\n{\"v\":\"b\"}\n{\"v\":\"c\"}\n", Journal("applied-verbs.journal"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(3, Int("SELECT COUNT(DISTINCT VerbId) FROM VerbsProcessed"));
  EXPECT_EQ(3, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

// The store is free while the queue parser works: a parser that writes to the store inside its
// call, as another program with a short busy time-out, is never refused, nor is one that reads
// while a large verb is applied (whose move no longer fits SQLite's page cache).
TEST_F(VerbReplayTest, StoreStaysFreeWhileTheQueueParserWorks) {
  struct Case {
    const char* name;
    size_t verbBytes;
  };
  const Case cases[] = {{"small verbs", 10}, {"a 4 MB verb", 4u << 20}};
  Connect();
  ScopedEnv plugin("OX70SVC_QUEUE_PARSER", PluginPath());
  // Each call reads VerbsPending and adds one SETTINGS row, waiting at most 200 ms for a lock.
  ScopedEnv onCall(
      "OX70SVC_TEST_PLUGIN_ON_CALL",
      "python3 -c \"import sqlite3, sys; db = sqlite3.connect(sys.argv[1], timeout=0.2);"
      " db.execute('SELECT COUNT(*) FROM VerbsPending').fetchall();"
      " db.execute('INSERT INTO SETTINGS(ProxyDomain) VALUES(1)'); db.commit()\" " +
          dbPath_);
  int calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string filler(c.verbBytes, 'x');
    database_->AddFailedVerb(std::string("F") + c.name, kDatasetGuid);
    database_->AddPendingVerb(R"({"v":"a)" + filler + "\"}", std::string("A") + c.name,
                              kDatasetGuid);
    database_->AddPendingVerb(R"({"v":"b"})", std::string("B") + c.name, kDatasetGuid);
    calls += 3;
    EXPECT_TRUE(client_->ReplayVerbs()) << log_.Text().substr(0, 4000);
    EXPECT_EQ(calls, Int("SELECT COUNT(*) FROM SETTINGS")) << "every call of the parser wrote";
    EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=0"));
  }
  EXPECT_EQ(4, Int("SELECT COUNT(*) FROM VerbsProcessed"));
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=1 AND VerbError=114"));
}

// The move is tried before the verb is offered, but the store may refuse it after the parser
// applied the verb (here the parser itself makes the store refuse deletes): the verb is then never
// offered again by this process; only its move is retried, and the verbs after it wait.
TEST_F(VerbReplayTest, AppliedVerbWhoseMoveFailsAfterItsTrialIsNeverOfferedAgain) {
  Connect();
  database_->AddPendingVerb(R"({"v":"a"})", "A", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"b"})", "B", kDatasetGuid);
  const std::string pluginLog = home_.File("plugin.log");
  ScopedEnv logEnv("OX70SVC_TEST_PLUGIN_LOG", pluginLog);
  ScopedEnv plugin("OX70SVC_QUEUE_PARSER", PluginPath());
  {
    ScopedEnv onCall(
        "OX70SVC_TEST_PLUGIN_ON_CALL",
        "python3 -c \"import sqlite3, sys; db = sqlite3.connect(sys.argv[1]);"
        " db.execute('CREATE TRIGGER keep BEFORE DELETE ON VerbsPending BEGIN SELECT"
        " RAISE(ABORT, ' + chr(39) + 'deletes refused' + chr(39) + '); END'); db.commit()\" " +
            dbPath_);
    EXPECT_FALSE(client_->ReplayVerbs());
  }
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ReplayVerbs() Verb A was applied but could not be moved to "
                    "VerbsProcessed, SQLITE_CONSTRAINT[19]: deletes refused"))
      << log_.Text();
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ReplayVerbs() Verb A, applied before, still could not be "
                    "moved to VerbsProcessed, SQLITE_CONSTRAINT[19]: deletes refused"));
  EXPECT_EQ("create\nverb 0 " + dataPath_ + " {\"v\":\"a\"}\ndestroy\n", ReadFile(pluginLog));

  TestSupport::ExecSql(dbPath_, "DROP TRIGGER keep;");
  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_EQ("create\nverb 0 " + dataPath_ +
                " {\"v\":\"a\"}\ndestroy\n"
                "create\nverb 0 " +
                dataPath_ + " {\"v\":\"b\"}\ndestroy\n",
            ReadFile(pluginLog));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(
      "A,B",
      Text("SELECT group_concat(VerbId) FROM (SELECT VerbId FROM VerbsProcessed ORDER BY id)"));
}

// A store that refuses the delete of a move: the verb applied is never applied again; its move is
// retried cycle after cycle, and nothing else is offered (nor downloaded) meanwhile. While a
// failure's count that the store refused waits, each move is tried before its verb is offered: a
// later verb whose move the store refuses waits unapplied over cycles, and each verb is applied
// once when the store takes its move.
TEST_F(VerbReplayTest, VerbWhoseMoveIsRefusedWaitsUnappliedOverCycles) {
  Connect("abc", Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2")}, 5));
  const auto refuseDeletesOf = [&](const std::string& verbId) {
    TestSupport::ExecSql(
        dbPath_,
        "DROP TRIGGER IF EXISTS keep; CREATE TRIGGER keep BEFORE DELETE ON VerbsPending"
        " WHEN OLD.VerbId='" +
            verbId + "' BEGIN SELECT RAISE(ABORT, 'deletes refused'); END;");
  };
  const auto cycles = [&](int count) {
    for (int cycle = 1; cycle <= count; ++cycle) {
      SCOPED_TRACE(cycle);
      EXPECT_FALSE(client_->CheckVerbLockAndDownload());
      PassTheReleaseDelay();
    }
  };
  const auto appliedLines = [&] {
    const std::string applied = Journal("applied-verbs.journal");
    return std::count(applied.begin(), applied.end(), '\n');
  };
  refuseDeletesOf("A1");
  cycles(3);
  EXPECT_EQ(
      1, log_.Count("CloudVerbClient::ReplayVerbs() Verb A1 was applied but could not be moved to "
                    "VerbsProcessed, SQLITE_CONSTRAINT[19]: deletes refused"))
      << log_.Text();
  EXPECT_LE(2,
            log_.Count("CloudVerbClient::ReplayVerbs() Verb A1, applied before, still could not be "
                       "moved to VerbsProcessed, SQLITE_CONSTRAINT[19]: deletes refused"));
  EXPECT_EQ(1, appliedLines());
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsProcessed"));

  database_->AddFailedVerb("F", kDatasetGuid);
  TestSupport::ExecSql(dbPath_,
                       "CREATE TRIGGER hold BEFORE UPDATE ON VerbsPending WHEN OLD.VerbId='F'"
                       " BEGIN SELECT RAISE(ABORT, 'counts refused'); END;");
  refuseDeletesOf("B2");
  cycles(3);
  EXPECT_LE(3, log_.Count("CloudVerbClient::ReplayVerbs() Verb B2 is not offered, its move to "
                          "VerbsProcessed cannot be made, SQLITE_CONSTRAINT[19]: deletes refused"))
      << log_.Text();
  EXPECT_EQ(1, appliedLines());
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='A1'"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='B2' AND ReplayAttempts=0"));

  TestSupport::ExecSql(dbPath_, "DROP TRIGGER keep; DROP TRIGGER hold;");
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ(2, appliedLines());
  EXPECT_EQ("F\t114\n", Journal("failed-verbs.journal"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=0"));
  EXPECT_EQ(
      "A1,B2",
      Text("SELECT group_concat(VerbId) FROM (SELECT VerbId FROM VerbsProcessed ORDER BY id)"));
}

// One refusal of the store does not raise what each verb costs for the rest of the process: once
// the store takes a move (or count) again, the verbs are handed over on the plain path, with no
// trial (a transaction rolled back) before each, and the largest VerbsProcessed id, a scan of a
// table without an index, is not read per verb.
TEST_F(VerbReplayTest, OnceTheStoreTakesAMoveAgainEachVerbCostsWhatItDidBefore) {
  struct Case {
    const char* name;
    const char* refusal;  // a trigger that refuses one outcome of the first replay
    bool lasts;           // the refusal lasts through the second replay
    int trials;           // the trials the second replay makes
  };
  const Case cases[] = {
      // The move is retried first and taken: no trial.
      {"a move refused",
       "CREATE TRIGGER keep BEFORE DELETE ON VerbsPending WHEN OLD.VerbId='A'"
       " BEGIN SELECT RAISE(ABORT, 'deletes refused'); END;",
       false, 0},
      // Reports wait for that count; the verbs are offered, the first after a trial of its move.
      {"a failure's count refused",
       "CREATE TRIGGER keep BEFORE UPDATE ON VerbsPending WHEN OLD.VerbId='F'"
       " BEGIN SELECT RAISE(ABORT, 'counts refused'); END;",
       true, 1},
  };
  constexpr int kVerbs = 30;
  TestSupport::StatementLog statements;
  Connect();
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    TestSupport::ExecSql(dbPath_, "DELETE FROM VerbsPending;");
    database_->AddFailedVerb("F", kDatasetGuid);
    database_->AddPendingVerb(R"({"v":"a"})", "A", kDatasetGuid);
    TestSupport::ExecSql(dbPath_, each.refusal);
    EXPECT_FALSE(client_->ReplayVerbs());
    if (!each.lasts) TestSupport::ExecSql(dbPath_, "DROP TRIGGER keep;");
    for (int n = 0; n < kVerbs; ++n) {
      database_->AddPendingVerb("{\"n\":" + std::to_string(n) + "}", "B" + std::to_string(100 + n),
                                kDatasetGuid);
    }
    statements.Clear();
    EXPECT_EQ(!each.lasts, client_->ReplayVerbs());
    EXPECT_EQ(each.trials, statements.Count("ROLLBACK")) << "trials made";
    EXPECT_GE(2, statements.Count("SELECT MAX(id) FROM VerbsProcessed")) << "not per verb";
    if (each.lasts) TestSupport::ExecSql(dbPath_, "DROP TRIGGER keep;");
    EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbError=0"));
  }
  EXPECT_EQ(2 * (kVerbs + 1), Int("SELECT COUNT(DISTINCT id) FROM VerbsProcessed"));
}

// The store's probe whose insert could be undone neither to its savepoint nor by its trial's
// ROLLBACK leaves a transaction open that holds its placeholder: the replay after it offers and
// records nothing of it, only the verbs the store holds.
TEST_F(VerbReplayTest, AProbeNotUndoneIsNeverOffered) {
  std::optional<TestSupport::RefusedTransactionEnds> seam;
  seam.emplace();
  Connect();
  seam.reset();  // the store's connection keeps the seam
  database_->AddPendingVerb(R"({"v":"a"})", "A", kDatasetGuid);
  TestSupport::RefusedTransactionEnds::refuse = true;
  TestSupport::RefusedTransactionEnds::refuseSavepointUndo = true;
  EXPECT_FALSE(database_->TakesPlainVerb(true, kDatasetGuid).Ok());
  TestSupport::RefusedTransactionEnds::refuse = false;
  TestSupport::RefusedTransactionEnds::refuseSavepointUndo = false;

  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_EQ("A", Text("SELECT group_concat(VerbId) FROM VerbsProcessed"));
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(1, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
}

// A verb waiting both as failed and as pending: the failure is reported and the verb is applied,
// once, as listed.
TEST_F(VerbReplayTest, VerbWaitingAsFailedAndAsPendingIsAppliedOnce) {
  Connect();
  database_->AddPendingVerb(R"({"v":"twice stored"})", "V", kDatasetGuid);
  database_->AddFailedVerb("V", kDatasetGuid);
  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_EQ("V\t114\n", Journal("failed-verbs.journal"));
  EXPECT_EQ("{\"v\":\"twice stored\"}\n", Journal("applied-verbs.journal"));
  EXPECT_FALSE(log_.Contains("no longer waits"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=0"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbError=114 AND ReplayAttempts=1"))
      << "the failure reported stays counted: the move takes the waiting row only";
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='V'"));
}

// A failure report or an applied verb changes only the rows it stands for: not the pending row of
// the same VerbId when the replay ends before that row's turn (here a store that refuses the move
// of the verb before it), not the failed row of its VerbId, and no row of another dataset.
TEST_F(VerbReplayTest, ReportsAndMovesLeaveOtherRowsOfTheirVerbIdWaiting) {
  Connect();
  database_->AddPendingVerb(R"({"v":"a"})", "A", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"v"})", "V", kDatasetGuid);
  database_->AddFailedVerb("V", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"a elsewhere"})", "A", "another-dataset");
  database_->AddPendingVerb(R"({"v":"v elsewhere"})", "V", "another-dataset");
  TestSupport::ExecSql(dbPath_,
                       "CREATE TRIGGER keep BEFORE DELETE ON VerbsPending WHEN OLD.VerbId='A'"
                       " BEGIN SELECT RAISE(ABORT, 'deletes refused'); END;");
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_EQ("V\t114\n", Journal("failed-verbs.journal"));
  EXPECT_EQ("{\"v\":\"a\"}\n", Journal("applied-verbs.journal"));
  EXPECT_EQ(
      1,
      Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='V' AND VerbError=0 AND ReplayAttempts=0"
          " AND DatasetId='" +
          std::string(kDatasetGuid) + "'"));

  TestSupport::ExecSql(dbPath_, "DROP TRIGGER keep;");
  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_EQ("{\"v\":\"a\"}\n{\"v\":\"v\"}\n", Journal("applied-verbs.journal"));
  EXPECT_EQ("V\t114\n", Journal("failed-verbs.journal"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE DatasetId='" +
                   std::string(kDatasetGuid) + "' AND VerbError=0"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsPending WHERE DatasetId='" +
                   std::string(kDatasetGuid) + "' AND VerbError=114 AND ReplayAttempts=1"));
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsPending WHERE DatasetId='another-dataset' AND "
                   "ReplayAttempts=0"));
}

// A failure is never reported twice by one process because its count failed: a store that refuses
// the count (here a trigger) or cannot commit it (another program reading) keeps the verb listed,
// its count is retried, and the report is not repeated cycle after cycle. The failures after it
// wait: reported first after a restart, it would hide a later report left between its call and
// its count. Once the store takes that count, the next failure is reported.
TEST_F(VerbReplayTest, FailureWhoseCountTheStoreRefusesIsReportedOnce) {
  storeTiming_ =
      DatabaseLib::ServerDatabase::Timing{10, std::make_shared<TestSupport::RetryClock>()};
  Connect();
  database_->AddFailedVerb("F", kDatasetGuid);
  database_->AddFailedVerb("G", kDatasetGuid);
  const auto refuseCountsOf = [&](const std::string& verbId) {
    TestSupport::ExecSql(
        dbPath_,
        "DROP TRIGGER IF EXISTS keep; CREATE TRIGGER keep BEFORE UPDATE ON VerbsPending"
        " WHEN OLD.VerbId='" +
            verbId + "' BEGIN SELECT RAISE(ABORT, 'counts refused'); END;");
  };
  refuseCountsOf("F");
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_TRUE(log_.Contains(
      "CloudVerbClient::ReplayVerbs() Failure of verb F was reported but could not be "
      "counted, SQLITE_CONSTRAINT[19]: counts refused"))
      << log_.Text();
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ReplayVerbs() Failure of verb F, reported before, still "
                    "could not be counted, SQLITE_CONSTRAINT[19]: counts refused"));
  EXPECT_EQ("F\t114\n", Journal("failed-verbs.journal"));

  refuseCountsOf("G");
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_EQ(1, log_.Count("CloudVerbClient::ReplayVerbs() Failure of verb G was reported but could "
                          "not be counted, SQLITE_CONSTRAINT[19]: counts refused"));
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ReplayVerbs() Failure of verb G, reported before, still "
                    "could not be counted, SQLITE_CONSTRAINT[19]: counts refused"));
  EXPECT_EQ("F\t114\nG\t114\n", Journal("failed-verbs.journal"));
  TestSupport::ExecSql(dbPath_, "DROP TRIGGER keep;");

  DatabaseLib::SQLiteDB reader(0);
  ASSERT_EQ(0, reader.EnsureOpen(dbPath_));
  ASSERT_EQ(0, reader.ExecuteStatement("BEGIN; SELECT COUNT(*) FROM VerbsPending;"));
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ReplayVerbs() Failure of verb G, reported before, still "
                    "could not be counted, SQLITE_BUSY[5]: database is locked"));
  EXPECT_EQ("F\t114\nG\t114\n", Journal("failed-verbs.journal"));
  ASSERT_EQ(0, reader.ExecuteStatement("COMMIT;"));

  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_EQ("F\t114\nG\t114\n", Journal("failed-verbs.journal"));
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=1"));
}

// A verb the queue parser refused whose count the store refuses is not offered again by this
// process; its count is retried, and the verbs after it wait for it: after a restart the refusal
// would be offered again first, and were it applied then, its entry would hide a later verb left
// between its call and its move.
TEST_F(VerbReplayTest, RefusedVerbWhoseCountTheStoreRefusesIsNotOfferedAgain) {
  Connect();
  database_->AddPendingVerb(R"({"v":"refuse-me"})", "C", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"d"})", "D", kDatasetGuid);
  const std::string pluginLog = home_.File("plugin.log");
  ScopedEnv logEnv("OX70SVC_TEST_PLUGIN_LOG", pluginLog);
  ScopedEnv plugin("OX70SVC_QUEUE_PARSER", PluginPath());
  TestSupport::ExecSql(dbPath_,
                       "CREATE TRIGGER keep BEFORE UPDATE ON VerbsPending WHEN OLD.VerbId='C'"
                       " BEGIN SELECT RAISE(ABORT, 'counts refused'); END;");
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ReplayVerbs() Refusal of verb C could not be counted, "
                    "SQLITE_CONSTRAINT[19]: counts refused"));
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ReplayVerbs() Refusal of verb C, made before, still could "
                    "not be counted, SQLITE_CONSTRAINT[19]: counts refused"));
  EXPECT_EQ(std::string::npos, ReadFile(pluginLog).find("{\"v\":\"d\"}"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsProcessed"));
  TestSupport::ExecSql(dbPath_, "DROP TRIGGER keep;");
  EXPECT_TRUE(client_->ReplayVerbs());
  const std::string calls = ReadFile(pluginLog);
  size_t offers = 0;
  for (size_t at = calls.find("refuse-me"); at != std::string::npos;
       at = calls.find("refuse-me", at + 1)) {
    ++offers;
  }
  EXPECT_EQ(1u, offers) << calls;
  EXPECT_EQ(1, Int("SELECT ReplayAttempts FROM VerbsPending WHERE VerbId='C'"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='D'"));
}

// A VerbId is whatever bytes the cloud sent, a zero byte included: the verb is applied, or its
// failure reported, once, and neither is left waiting for ever.
TEST_F(VerbReplayTest, VerbIdWithAZeroByteIsAppliedOrReportedOnce) {
  Connect();
  database_->AddPendingVerb(R"({"v":"zero"})", std::string("a\0b", 3), kDatasetGuid);
  database_->AddFailedVerb(std::string("f\0g", 3), kDatasetGuid);
  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_EQ("{\"v\":\"zero\"}\n", Journal("applied-verbs.journal"));
  EXPECT_EQ(std::string("f\0g\t114\n", 8), Journal("failed-verbs.journal"));
  EXPECT_FALSE(log_.Contains("no longer waits"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=0"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId=CAST(X'610062' AS TEXT)"));
}

// Each verb is offered with its own text however the table numbers its rows: made WITHOUT ROWID,
// or renumbered by another program's VACUUM after the verbs were listed.
TEST_F(VerbReplayTest, EachVerbKeepsItsOwnTextWhateverTheRowNumbers) {
  struct Case {
    const char* name;
    const char* table;     // replaces VerbsPending first ("" keeps it)
    const char* onCreate;  // another program's SQL once the verbs are listed ("" none)
  };
  const Case cases[] = {
      {"table without rowid",
       "DROP TABLE VerbsPending; CREATE TABLE VerbsPending(id INTEGER PRIMARY KEY, Verb BLOB,"
       " DatasetId TEXT, ReplayAttempts INTEGER, VerbId TEXT, ReceivedTime TEXT, Source TEXT,"
       " VerbError INTEGER) WITHOUT ROWID;",
       ""},
      {"vacuum during the replay", "", "DELETE FROM VerbsPending WHERE VerbId='X'; VACUUM;"},
  };
  Connect();
  const std::string pluginLog = home_.File("plugin.log");
  ScopedEnv logEnv("OX70SVC_TEST_PLUGIN_LOG", pluginLog);
  ScopedEnv plugin("OX70SVC_QUEUE_PARSER", PluginPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::ExecSql(dbPath_, std::string("DELETE FROM VerbsPending;") + c.table);
    database_->AddPendingVerb(R"({"v":"x"})", "X", "another-dataset");
    database_->AddPendingVerb(R"({"v":"a"})", "A", kDatasetGuid);
    database_->AddPendingVerb(R"({"v":"b"})", "B", kDatasetGuid);
    std::optional<ScopedEnv> onCreate;
    if (*c.onCreate != '\0') {
      onCreate.emplace("OX70SVC_TEST_PLUGIN_ON_CREATE",
                       "python3 -c \"import sqlite3, sys; db = sqlite3.connect(sys.argv[1]);"
                       " db.executescript(sys.argv[2])\" " +
                           dbPath_ + " \"" + c.onCreate + "\"");
    }
    std::filesystem::remove(pluginLog);
    EXPECT_TRUE(client_->ReplayVerbs());
    EXPECT_EQ(
        "create\n"
        "verb 0 " +
            dataPath_ +
            " {\"v\":\"a\"}\n"
            "verb 0 " +
            dataPath_ +
            " {\"v\":\"b\"}\n"
            "destroy\n",
        ReadFile(pluginLog));
    EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE DatasetId='" +
                     std::string(kDatasetGuid) + "'"));
    EXPECT_EQ(
        "A,B",
        Text("SELECT group_concat(VerbId) FROM (SELECT VerbId FROM VerbsProcessed ORDER BY id)"));
    TestSupport::ExecSql(dbPath_, "DELETE FROM VerbsProcessed;");
  }
}

// Verbs of one identifier with other content, waiting together (in one page, or in two pages of
// one pass), are each applied once, in the order they arrived: the move of the first takes its own
// row only.
TEST_F(VerbReplayTest, VerbsOfOneIdentifierWithOtherContentAreEachAppliedInArrivalOrder) {
  Connect("abc", Feed({Verb(R"({"n":"a1"})", "A1"), Verb(R"({"n":"a2"})", "A1"),
                       Verb(R"({"n":"c1"})", "C1"), Verb(R"({"n":"b"})", "B1"),
                       Verb(R"({"n":"c2"})", "C1")},
                      2));
  EXPECT_TRUE(client_->CheckVerbLockAndDownload()) << log_.Text();
  EXPECT_EQ(3, RequestsTo("verbs/$service/get").size() - 1) << "three pages in one pass";
  const std::string applied = Journal("applied-verbs.journal");
  std::vector<size_t> at;
  for (const char* n : {"a1", "a2", "b", "c1", "c2"}) {
    at.push_back(applied.find(std::string("\"n\":\"") + n + "\""));
    EXPECT_NE(std::string::npos, at.back()) << n << " not applied\n" << applied;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << applied;
  EXPECT_EQ(5, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(
      "A1,A1,B1,C1,C1",
      Text("SELECT group_concat(VerbId) FROM (SELECT VerbId FROM VerbsProcessed ORDER BY id)"));
}

// The same verb stored twice (byte for byte) is applied once, and both of its rows leave.
TEST_F(VerbReplayTest, VerbStoredTwiceIsAppliedOnce) {
  Connect();
  database_->AddPendingVerb(R"({"v":"twice"})", "A", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"twice"})", "A", kDatasetGuid);
  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_EQ("{\"v\":\"twice\"}\n", Journal("applied-verbs.journal"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

// A refused verb stored twice, with a verb of its VerbId with other content between the copies, is
// offered once: its count records both copies as failed, and the other verb is applied.
TEST_F(VerbReplayTest, RefusedVerbStoredTwiceIsOfferedOnce) {
  Connect();
  database_->AddPendingVerb(R"({"v":"refuse-me"})", "C", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"c2"})", "C", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"refuse-me"})", "C", kDatasetGuid);
  const std::string pluginLog = home_.File("plugin.log");
  ScopedEnv logEnv("OX70SVC_TEST_PLUGIN_LOG", pluginLog);
  ScopedEnv plugin("OX70SVC_QUEUE_PARSER", PluginPath());
  EXPECT_FALSE(client_->ReplayVerbs()) << "a refusal";
  EXPECT_TRUE(client_->ReplayVerbs());
  const std::string calls = ReadFile(pluginLog);
  EXPECT_EQ(
      "create\n"
      "verb 0 " +
          dataPath_ +
          " {\"v\":\"refuse-me\"}\n"
          "verb 0 " +
          dataPath_ +
          " {\"v\":\"c2\"}\n"
          "destroy\n",
      calls);
  EXPECT_EQ("1,3",
            Text("SELECT group_concat(id) FROM (SELECT id FROM VerbsPending WHERE ReplayAttempts=1"
                 " ORDER BY id)"));
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

// Another program's short writes (its write lock held about 20 ms every half second) do not stop
// a replay: each move waits for the lock like any single write.
TEST_F(VerbReplayTest, AnotherProgramsShortWritesDoNotStopAReplay) {
  Connect();
  for (int i = 0; i < 300; ++i) {
    database_->AddPendingVerb("{\"n\":" + std::to_string(i) + "}", "V" + std::to_string(1000 + i),
                              kDatasetGuid);
  }
  std::atomic<bool> done{false};
  std::atomic<bool> holding{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    DatabaseLib::SQLiteDB other(10000);
    if (other.EnsureOpen(dbPath_) != 0) return;
    while (!done) {
      if (other.ExecuteStatement("BEGIN IMMEDIATE;") == 0) {
        other.ExecuteStatement("INSERT INTO SETTINGS(ProxyDomain) VALUES('elsewhere');");
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (other.ExecuteStatement("COMMIT;") == 0) ++writes;
        holding = false;
      }
      for (int slice = 0; slice < 48 && !done; ++slice)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  while (!holding) std::this_thread::yield();  // the replay begins while the other program writes
  const bool replayed = client_->ReplayVerbs();
  done = true;
  writer.join();
  EXPECT_TRUE(replayed) << log_.Text().substr(0, 6000);
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(300, Int("SELECT COUNT(*) FROM VerbsProcessed"));
  EXPECT_LE(1, writes.load());
}

// Once a stop is asked for, the replay offers no further verb: what is left waits for the next
// start, untouched.
// A kill after the queue parser wrote a verb's entry and before its move leaves the verb waiting,
// its entry the journal's last (so for a failure report and its count). Verbs downloaded after the
// restart may sort before it; were they offered first, the parser would no longer know the verb
// and would apply it twice. So the first step of a start replays the stored verbs before it
// downloads: the verb left over comes first, and is applied (and reported) once.
TEST_F(VerbReplayTest, VerbLeftOverByAKillIsAppliedOnceWhateverArrivesAfterTheStart) {
  Connect("abc", Feed({Verb(R"({"n":0})", "A0"),
                       Verb(R"({"n":9})", "F0", ",\"password\":\"someone-else\"")},
                      5));
  const std::string left = R"({"v":"left by the kill"})";
  database_->AddPendingVerb(left, "B1", kDatasetGuid);
  database_->AddFailedVerb("F1", kDatasetGuid);
  dataset_.Write("applied-verbs.journal", left + "\n");
  dataset_.Write("failed-verbs.journal", "F1\t114\n");

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::CheckVerbLockAndDownload() The stored verbs of " +
                            dataPath_ + " are replayed before the download"));
  EXPECT_LT(LastLogPos("Replayed verb B1"), LogPos("CloudVerbClient::DownloadVerbs() Begin"));
  const std::string applied = Journal("applied-verbs.journal");
  ASSERT_EQ(left + "\n", applied.substr(0, left.size() + 1)) << applied;
  EXPECT_EQ(2, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_NE(std::string::npos, applied.find("{\"n\":0}", left.size())) << applied;
  EXPECT_EQ("F1\t114\nF0\t114\n", Journal("failed-verbs.journal"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=0"));
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsProcessed"));

  // Later steps download first, as before.
  PassTheReleaseDelay();
  const TestSupport::LogCapture later;
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_FALSE(later.Contains("are replayed before the download"));
  EXPECT_LT(later.Text().find("CloudVerbClient::DownloadVerbs() Begin"),
            later.Text().find("CloudVerbClient::ReplayVerbs() Begin"));
}

// While the verb applied last is not moved (the store refuses the move), or the failure reported
// last is not counted, it must stay the last entry the queue parser wrote: nothing is downloaded
// (new verbs may sort before it), and no other failure is reported after it, until the store
// takes the move or the count. Then everything goes on, each verb applied and reported once.
TEST_F(VerbReplayTest, NothingIsDownloadedOrReportedAfterAVerbWhoseOutcomeIsNotStored) {
  storeTiming_ =
      DatabaseLib::ServerDatabase::Timing{10, std::make_shared<TestSupport::RetryClock>()};
  Connect("abc", Feed({Verb(R"({"n":0})", "A0")}, 5));
  database_->AddPendingVerb(R"({"v":"b"})", "B1", kDatasetGuid);
  database_->AddFailedVerb("F1", kDatasetGuid);
  database_->AddFailedVerb("G1", kDatasetGuid);
  // Another connection keeps reading: nothing of ours can commit.
  DatabaseLib::SQLiteDB reader(0);
  ASSERT_EQ(0, reader.EnsureOpen(dbPath_));
  ASSERT_EQ(0, reader.ExecuteStatement("BEGIN; SELECT COUNT(*) FROM VerbsPending;"));

  for (int step = 1; step <= 2; ++step) {
    SCOPED_TRACE(step);
    EXPECT_FALSE(client_->CheckVerbLockAndDownload());
    PassTheReleaseDelay();
  }
  EXPECT_EQ(2,
            log_.Count("CloudVerbClient::CheckVerbLockAndDownload() The download of " + dataPath_ +
                       " waits until the outcome of the verb offered last is recorded"));
  EXPECT_TRUE(RequestsTo("verbs/$service/get").empty()) << "downloaded while a verb is not moved";
  EXPECT_EQ("F1\t114\n", Journal("failed-verbs.journal")) << "G1 reported after F1";
  EXPECT_EQ("{\"v\":\"b\"}\n", Journal("applied-verbs.journal"));

  ASSERT_EQ(0, reader.ExecuteStatement("COMMIT;"));
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_FALSE(RequestsTo("verbs/$service/get").empty());
  EXPECT_EQ("F1\t114\nG1\t114\n", Journal("failed-verbs.journal"));
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(0u, applied.find("{\"v\":\"b\"}\n")) << applied;
  EXPECT_NE(std::string::npos, applied.find("{\"n\":0}")) << applied;
  EXPECT_EQ(2, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=0"));
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

TEST_F(VerbReplayTest, StopLeavesTheRestWaitingForTheNextStart) {
  Connect();
  database_->AddFailedVerb("F", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"a"})", "A", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"b"})", "B", kDatasetGuid);
  struct StopForTest {
    StopForTest() { UtilsLib::ServiceStop::Request(); }
    ~StopForTest() { UtilsLib::ServiceStop::ClearForTests(); }
  };
  {
    StopForTest stop;
    EXPECT_FALSE(client_->ReplayVerbs());
  }
  EXPECT_TRUE(log_.Contains(
      "CloudVerbClient::ReplayVerbs() Stop asked for, 3 verbs left waiting for the next start"));
  EXPECT_EQ("", Journal("applied-verbs.journal"));
  EXPECT_EQ("", Journal("failed-verbs.journal"));
  EXPECT_EQ(3, Int("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=0"));

  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_EQ("F\t114\n", Journal("failed-verbs.journal"));
  EXPECT_EQ("{\"v\":\"a\"}\n{\"v\":\"b\"}\n", Journal("applied-verbs.journal"));
}

// Waiting verbs that cannot be listed are not "nothing to replay".
TEST_F(VerbReplayTest, ReplayWhoseVerbsCannotBeListedFails) {
  Connect();
  database_->AddPendingVerb(R"({"v":"a"})", "A", kDatasetGuid);
  TestSupport::ExecSql(dbPath_, "ALTER TABLE VerbsPending RENAME TO Elsewhere;");
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ReplayVerbs() Waiting verbs could not be read, "
                    "SQLITE_ERROR[1]: no such table: VerbsPending"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() End(false)"));
  EXPECT_EQ("", Journal("applied-verbs.journal"));
  TestSupport::ExecSql(dbPath_, "ALTER TABLE Elsewhere RENAME TO VerbsPending;");
  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_EQ("{\"v\":\"a\"}\n", Journal("applied-verbs.journal"));
}

// The failed verbs that cannot be read are not taken for none: nothing is reported or offered,
// and the download still waits for the outcome of the report that a kill may have left.
TEST_F(VerbReplayTest, FailedVerbsThatCannotBeListedAreNotTakenForNone) {
  Connect("abc", Feed({Verb(R"({"n":0})", "A0")}, 5));
  database_->AddPendingVerb(R"({"v":"a"})", "A", kDatasetGuid);
  database_->AddFailedVerb("F", kDatasetGuid);
  // A column that cannot be read on the failed row only: the listing of the waiting verbs
  // succeeds, that of the failed verbs ("SELECT *") fails.
  TestSupport::ExecSql(dbPath_,
                       "UPDATE VerbsPending SET Source='unreadable' WHERE VerbId='F';"
                       "ALTER TABLE VerbsPending ADD COLUMN Broken"
                       " AS (CASE WHEN Source='unreadable' THEN json('x') END);");
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Waiting verbs could not be read, "))
      << log_.Text();
  EXPECT_TRUE(RequestsTo("verbs/$service/get").empty())
      << "downloaded before the failures were read";
  EXPECT_EQ("", Journal("failed-verbs.journal"));
  EXPECT_EQ("", Journal("applied-verbs.journal"));

  TestSupport::ExecSql(dbPath_, "ALTER TABLE VerbsPending DROP COLUMN Broken;");
  PassTheReleaseDelay();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("F\t114\n", Journal("failed-verbs.journal"));
  EXPECT_FALSE(RequestsTo("verbs/$service/get").empty());
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

TEST_F(VerbReplayTest, QueueParserFaultsNeverLoseAVerb) {
  Connect();
  database_->AddPendingVerb(R"({"v":"garbage-result"})", "G", kDatasetGuid);
  {
    SCOPED_TRACE("plugin cannot be loaded: nothing is offered, nothing changes");
    ScopedEnv plugin("OX70SVC_QUEUE_PARSER", home_.File("missing.so"));
    EXPECT_FALSE(client_->ReplayVerbs());
    EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Queue parser unavailable, "));
    EXPECT_TRUE(log_.Contains("missing.so"));
    EXPECT_EQ(0, Int("SELECT ReplayAttempts FROM VerbsPending WHERE VerbId='G'"));
  }
  {
    SCOPED_TRACE("journal cannot be written: the replay fails and the verb stays pending");
    database_->AddPendingVerb(R"({"v":"j"})", "J", kDatasetGuid);
    std::filesystem::remove_all(dataPath_);
    EXPECT_THROW(client_->ReplayVerbs(), std::exception);
    EXPECT_EQ(0, Int("SELECT ReplayAttempts FROM VerbsPending WHERE VerbId='G'"));
    EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsProcessed"));
    std::filesystem::create_directories(dataPath_);
  }
  {
    SCOPED_TRACE("undocumented plugin result: the verb keeps waiting, and the log says why");
    ScopedEnv plugin("OX70SVC_QUEUE_PARSER", PluginPath());
    const std::string pluginLog = home_.File("plugin.log");
    ScopedEnv logEnv("OX70SVC_TEST_PLUGIN_LOG", pluginLog);
    for (int replay = 1; replay <= 2; ++replay) {
      EXPECT_THROW(client_->ReplayVerbs(), std::exception);
      EXPECT_EQ(0, Int("SELECT ReplayAttempts FROM VerbsPending WHERE VerbId='G'"));
      EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsProcessed"));
    }
    EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Exception, "));
    EXPECT_TRUE(log_.Contains("returned the undocumented result 7"));
    EXPECT_FALSE(log_.Contains("Failed to process verb G"));
    const std::string calls = ReadFile(pluginLog);
    const auto Count = [](const std::string& text, const std::string& part) {
      int n = 0;
      for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(2, Count(calls, "garbage-result")) << "offered again at the next replay\n" << calls;
    EXPECT_EQ(0, Count(calls, R"({"v":"j"})")) << "later verbs wait their turn\n" << calls;
  }
}

}  // namespace
