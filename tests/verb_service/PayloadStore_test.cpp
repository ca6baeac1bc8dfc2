// Label: threaded
// Storing downloaded payloads (one batch per page, the memory of verbs stored, the verbs the store
// refuses, failures of the store), through the verb client against the fake cloud service and a
// real SQLite store file.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/SQLiteDB.h"
#include "support/RetryClock.h"
#include "verb_service/CloudLock.h"
#include "verb_service/VerbClientFixture.h"

namespace {

using VerbClientTest::kClientId;
using VerbClientTest::kDatasetGuid;
using VerbClientTest::Quote;

class PayloadStoreTest : public VerbClientTest::Fixture {};

// A service that answers a page with the very state it was asked with hands the same verbs over at
// every cycle: each is stored and applied once, and a payload that then moves on brings none of
// them back either.
TEST_F(PayloadStoreTest, PageAnsweredWithItsOwnStateAppliesEachVerbOnce) {
  Connect("abc", Feed({}, 3));
  TestSupport::ExecSql(dbPath_, "UPDATE Datasets SET VerbsSyncState=CAST('S' AS BLOB);");
  const std::vector<std::string> three = {
      R"({"password":"abc","text":"{\"n\":1}","source":"A-1"})",
      R"({"password":"abc","text":"{\"n\":2}","source":"B-2"})",
      R"({"password":"abc","text":"{\"n\":3}","source":"C-3"})"};
  constexpr int kCycles = 4;
  cloud_->Script(
      TestSupport::JsonAnswer("POST", "verbs/\\$service/get", 200,
                              "{\"$uuid\":\"same-page\",\"$syncState\":\"S\",\"instructions\":" +
                                  VerbClientTest::RawInstructions(three) + "}",
                              kCycles));
  std::vector<std::string> moved = three;
  moved.push_back(R"({"password":"abc","text":"{\"n\":4}","source":"D-4"})");
  cloud_->Script(
      TestSupport::JsonAnswer("POST", "verbs/\\$service/get", 200,
                              "{\"$uuid\":\"next-page\",\"$syncState\":\"T\",\"instructions\":" +
                                  VerbClientTest::RawInstructions(moved) + "}"));

  for (int cycle = 0; cycle <= kCycles; ++cycle) {
    if (cycle > 0) PassTheReleaseDelay();
    EXPECT_TRUE(client_->CheckVerbLockAndDownload()) << cycle;
  }
  EXPECT_EQ(static_cast<size_t>(kCycles + 2), RequestsTo("verbs/$service/get").size());
  EXPECT_EQ("T", Text("SELECT VerbsSyncState FROM Datasets"));
  for (const char* verbId : {"A1", "B2", "C3", "D4"}) {
    EXPECT_EQ(1,
              Int(std::string("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='") + verbId + "'"))
        << verbId;
  }
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(4, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ProcessDownloadedVerbPayload() Verb B2 was stored at an "
                    "earlier fetch; it is not stored again"));
}

// An empty state in the middle of a feed is no position: it is not stored, the pass ends there, and
// the next pass goes on from the state stored before it, storing none of that page's verbs again.
TEST_F(PayloadStoreTest, EmptyStateInTheMiddleOfAFeedAppliesNoVerbTwice) {
  std::vector<std::string> feed;
  std::vector<std::string> raw;
  for (int n = 1; n <= 9; ++n) {
    const std::string text = "{\"n\":" + std::to_string(n) + "}";
    const std::string source = "V" + std::to_string(n);
    feed.push_back(Verb(text, source));
    raw.push_back("{\"password\":\"abc\",\"text\":" + Quote(text) + ",\"source\":" + Quote(source) +
                  "}");
  }
  Connect("abc", Feed(feed, 3));
  cloud_->Script(
      TestSupport::JsonAnswer("POST", "verbs/\\$service/get", 200,
                              "{\"$uuid\":\"p1\",\"$syncState\":\"3\",\"instructions\":" +
                                  VerbClientTest::RawInstructions({raw[0], raw[1], raw[2]}) + "}"));
  cloud_->Script(
      TestSupport::JsonAnswer("POST", "verbs/\\$service/get", 200,
                              "{\"$uuid\":\"p2\",\"$syncState\":\"\",\"instructions\":" +
                                  VerbClientTest::RawInstructions({raw[3], raw[4], raw[5]}) + "}"));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("3", Text("SELECT VerbsSyncState FROM Datasets")) << "the empty state is not stored";
  EXPECT_EQ(2u, RequestsTo("verbs/$service/get").size());
  EXPECT_EQ(1u, RequestsTo("verbs/$service/processed").size()) << "the empty state is not reported";
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::DownloadVerbs() A payload came with an empty sync state, "
                    "the pass ends here"));
  EXPECT_EQ(6, Int("SELECT COUNT(*) FROM VerbsProcessed"));

  // The feed answers from "3" with V4..V6 again, then goes on.
  PassTheReleaseDelay();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("9", Text("SELECT VerbsSyncState FROM Datasets"));
  const auto gets = RequestsTo("verbs/$service/get");
  ASSERT_EQ(5u, gets.size());
  EXPECT_NE(std::string::npos, gets[2].body.find("\"syncState\":\"3\"")) << gets[2].body;
  EXPECT_EQ(9, Int("SELECT COUNT(*) FROM VerbsProcessed"));
  EXPECT_EQ(9, Int("SELECT COUNT(DISTINCT VerbId) FROM VerbsProcessed")) << "no verb applied twice";
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(9, std::count(applied.begin(), applied.end(), '\n')) << applied;
}

// A refusal that makes the store roll the page's whole transaction back leaves nothing of the page
// stored, its sync state included: the verbs stored before the refused one are not lost. The
// refused verb does not hold up the feed: at the next fetch of its page it is recorded as failed on
// its own or, when the store refuses that too, its failure is reported to the queue parser; the
// rest of the page, and the pages after it, arrive.
struct RefusedVerbCase {
  const char* name;
  const char* trigger;
  const char* settledLine;  // what the second fetch does with X2
};

class CloudVerbClientRefusedVerbTest : public PayloadStoreTest,
                                       public ::testing::WithParamInterface<RefusedVerbCase> {};

TEST_P(CloudVerbClientRefusedVerbTest, RefusedVerbIsSettledAtTheNextFetchAndTheFeedGoesOn) {
  Connect("abc", Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "X2"), Verb(R"({"n":3})", "C3"),
                       Verb(R"({"n":4})", "D4"), Verb(R"({"n":5})", "E5")},
                      3));
  TestSupport::ExecSql(dbPath_, GetParam().trigger);

  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("", Text("SELECT VerbsSyncState FROM Datasets")) << "the page is fetched again";
  EXPECT_TRUE(RequestsTo("verbs/$service/processed").empty());
  EXPECT_EQ("", Journal("applied-verbs.journal"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));

  PassTheReleaseDelay();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_TRUE(log_.Contains(std::string("CloudVerbClient::ProcessDownloadedVerbPayload() Verb X2") +
                            GetParam().settledLine))
      << log_.Text();
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(4, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_EQ(std::string::npos, applied.find("{\"n\":2}")) << applied;
  EXPECT_EQ("X2\t114\n", Journal("failed-verbs.journal")) << "reported as failed, once";
  EXPECT_EQ("5", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_EQ(2u, RequestsTo("verbs/$service/processed").size());
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbError=0"));

  // Nothing of it comes back at later cycles.
  PassTheReleaseDelay();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("X2\t114\n", Journal("failed-verbs.journal"));
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, CloudVerbClientRefusedVerbTest,
    ::testing::Values(
        RefusedVerbCase{
            "RollbackOfItsText",
            "CREATE TRIGGER refuse BEFORE INSERT ON VerbsPending WHEN NEW.VerbId='X2' AND"
            " NEW.Verb IS NOT NULL BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;",
            ", refused by the store, is recorded as failed"},
        RefusedVerbCase{
            "RollbackOfEveryRow",
            "CREATE TRIGGER refuse BEFORE INSERT ON VerbsPending WHEN NEW.VerbId='X2'"
            " BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;",
            " cannot be recorded as failed, SQLITE_CONSTRAINT[19]: refused; its failure is "
            "reported to the queue parser"},
        RefusedVerbCase{
            "AbortOfEveryRow",
            "CREATE TRIGGER refuse BEFORE INSERT ON VerbsPending WHEN NEW.VerbId='X2'"
            " BEGIN SELECT RAISE(ABORT, 'refused'); END;",
            " cannot be recorded as failed, SQLITE_CONSTRAINT[19]: refused; its failure is "
            "reported to the queue parser"}),
    [](const ::testing::TestParamInfo<RefusedVerbCase>& info) {
      return std::string(info.param.name);
    });

// ---- store failures ----

// A payload that the store does not take because of the store's own state (a write it refuses, a
// missing table, a lock held elsewhere) is neither recorded nor reported: nothing of it stays
// stored, the step fails, the stored verbs are still replayed, and the next cycle fetches the same
// page again.
enum class StoreFault { kStateRefused, kMissingTable, kBusy };

class CloudVerbClientStoreFaultTest : public PayloadStoreTest,
                                      public ::testing::WithParamInterface<StoreFault> {
 protected:
  void SetUp() override {
    PayloadStoreTest::SetUp();
    storeTiming_ =
        DatabaseLib::ServerDatabase::Timing{10, std::make_shared<TestSupport::RetryClock>()};
  }
  void TearDown() override {
    other_.reset();
    PayloadStoreTest::TearDown();
  }
  void SetFault() {
    switch (GetParam()) {
      case StoreFault::kStateRefused:
        TestSupport::ExecSql(dbPath_,
                             "CREATE TRIGGER refuse BEFORE UPDATE OF VerbsSyncState ON Datasets"
                             " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
        break;
      case StoreFault::kMissingTable:
        TestSupport::ExecSql(dbPath_, "ALTER TABLE VerbsPending RENAME TO Elsewhere;");
        break;
      case StoreFault::kBusy:
        other_ = std::make_unique<DatabaseLib::SQLiteDB>(0);
        ASSERT_EQ(0, other_->EnsureOpen(dbPath_));
        ASSERT_EQ(0, other_->ExecuteStatement("BEGIN IMMEDIATE;"));
        break;
    }
  }
  void ClearFault() {
    switch (GetParam()) {
      case StoreFault::kStateRefused:
        TestSupport::ExecSql(dbPath_, "DROP TRIGGER refuse;");
        break;
      case StoreFault::kMissingTable:
        TestSupport::ExecSql(dbPath_, "ALTER TABLE Elsewhere RENAME TO VerbsPending;");
        break;
      case StoreFault::kBusy:
        ASSERT_EQ(0, other_->ExecuteStatement("ROLLBACK;"));
        break;
    }
  }
  std::string ExpectedLine() const {
    switch (GetParam()) {
      case StoreFault::kStateRefused:  // the payload is named with its sync state
        return " with sync state 2 could not be stored, SQLITE_CONSTRAINT[19]: database or disk is "
               "full";
      case StoreFault::kMissingTable:
        return "CloudVerbClient::ProcessDownloadedVerbPayload() Verb A1 could not be stored, "
               "SQLITE_ERROR[1]: no such table: VerbsPending";
      case StoreFault::kBusy:  // the batch cannot begin: the payload is named
        return "CloudVerbClient::ProcessDownloadedVerbPayload() Payload ";
    }
    return "";
  }

  std::unique_ptr<DatabaseLib::SQLiteDB> other_;
};

TEST_P(CloudVerbClientStoreFaultTest, PageWaitsUntilTheStoreTakesItWhole) {
  Connect("abc",
          Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2"), Verb(R"({"n":3})", "C3")}, 2));
  ASSERT_TRUE(client_->ReplayVerbs());  // the replay of a start, before the fault: nothing waits
  SetFault();

  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  ClearFault();
  EXPECT_EQ(1, log_.Count(ExpectedLine())) << log_.Text();
  if (GetParam() == StoreFault::kBusy) {
    EXPECT_TRUE(log_.Contains(" could not be stored, SQLITE_BUSY[5]: database is locked"));
  }
  EXPECT_TRUE(log_.Contains("CloudVerbClient::DownloadVerbs() Exception during DownloadVerbs, "));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Begin")) << "the stored verbs replay";
  EXPECT_EQ(1u, RequestsTo("verbs/$service/get").size());
  EXPECT_TRUE(RequestsTo("verbs/$service/processed").empty()) << "not reported";
  EXPECT_EQ("", Text("SELECT VerbsSyncState FROM Datasets")) << "not recorded";
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending")) << "nothing of the page stays";
  EXPECT_FALSE(client_->GetCloudLock()->IsHeld());

  PassTheReleaseDelay();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  const auto gets = RequestsTo("verbs/$service/get");
  ASSERT_GE(gets.size(), 2u);
  EXPECT_NE(std::string::npos, gets[1].body.find("\"syncState\":\"\"")) << "the same page again";
  EXPECT_EQ("3", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_EQ(2u, RequestsTo("verbs/$service/processed").size());
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(3, std::count(applied.begin(), applied.end(), '\n')) << "each verb applied once";
  EXPECT_EQ(3, Int("SELECT COUNT(DISTINCT VerbId) FROM VerbsProcessed"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
}

std::string FaultName(const ::testing::TestParamInfo<StoreFault>& info) {
  static const char* const kNames[] = {"StateRefused", "MissingTable", "Busy"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Faults, CloudVerbClientStoreFaultTest,
                         ::testing::Values(StoreFault::kStateRefused, StoreFault::kMissingTable,
                                           StoreFault::kBusy),
                         FaultName);

// A store failure in the middle of a download does not hold up the verbs stored before it: they are
// applied in the same cycle, and the page that failed waits for the next one.
TEST_F(PayloadStoreTest, StoreFailureDuringTheDownloadStillReplaysTheStoredVerbs) {
  Connect("abc", Feed({Verb(R"({"n":1})", "A1")}, 2));
  database_->AddPendingVerb(R"({"v":"stored before"})", "P0", kDatasetGuid);
  TestSupport::ExecSql(dbPath_,
                       "CREATE TRIGGER refuse BEFORE UPDATE OF VerbsSyncState ON Datasets"
                       " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");

  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("{\"v\":\"stored before\"}\n", Journal("applied-verbs.journal"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='P0'"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_TRUE(RequestsTo("verbs/$service/processed").empty());

  TestSupport::ExecSql(dbPath_, "DROP TRIGGER refuse;");
  PassTheReleaseDelay();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(2, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_NE(std::string::npos, applied.find("\"content\":{\"n\":1}")) << applied;
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='A1'"));
}

// A verb that the store refuses for its own values would be refused at every attempt: it is
// recorded as failed and the feed goes on; when even that is refused, its page waits one fetch, at
// which the failure is reported to the queue parser. A VerbId far beyond a kilobyte is no such
// value: it is stored and applied like any other.
TEST_F(PayloadStoreTest, VerbsTheStoreRefusesDoNotHoldUpTheFeed) {
  const std::string longId(5000, 'L');
  Connect("abc", Feed({Verb(R"({"n":1})", longId), Verb(R"({"n":2})", "N2"),
                       Verb(R"({"n":3})", "R3"), Verb(R"({"n":4})", "X4"), Verb(R"({"n":5})", "N5"),
                       Verb(R"({"n":6})", "Y6", ",\"password\":\"another\"")},
                      1));
  // R3's text is refused; X4, and Y6 which fails its check, are refused whatever is written.
  TestSupport::ExecSql(
      dbPath_,
      "CREATE TRIGGER refuse BEFORE INSERT ON VerbsPending"
      " WHEN (NEW.VerbId='R3' AND NEW.Verb IS NOT NULL) OR NEW.VerbId IN ('X4','Y6')"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  // X4's page waits one fetch, and so does Y6's.
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ(4u, RequestsTo("verbs/$service/get").size());
  EXPECT_EQ("3", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ProcessDownloadedVerbPayload() Verb X4 cannot be recorded "
                    "as failed either, SQLITE_CONSTRAINT[19]: refused"));
  EXPECT_EQ("R3\t114\n", Journal("failed-verbs.journal"));
  PassTheReleaseDelay();
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("5", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ProcessDownloadedVerbPayload() Verb Y6 cannot be recorded "
                    "as failed either, SQLITE_CONSTRAINT[19]: refused"));
  PassTheReleaseDelay();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());

  EXPECT_EQ(9u, RequestsTo("verbs/$service/get").size()) << "pages 4 and 6 fetched twice";
  EXPECT_EQ(6u, RequestsTo("verbs/$service/processed").size());
  EXPECT_EQ("6", Text("SELECT VerbsSyncState FROM Datasets"));
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(3, std::count(applied.begin(), applied.end(), '\n')) << applied.substr(0, 300);
  EXPECT_NE(std::string::npos, applied.find("\"SourceIdentifier\":\"" + longId + "\""));
  EXPECT_NE(std::string::npos, applied.find("{\"n\":2}"));
  EXPECT_NE(std::string::npos, applied.find("{\"n\":5}"));
  // R3 was recorded and reported by the replay; X4 and Y6 reported at the next fetch of their page.
  EXPECT_EQ("R3\t114\nX4\t114\nY6\t114\n", Journal("failed-verbs.journal"));
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ProcessDownloadedVerbPayload() Verb R3 was refused by the "
                    "store, SQLITE_CONSTRAINT[19]: refused; it is recorded as failed"));
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ProcessDownloadedVerbPayload() Verb X4 cannot be recorded "
                    "as failed, SQLITE_CONSTRAINT[19]: refused; its failure is reported to the "
                    "queue parser"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE length(VerbId)=5000"));
}

// A store that refuses every verb (a column the service does not fill made NOT NULL, a trigger that
// refuses every insert) refuses no verb for its own values: the page waits, as for any other
// failure of the store, rather than have every verb of the feed passed over or recorded as failed.
struct EveryVerbRefused {
  const char* name;
  const char* fault;
  const char* mend;
};

class CloudVerbClientEveryVerbRefusedTest : public PayloadStoreTest,
                                            public ::testing::WithParamInterface<EveryVerbRefused> {
};

TEST_P(CloudVerbClientEveryVerbRefusedTest, StoreThatRefusesEveryVerbHoldsThePage) {
  Connect("abc", Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2")}, 2));
  TestSupport::ExecSql(dbPath_, GetParam().fault);

  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("", Text("SELECT VerbsSyncState FROM Datasets")) << "the page is fetched again";
  EXPECT_TRUE(RequestsTo("verbs/$service/processed").empty());
  EXPECT_EQ("", Journal("failed-verbs.journal"));
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ProcessDownloadedVerbPayload() Verb A1 was refused by "
                    "the store, and so is any "));

  TestSupport::ExecSql(dbPath_, GetParam().mend);
  PassTheReleaseDelay();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(2, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_EQ("", Journal("failed-verbs.journal"));
  EXPECT_EQ("2", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CloudVerbClientEveryVerbRefusedTest,
    ::testing::Values(
        EveryVerbRefused{"NotNullColumn",
                         "ALTER TABLE VerbsPending RENAME TO Kept;"
                         "CREATE TABLE VerbsPending(id INTEGER, Verb BLOB, DatasetId TEXT, "
                         "ReplayAttempts INTEGER,"
                         " VerbId TEXT, ReceivedTime TEXT, Source TEXT, VerbError INTEGER, Extra "
                         "TEXT NOT NULL);",
                         "DROP TABLE VerbsPending; ALTER TABLE Kept RENAME TO VerbsPending;"},
        EveryVerbRefused{
            "WaitingVerbsRefused",
            "CREATE TRIGGER refuse BEFORE INSERT ON VerbsPending WHEN NEW.Verb IS NOT NULL"
            " BEGIN SELECT RAISE(ABORT, 'refused'); END;",
            "DROP TRIGGER refuse;"}),
    [](const ::testing::TestParamInfo<EveryVerbRefused>& info) {
      return std::string(info.param.name);
    });

// ---- feeds that stand still or go back, over passes and starts ----

class PayloadStoreFeedTest : public PayloadStoreTest {
 protected:
  static std::string Raw(const std::string& source) {
    return "{\"password\":\"abc\",\"text\":" + Quote("{\"id\":\"" + source + "\"}") +
           ",\"source\":" + Quote(source) + "}";
  }
  // Scripts one answer of the fake to the next verb request.
  void Answer(const std::string& state, const std::vector<std::string>& sources, int times = 1) {
    std::vector<std::string> raw;
    for (const std::string& source : sources) raw.push_back(Raw(source));
    cloud_->Script(TestSupport::JsonAnswer(
        "POST", "verbs/\\$service/get", 200,
        "{\"$uuid\":\"page-" + std::to_string(++pages_) + "\",\"$syncState\":" + Quote(state) +
            ",\"instructions\":" + VerbClientTest::RawInstructions(raw) + "}",
        times));
  }
  void ExpectEachAppliedOnce(const std::vector<std::string>& sources) {
    for (const std::string& source : sources) {
      EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='" + source + "'"))
          << source;
    }
    const std::string applied = Journal("applied-verbs.journal");
    EXPECT_EQ(static_cast<long>(sources.size()), std::count(applied.begin(), applied.end(), '\n'))
        << applied;
  }
  int pages_ = 0;
  // The client of a service that was started again.
  std::unique_ptr<ServerLib::CloudVerbClient> earlier_;
};

// A feed that leads back to a state asked before in the pass (S0 -> S1 -> S0) hands the verbs of
// the first page over again at the next pass: none is applied twice.
TEST_F(PayloadStoreFeedTest, FeedThatGoesBackAppliesNoVerbTwiceAtTheNextPass) {
  Connect("abc", Feed({}, 2));
  TestSupport::ExecSql(dbPath_, "UPDATE Datasets SET VerbsSyncState=CAST('S0' AS BLOB);");
  for (int round = 0; round < 3; ++round) {
    Answer("S1", {"A1", "A2"});
    Answer("S0", {"B1"});
  }
  for (int cycle = 0; cycle < 3; ++cycle) {
    if (cycle > 0) PassTheReleaseDelay();
    client_->CheckVerbLockAndDownload();
  }
  ExpectEachAppliedOnce({"A1", "A2", "B1"});
}

// A verb sent again with the same identifier but other content is another verb: it is stored and
// applied, though the identifier is remembered from the page before.
TEST_F(PayloadStoreFeedTest, VerbSentAgainWithOtherContentIsApplied) {
  Connect("abc", Feed({}, 2));
  const auto page = [&](const std::string& state, const std::string& text) {
    cloud_->Script(TestSupport::JsonAnswer(
        "POST", "verbs/\\$service/get", 200,
        "{\"$uuid\":\"page-" + std::to_string(++pages_) + "\",\"$syncState\":" + Quote(state) +
            ",\"instructions\":" +
            VerbClientTest::RawInstructions(
                {"{\"password\":\"abc\",\"text\":" + Quote(text) + ",\"source\":\"A1\"}"}) +
            "}"));
  };
  page("S1", R"({"id":"A1","v":1})");
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  PassTheReleaseDelay();
  page("S2", R"({"id":"A1","v":2})");
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(2, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_NE(std::string::npos, applied.find("\"v\":2")) << applied;
}

// A page that stands still is handed over again after a start of the service: none of its verbs
// should be applied twice. Not yet so: the memory of verbs stored lives in the process, and after
// the start each verb is applied again. Disabled until that memory is kept in the store (a lookup
// in VerbsProcessed would scan a table that grows with history).
TEST_F(PayloadStoreFeedTest, DISABLED_PageThatStandsStillAppliesNoVerbTwiceAcrossAStart) {
  Connect("abc", Feed({}, 3));
  TestSupport::ExecSql(dbPath_, "UPDATE Datasets SET VerbsSyncState=CAST('S' AS BLOB);");
  Answer("S", {"A1", "B2", "C3"}, 4);
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  PassTheReleaseDelay();
  earlier_ = std::move(client_);  // its lock thread ends with the fixture
  MakeClient();
  ASSERT_TRUE(client_->SetCloudGuid(kDatasetGuid, kClientId));
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  ExpectEachAppliedOnce({"A1", "B2", "C3"});
}

// A kill after the queue parser applied the first of two waiting verbs of one identifier, before
// its move (here the store refuses the move, and the process ends): after the start that verb is
// offered first, written once, and the other one after it.
TEST_F(PayloadStoreFeedTest, VerbLeftByAKillIsOfferedBeforeTheNextOfItsIdentifier) {
  Connect();
  database_->AddPendingVerb(R"({"v":1})", "A", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":2})", "A", kDatasetGuid);
  TestSupport::ExecSql(dbPath_,
                       "CREATE TRIGGER keep BEFORE DELETE ON VerbsPending"
                       " BEGIN SELECT RAISE(ABORT, 'deletes refused'); END;");
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_EQ("{\"v\":1}\n", Journal("applied-verbs.journal"));

  earlier_ = std::move(client_);  // its lock thread ends with the fixture
  MakeClient();
  ASSERT_TRUE(client_->SetCloudGuid(kDatasetGuid, kClientId));
  TestSupport::ExecSql(dbPath_, "DROP TRIGGER keep;");
  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_EQ("{\"v\":1}\n{\"v\":2}\n", Journal("applied-verbs.journal"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='A'"));
}

}  // namespace
