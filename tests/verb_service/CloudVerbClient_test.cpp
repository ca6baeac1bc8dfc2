// Label: threaded
// The verb client against the fake cloud service (HTTPS, stateful routes, verbs encrypted by the
// fake's own Python code) and a real SQLite store file.
#include "verb_service/CloudVerbClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "cloud_client/DiagnosesException.h"
#include "foundation/ServiceStop.h"
#include "platform/ComputerName.h"
#include "platform/LargeAllocations.h"
#include "platform/QueueParser.h"
#include "store/SQLiteDB.h"
#include "support/ProcessMemory.h"
#include "support/RetryClock.h"
#include "verb_service/CloudLock.h"
#include "verb_service/VerbClientFixture.h"

namespace {

using TestSupport::FakeResponse;
using TestSupport::ReadFile;
using TestSupport::ScopedEnv;
using VerbClientTest::kClientId;
using VerbClientTest::kDatasetGuid;
using VerbClientTest::Quote;

class CloudVerbClientTest : public VerbClientTest::Fixture {
 protected:
  // The fake's feed for the dataset: `verbs` are its verb objects (see routes/verbs.py).
  static std::string Feed(const std::vector<std::string>& verbs, int pageSize) {
    std::string feed = std::string(",\"verb_passwords\":{") + Quote(kDatasetGuid) +
                       ":\"abc\"},\"verb_page_size\":" + std::to_string(pageSize) +
                       ",\"verbs\":{" + Quote(kDatasetGuid) + ":[";
    for (size_t i = 0; i < verbs.size(); ++i) feed += (i ? "," : "") + verbs[i];
    return feed + "]}";
  }
  static std::string Verb(const std::string& text, const std::string& source,
                          const std::string& extra = "") {
    return "{\"text\":" + Quote(text) + ",\"verb\":\"apply\",\"properties\":{\"SourceIdentifier\":" +
           Quote(source) + "}" + extra + "}";
  }
  std::string Journal(const char* name) const { return ReadFile(dataPath_ + "/" + name); }
  // Lets the cloud lock's delay after a release run out (virtual time), so the next step may
  // acquire the lock again.
  void PassTheReleaseDelay() {
    ASSERT_TRUE(clock_->RunFor(client_->GetCloudLock()->GetReleaseDelay() + 100));
  }
  // Index of the first line of the log (since the test began) that holds `text`; -1 when none.
  long LogPos(const std::string& text) const {
    const auto at = log_.Text().find(text);
    return at == std::string::npos ? -1 : static_cast<long>(at);
  }
  // The same for the last such line.
  long LastLogPos(const std::string& text) const {
    const auto at = log_.Text().rfind(text);
    return at == std::string::npos ? -1 : static_cast<long>(at);
  }
};

// ---- connect ----

TEST_F(CloudVerbClientTest, NewMachineRegistersItselfAndConnects) {
  AddDataset("", "abc", "7");
  cloud_->SetState(std::string("{\"datasets\":{") + Quote(kDatasetGuid) + ":{\"$title\":\"Co\"}}}");
  MakeClient();

  ASSERT_TRUE(client_->SetCloudGuid(kDatasetGuid, ""));

  EXPECT_TRUE(client_->IsConnected());
  const auto lines = RequestLines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("GET /api/quorum/clients/", lines[0]);
  EXPECT_EQ("POST /api/quorum/clients", lines[1]);
  EXPECT_EQ(std::string("GET /ahapi/api/adminHub/datasets/") + kDatasetGuid, lines[2]);
  const std::string registration = cloud_->Requests()[1].body;
  EXPECT_NE(std::string::npos, registration.find("\"$title\":" + Quote(Platform::ComputerName())))
      << registration;
  EXPECT_NE(std::string::npos, registration.find("\"priorityLevel\":7")) << registration;
  const std::string stored = Text("SELECT CloudClientId FROM Datasets");
  EXPECT_FALSE(stored.empty());
  EXPECT_NE(std::string::npos, cloud_->GetState().find(Quote(stored))) << "the service's new id";
  EXPECT_TRUE(log_.Contains("CloudVerbClient::RegisterClient() End"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::SetCloudGuid() End(true)"));
}

TEST_F(CloudVerbClientTest, KnownClientConnectsWithoutRegistering) {
  Connect();
  const auto lines = RequestLines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(std::string("GET /api/quorum/clients/") + kClientId, lines[0]);
  EXPECT_EQ(std::string("GET /ahapi/api/adminHub/datasets/") + kDatasetGuid, lines[1]);
  EXPECT_EQ(kClientId, Text("SELECT CloudClientId FROM Datasets"));
  EXPECT_FALSE(log_.Contains("RegisterClient"));
  EXPECT_TRUE(log_.Contains(std::string("CloudVerbClient::SetCloudGuid() connected to dataset ") +
                            dataPath_ + ", " + kDatasetGuid));
}

TEST_F(CloudVerbClientTest, ClientFetchFailuresFollowTheConnectRules) {
  struct Case {
    const char* name;
    int status;
    FakeResponse::Drop drop;
    bool throws;
    std::string line;
    bool gateClosed;
  };
  const Case cases[] = {
      {"403", 403, FakeResponse::Drop::None, true,
       "CloudVerbClient::SetCloudGuid() user access revoked", false},
      {"500", 500, FakeResponse::Drop::None, false,
       "CloudVerbClient::SetCloudGuid() failed to connect to dataset " + dataPath_ +
           " with error code 500", false},
      {"connection reset", 200, FakeResponse::Drop::Reset, false,
       "CloudVerbClient::SetCloudGuid() failed to connect to the internet " + dataPath_ +
           " with connection error code 12030", false},
      {"401", 401, FakeResponse::Drop::None, true,
       "CloudClient::SetCloudGuid() OxloID token has expired", true},
  };
  AddDataset(kClientId, "abc");
  SeedCloud();
  MakeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->Reset();
    SeedCloud();
    FakeResponse failure;
    failure.method = "GET";
    failure.pathPattern = "/api/quorum/clients/";
    failure.status = c.status;
    failure.drop = c.drop;
    failure.count = -1;
    cloud_->Script(failure);
    const TestSupport::LogCapture log;
    bool threw = false;
    try {
      EXPECT_FALSE(client_->SetCloudGuid(kDatasetGuid, kClientId));
    } catch (const KumuloClientLib::DiagnosesException&) {
      threw = true;
    }
    EXPECT_EQ(c.throws, threw);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    EXPECT_FALSE(client_->IsConnected());
    EXPECT_EQ(c.gateClosed, !GateOpen());
    EXPECT_TRUE(RequestsTo("/clients").size() >= 1u);
    EXPECT_TRUE(RequestsTo("adminHub").empty());
  }
  // The closed gate (401) keeps later connects off the network.
  cloud_->Reset();
  const TestSupport::LogCapture log;
  EXPECT_FALSE(client_->SetCloudGuid(kDatasetGuid, kClientId));
  EXPECT_TRUE(log.Contains("CloudVerbClient::SetCloudGuid() Waiting on thread event for " + dataPath_));
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(CloudVerbClientTest, DatasetFetchFailureLeavesTheClientToConnectAgain) {
  AddDataset(kClientId, "abc");
  cloud_->SetState(std::string("{\"clients\":{") + Quote(kClientId) + ":{\"$uuid\":" +
                   Quote(kClientId) + "}}}");
  MakeClient();
  EXPECT_FALSE(client_->SetCloudGuid(kDatasetGuid, kClientId));
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::SetCloudGuid() failed to connect to dataset " +
                            dataPath_ + " with error code 404"));
  SeedCloud();
  EXPECT_TRUE(client_->SetCloudGuid(kDatasetGuid, kClientId));
  EXPECT_EQ(2u, RequestsTo(std::string("/clients/") + kClientId).size()) << "starts over";
}

TEST_F(CloudVerbClientTest, ClosedGateStopsTheStepWithoutARequest) {
  Connect();
  AuthThreadEvent other(dataPath_);
  other.Pause(20000);
  const size_t before = cloud_->Requests().size();
  const TestSupport::LogCapture log;
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_TRUE(log.Contains("CloudVerbClient::CheckVerbLockAndDownload() Waiting on thread event for " +
                           dataPath_));
  EXPECT_TRUE(log.Contains("AuthThreadEvent::Wait start"));
  EXPECT_FALSE(log.Contains("ReplayVerbs"));
  EXPECT_EQ(before, cloud_->Requests().size());
  other.Resume();
}

TEST_F(CloudVerbClientTest, NotConnectedClientDoesNothing) {
  AddDataset(kClientId, "abc");
  MakeClient();
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_TRUE(cloud_->Requests().empty());
}

// ---- lock and download ----

TEST_F(CloudVerbClientTest, TwoPayloadsThenNoneArePagedStoredReportedAndReplayed) {
  Connect("abc", Feed({Verb(R"({"n":3})", "C-3"),
                       Verb(R"({"n":1})", "0a1b2c3d-0000-4111-8222-933344445555"),
                       Verb(R"({"n":2})", "B-2")},
                      2));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());

  const auto gets = RequestsTo("verbs/$service/get");
  ASSERT_EQ(3u, gets.size());
  EXPECT_NE(std::string::npos, gets[0].body.find("\"syncState\":\"\""));
  EXPECT_NE(std::string::npos, gets[1].body.find("\"syncState\":\"2\""));
  EXPECT_NE(std::string::npos, gets[2].body.find("\"syncState\":\"3\""));
  const auto reports = RequestsTo("verbs/$service/processed");
  ASSERT_EQ(2u, reports.size());
  EXPECT_NE(std::string::npos, reports[0].body.find("\"syncState\":\"2\""));
  EXPECT_NE(std::string::npos, reports[1].body.find("\"syncState\":\"3\""));
  EXPECT_NE(std::string::npos, reports[1].body.find("\"scope\":\"/$verb\""));
  EXPECT_EQ(1u, RequestsTo("/locks/$service/create").size());
  const auto lines = RequestLines();
  EXPECT_EQ("DELETE", lines.back().substr(0, 6)) << "the lock is released at the end";
  EXPECT_FALSE(client_->GetCloudLock()->IsHeld());

  EXPECT_EQ("3", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_FALSE(Text("SELECT LastCloudActivityTime FROM Datasets").empty());
  EXPECT_EQ(1, log_.Count("CloudVerbClient::DownloadVerbs() Nothing to download"));
  EXPECT_TRUE(log_.Contains("sync state 2, "));
  EXPECT_TRUE(log_.Contains(", 2 instructions"));

  // Replayed in VerbId order; the dashes are gone from the id and from the stored JSON.
  const std::string applied = Journal("applied-verbs.journal");
  const auto first = applied.find("\"SourceIdentifier\":\"0a1b2c3d000041118222933344445555\"");
  const auto second = applied.find("\"SourceIdentifier\":\"B2\"");
  const auto third = applied.find("\"SourceIdentifier\":\"C3\"");
  ASSERT_NE(std::string::npos, first) << applied;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(std::string::npos, applied.find("\"content\":{\"n\":1}")) << "content is JSON, not text";
  EXPECT_EQ(3, std::count(applied.begin(), applied.end(), '\n'));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(3, Int(std::string("SELECT COUNT(*) FROM VerbsProcessed WHERE DatasetId='") +
                   kDatasetGuid + "'"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='0a1b2c3d000041118222933344445555'"));
}

TEST_F(CloudVerbClientTest, NoPayloadWaitingLogsThePassInOrderAndLeavesTheActivityTime) {
  Connect();
  const TestSupport::LogCapture log;
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  const std::string text = log.Text();
  const char* order[] = {"CloudVerbClient::CheckVerbLockAndDownload() Lock Acquired",
                         "CloudVerbClient::DownloadVerbs() Begin",
                         "CloudVerbClient::DownloadVerbs() Nothing to download",
                         "CloudVerbClient::DownloadVerbs() End",
                         "CloudVerbClient::CheckVerbLockAndDownload() Lock Released",
                         "CloudVerbClient::ReplayVerbs() Begin",
                         "CloudVerbClient::ReplayVerbs() End(true)",
                         "CloudVerbClient::CheckVerbLockAndDownload() End"};
  size_t at = 0;
  for (const char* line : order) {
    const size_t found = text.find(line, at);
    ASSERT_NE(std::string::npos, found) << line << "\n" << text;
    at = found;
  }
  EXPECT_FALSE(text.find("Found ") != std::string::npos) << "no queue parser without verbs";
  EXPECT_EQ("", Text("SELECT LastCloudActivityTime FROM Datasets"));
}

// A bulk import from the desktop product: two million small values in one verb are applied, its
// content stored as it came.
TEST_F(CloudVerbClientTest, AVerbOfManySmallValuesIsStoredAndApplied) {
  std::string dense = "[0";
  while (dense.size() < 4 * 1000 * 1000) dense += ",0";
  dense += "]";
  Connect("abc", Feed({Verb(dense, "K9-1")}, 10));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());

  const std::string applied = Journal("applied-verbs.journal");
  const std::string start = R"({"verb":"apply","mimeType":"application/json","content":)";
  EXPECT_TRUE(applied.compare(0, start.size() + dense.size(), start + dense) == 0);
  EXPECT_NE(std::string::npos, applied.find(R"("SourceIdentifier":"K91"}})", start.size()));
  EXPECT_EQ(1, std::count(applied.begin(), applied.end(), '\n'));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

TEST_F(CloudVerbClientTest, VerbsThatCannotBeUsedAreStoredAsFailedAndTheFeedGoesOn) {
  // Built by the fake's verb encryption, spoiled where a test needs it.
  const std::string raw = VerbClientTest::RawInstructions({
      R"({"password":"abc","text":"{\"r\":1}","source":"C3","md5":"lower"})",
      R"({"password":"abc","text":"{\"r\":2}","source":"D4","content":false})",
      R"({"password":"abc","big":67108865,"source":"F6"})",
  });
  // Split the array into its three objects.
  std::vector<std::string> rawVerbs;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '{' && depth++ == 0) start = i;
    if (raw[i] == '}' && --depth == 0) rawVerbs.push_back("{\"raw\":" + raw.substr(start, i - start + 1) + "}");
  }
  ASSERT_EQ(3u, rawVerbs.size());
  Connect("abc", Feed({Verb(R"({"ok":1})", "A1"),
                       Verb(R"({"ok":2})", "B2", ",\"password\":\"another\""),
                       rawVerbs[0], rawVerbs[1],
                       Verb("this is not json", "E5"),
                       rawVerbs[2],
                       Verb(R"({"ok":3})", "G7"),
                       Verb(R"(["\ud800\u0041"])", "H8")},  // a surrogate that pairs with nothing
                      10));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());

  EXPECT_EQ("8", Text("SELECT VerbsSyncState FROM Datasets")) << "the payload completed";
  EXPECT_EQ(1u, RequestsTo("verbs/$service/processed").size());
  EXPECT_TRUE(log_.Contains(", 7 instructions")) << "the verb without content is skipped";
  EXPECT_TRUE(log_.Contains("Password validation failed for B2"));
  EXPECT_TRUE(log_.Contains("Password validation failed for C3"));
  EXPECT_TRUE(log_.Contains("Verb E5 content is not JSON"));
  EXPECT_TRUE(log_.Contains("Verb F6 is larger than 67108864 bytes once inflated"));
  EXPECT_TRUE(log_.Contains("Verb H8 content is not JSON"));
  EXPECT_EQ("B2\t114\nC3\t114\nE5\t114\nF6\t114\nH8\t114\n", Journal("failed-verbs.journal"));
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_NE(std::string::npos, applied.find("{\"ok\":1}"));
  EXPECT_NE(std::string::npos, applied.find("{\"ok\":3}"));
  EXPECT_EQ(2, std::count(applied.begin(), applied.end(), '\n'));
  EXPECT_EQ(5, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbError=114 AND ReplayAttempts=1"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='D4'"));
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

// A verb whose stored text would be longer than the queue parsers take (short fractions, which the
// JSON library writes with 17 digits: 0.1 as 0.10000000000000001), and verbs holding a number
// beyond the range of a double (which it would write as inf), are recorded as failed; the feed
// goes on.
TEST_F(CloudVerbClientTest, VerbsWhoseStoredTextNoQueueParserTakesAreRecordedAsFailed) {
  const size_t limit = ZDQExt::QueueParser::kMaxVerbTextBytes;
  // Stored as 20 bytes each: just past the limit, while the inflated verb is a fifth of it.
  const std::string raw = VerbClientTest::RawInstructions(
      {R"({"password":"abc","source":"L1","fractions":)" + std::to_string(limit / 20 + 1000) +
       "}"});
  ASSERT_EQ('[', raw.front());
  const std::string overLimit = "{\"raw\":" + raw.substr(1, raw.rfind(']') - 1) + "}";
  Connect("abc", Feed({overLimit, Verb("[1E400]", "N2"), Verb(R"({"n":-1e400})", "N3"),
                       Verb("[1" + std::string(400, '0') + "]", "N4"),
                       Verb("[0.1,1.7976931348623157e308]", "K5")},
                      10));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());

  EXPECT_TRUE(log_.Contains(
      "CloudVerbClient::ProcessDownloadedVerbPayload() Verb L1 is larger than " +
      std::to_string(limit) + " bytes once stored as text"));
  for (const char* verbId : {"N2", "N3", "N4"}) {
    EXPECT_TRUE(log_.Contains(std::string("CloudVerbClient::ProcessDownloadedVerbPayload() Verb ") +
                              verbId + " content is not JSON"))
        << verbId;
  }
  EXPECT_EQ("L1\t114\nN2\t114\nN3\t114\nN4\t114\n", Journal("failed-verbs.journal"));
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(1, std::count(applied.begin(), applied.end(), '\n'));
  EXPECT_NE(std::string::npos,
            applied.find(R"("content":[0.10000000000000001,1.7976931348623157e+308])"))
      << applied;
  EXPECT_EQ(4, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbError=114 AND ReplayAttempts=1"));
  EXPECT_EQ("5", Text("SELECT VerbsSyncState FROM Datasets")) << "the payload completed";
}

TEST_F(CloudVerbClientTest, LockClashSkipsTheDownloadButStillReplays) {
  Connect("abc", std::string(",\"locks\":{") + Quote(kDatasetGuid) +
                     ":{\"$uuid\":\"other-lock\",\"scope\":\"/$verb\",\"clientId\":\"someone-else\","
                     "\"expiry\":\"2099-01-01T00:00:00Z\",\"expired\":false}}");
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::CheckVerbLockAndDownload() Can't aquire lock, lock clash"));
  EXPECT_TRUE(RequestsTo("verbs/").empty());
  for (const auto& line : RequestLines()) EXPECT_NE("DELETE", line.substr(0, 6)) << line;
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Begin"));
}

TEST_F(CloudVerbClientTest, ServerErrorDuringDownloadKeepsTheLockAndTheNextStepRefreshesFirst) {
  Connect("abc", Feed({Verb(R"({"n":1})", "A1")}, 2));
  FakeResponse failure;
  failure.method = "POST";
  failure.pathPattern = "verbs/\\$service/get";
  failure.status = 500;
  failure.count = 4;  // every attempt of one request
  cloud_->Script(failure);

  EXPECT_TRUE(client_->CheckVerbLockAndDownload()) << "the replay still runs and succeeds";
  EXPECT_TRUE(log_.Contains("Exception during DownloadVerbs, Invalid HttpStatus=500"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::DownloadVerbs() Exception during DownloadVerbs, "));
  EXPECT_TRUE(log_.Contains(", error code 500"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::CheckVerbLockAndDownload() Exception when downloading verbs, "));
  EXPECT_LT(LogPos("Exception when downloading verbs"), LastLogPos("CloudVerbClient::ReplayVerbs() Begin"));
  EXPECT_TRUE(client_->GetCloudLock()->IsHeld());
  for (const auto& line : RequestLines()) EXPECT_NE("DELETE", line.substr(0, 6)) << line;
  EXPECT_TRUE(GateOpen()) << "a server error does not close the gate";

  const size_t before = cloud_->Requests().size();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  const auto all = RequestLines();
  ASSERT_GT(all.size(), before + 1);
  EXPECT_NE(std::string::npos, all[before].find("/$service/refresh")) << all[before];
  EXPECT_EQ(1u, RequestsTo("/locks/$service/create").size()) << "the held lock is kept";
  EXPECT_EQ("DELETE", all.back().substr(0, 6));
  EXPECT_NE(std::string::npos, Journal("applied-verbs.journal").find("{\"n\":1}"));
}

TEST_F(CloudVerbClientTest, UnreadablePayloadFailsTheStepAndTheStoredVerbsStillReplay) {
  Connect();
  database_->AddPendingVerb(R"({"v":"stored before"})", "P0", kDatasetGuid);
  FakeResponse garbage;
  garbage.method = "POST";
  garbage.pathPattern = "verbs/\\$service/get";
  garbage.body = "this is not a JSON body";
  garbage.headers = {{"Content-Type", "application/json"}};
  cloud_->Script(garbage);
  const TestSupport::LogCapture log;
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_TRUE(log.Contains("CloudVerbClient::DownloadVerbs() Exception during DownloadVerbs, "));
  EXPECT_TRUE(log.Contains("CloudVerbClient::CheckVerbLockAndDownload() Exception"));
  EXPECT_EQ("DELETE", RequestLines().back().substr(0, 6)) << "released while the gate is open";
  EXPECT_FALSE(client_->GetCloudLock()->IsHeld());
  EXPECT_LT(LogPos("CloudVerbClient::CheckVerbLockAndDownload() Exception"),
            LastLogPos("CloudVerbClient::ReplayVerbs() Begin"));
  EXPECT_EQ("{\"v\":\"stored before\"}\n", Journal("applied-verbs.journal"));
  EXPECT_FALSE(log.Contains("CloudVerbClient::CheckVerbLockAndDownload() End"));
}

TEST_F(CloudVerbClientTest, PayloadThatRepeatsTheRequestedSyncStateEndsThePass) {
  Connect("abc", Feed({}, 2));
  const std::string raw = VerbClientTest::RawInstructions(
      {R"({"password":"abc","text":"{\"again\":1}","source":"R1"})"});
  // Whatever is asked, the service answers with the state it was asked for.
  cloud_->Script(TestSupport::JsonAnswer(
      "POST", "verbs/\\$service/get", 200,
      "{\"$uuid\":\"same-page\",\"$syncState\":\"\",\"instructions\":" + raw + "}", 5));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ(1u, RequestsTo("verbs/$service/get").size());
  EXPECT_TRUE(RequestsTo("verbs/$service/processed").empty()) << "an empty state is not reported";
  EXPECT_TRUE(log_.Contains("CloudVerbClient::DownloadVerbs() A payload came with an empty sync state, the pass ends here"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::DownloadVerbs() End"));
  EXPECT_EQ("DELETE", RequestLines().back().substr(0, 6)) << "the lock is given back";
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='R1'"));

  // The next cycle asks again, once, and stores nothing of the same page again.
  PassTheReleaseDelay();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ(2u, RequestsTo("verbs/$service/get").size());
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='R1'"));
}

// A feed that leads back to a state asked for earlier in the pass, not only to the last one, ends the
// pass there: S0 -> S1 -> S0 would otherwise go round for as long as the service answers.
TEST_F(CloudVerbClientTest, FeedThatComesBackToAnEarlierSyncStateEndsThePass) {
  Connect("abc", Feed({}, 2));
  TestSupport::ExecSql(dbPath_, "UPDATE Datasets SET VerbsSyncState=CAST('S0' AS BLOB);");
  const std::string raw = VerbClientTest::RawInstructions(
      {R"({"password":"abc","text":"{\"round\":1}","source":"R1"})"});
  for (int page = 0; page < 6; ++page) {
    const std::string next = page % 2 == 0 ? "S1" : "S0";
    cloud_->Script(TestSupport::JsonAnswer(
        "POST", "verbs/\\$service/get", 200,
        "{\"$uuid\":\"page-" + std::to_string(page) + "\",\"$syncState\":\"" + next +
            "\",\"instructions\":" + raw + "}"));
  }

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  const auto gets = RequestsTo("verbs/$service/get");
  ASSERT_EQ(2u, gets.size());
  EXPECT_NE(std::string::npos, gets[0].body.find("\"syncState\":\"S0\""));
  EXPECT_NE(std::string::npos, gets[1].body.find("\"syncState\":\"S1\""));
  EXPECT_EQ(2u, RequestsTo("verbs/$service/processed").size());
  EXPECT_TRUE(log_.Contains(
      "CloudVerbClient::DownloadVerbs() The sync state S0 was already asked for in this pass, the pass ends here"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::DownloadVerbs() End"));
  EXPECT_EQ("S0", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_EQ("DELETE", RequestLines().back().substr(0, 6)) << "the lock is given back";
}

// The states a pass has asked for are kept to end a feed that comes back to one of them, but not
// whole: a feed of long sync states costs the memory of one page at a time, not of every page.
TEST_F(CloudVerbClientTest, LongSyncStatesCostOnePageAtATime) {
  if (TestSupport::kSanitized) GTEST_SKIP() << "peak memory under a sanitizer says nothing";
  ASSERT_TRUE(Platform::LargeAllocations::ReturnToTheSystemWhenFreed()) << "as the program does";
  Connect("abc", Feed({}, 2));
  const std::string raw = VerbClientTest::RawInstructions(
      {R"({"password":"abc","text":"{\"n\":1}","source":"L1"})"});
  constexpr int kPages = 24;
  constexpr size_t kStateBytes = 4u << 20;
  for (int page = 0; page < kPages; ++page) {
    const std::string state = std::to_string(page) + std::string(kStateBytes, 'S');
    cloud_->Script(TestSupport::JsonAnswer(
        "POST", "verbs/\\$service/get", 200,
        "{\"$uuid\":\"page-" + std::to_string(page) + "\",\"$syncState\":\"" + state +
            "\",\"instructions\":" + raw + "}"));
  }
  if (!TestSupport::ResetPeakResident()) GTEST_SKIP() << "the peak resident memory cannot be reset";
  const long long before = TestSupport::PeakResident();

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  const long long growth = TestSupport::PeakResident() - before;
  EXPECT_EQ(static_cast<size_t>(kPages), RequestsTo("verbs/$service/processed").size());
  // Every state kept whole would take kPages * kStateBytes on top of what one page costs.
  EXPECT_LT(growth, static_cast<long long>(kPages * kStateBytes * 2 / 3)) << growth;
}

// A service that answers a page with the very state it was asked with hands the same verbs over at
// every cycle: each is stored and applied once, and a payload that then moves on brings none of
// them back either.
TEST_F(CloudVerbClientTest, PageAnsweredWithItsOwnStateAppliesEachVerbOnce) {
  Connect("abc", Feed({}, 3));
  TestSupport::ExecSql(dbPath_, "UPDATE Datasets SET VerbsSyncState=CAST('S' AS BLOB);");
  const std::vector<std::string> three = {
      R"({"password":"abc","text":"{\"n\":1}","source":"A-1"})",
      R"({"password":"abc","text":"{\"n\":2}","source":"B-2"})",
      R"({"password":"abc","text":"{\"n\":3}","source":"C-3"})"};
  constexpr int kCycles = 4;
  cloud_->Script(TestSupport::JsonAnswer(
      "POST", "verbs/\\$service/get", 200,
      "{\"$uuid\":\"same-page\",\"$syncState\":\"S\",\"instructions\":" +
          VerbClientTest::RawInstructions(three) + "}",
      kCycles));
  std::vector<std::string> moved = three;
  moved.push_back(R"({"password":"abc","text":"{\"n\":4}","source":"D-4"})");
  cloud_->Script(TestSupport::JsonAnswer(
      "POST", "verbs/\\$service/get", 200,
      "{\"$uuid\":\"next-page\",\"$syncState\":\"T\",\"instructions\":" +
          VerbClientTest::RawInstructions(moved) + "}"));

  for (int cycle = 0; cycle <= kCycles; ++cycle) {
    if (cycle > 0) PassTheReleaseDelay();
    EXPECT_TRUE(client_->CheckVerbLockAndDownload()) << cycle;
  }
  EXPECT_EQ(static_cast<size_t>(kCycles + 2), RequestsTo("verbs/$service/get").size());
  EXPECT_EQ("T", Text("SELECT VerbsSyncState FROM Datasets"));
  for (const char* verbId : {"A1", "B2", "C3", "D4"}) {
    EXPECT_EQ(1, Int(std::string("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='") + verbId + "'"))
        << verbId;
  }
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(4, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ProcessDownloadedVerbPayload() Verb B2 was stored at an "
                            "earlier fetch; it is not stored again"));
}

// An empty state in the middle of a feed is no position: it is not stored, the pass ends there, and
// the next pass goes on from the state stored before it, storing none of that page's verbs again.
TEST_F(CloudVerbClientTest, EmptyStateInTheMiddleOfAFeedAppliesNoVerbTwice) {
  std::vector<std::string> feed;
  std::vector<std::string> raw;
  for (int n = 1; n <= 9; ++n) {
    const std::string text = "{\"n\":" + std::to_string(n) + "}";
    const std::string source = "V" + std::to_string(n);
    feed.push_back(Verb(text, source));
    raw.push_back("{\"password\":\"abc\",\"text\":" + Quote(text) + ",\"source\":" + Quote(source) + "}");
  }
  Connect("abc", Feed(feed, 3));
  cloud_->Script(TestSupport::JsonAnswer(
      "POST", "verbs/\\$service/get", 200,
      "{\"$uuid\":\"p1\",\"$syncState\":\"3\",\"instructions\":" +
          VerbClientTest::RawInstructions({raw[0], raw[1], raw[2]}) + "}"));
  cloud_->Script(TestSupport::JsonAnswer(
      "POST", "verbs/\\$service/get", 200,
      "{\"$uuid\":\"p2\",\"$syncState\":\"\",\"instructions\":" +
          VerbClientTest::RawInstructions({raw[3], raw[4], raw[5]}) + "}"));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("3", Text("SELECT VerbsSyncState FROM Datasets")) << "the empty state is not stored";
  EXPECT_EQ(2u, RequestsTo("verbs/$service/get").size());
  EXPECT_EQ(1u, RequestsTo("verbs/$service/processed").size()) << "the empty state is not reported";
  EXPECT_TRUE(log_.Contains("CloudVerbClient::DownloadVerbs() A payload came with an empty sync state, "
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

// Verbs without an identifier cannot be told apart: each is recorded as failed, with a log line,
// beside the verbs of the page that have one.
TEST_F(CloudVerbClientTest, VerbsWithoutAnIdentifierAreEachRecordedAsFailed) {
  Connect("abc", Feed({}, 5));
  const std::string raw = VerbClientTest::RawInstructions(
      {R"({"password":"abc","text":"{\"n\":1}","source":"A1"})",
       R"({"password":"abc","text":"{\"n\":2}"})",
       R"({"password":"abc","text":"{\"n\":3}","source":"---"})",
       R"({"password":"abc","text":"{\"n\":4}","source":""})",
       R"({"password":"abc","text":"{\"n\":5}","source":"E5"})"});
  cloud_->Script(TestSupport::JsonAnswer(
      "POST", "verbs/\\$service/get", 200,
      "{\"$uuid\":\"p1\",\"$syncState\":\"5\",\"instructions\":" + raw + "}"));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("5", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_EQ(3, log_.Count("CloudVerbClient::ProcessDownloadedVerbPayload() A verb (apply) without a "
                          "SourceIdentifier is recorded as failed"));
  EXPECT_EQ(3, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='' AND VerbError=114"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbError=0"));
  EXPECT_EQ("\t114\n", Journal("failed-verbs.journal")) << "reported under their (empty) VerbId";
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(2, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

// Large pages cost a few times their size while they are handled and give that memory back: after
// six pages of 19 MB, each a verb and a million short strings beside it (the shape that costs the
// most per byte that the value count lets through), the resident memory is close to what it was
// before the pass, whichever threads held the pages' values.
TEST_F(CloudVerbClientTest, LargePagesGiveTheirMemoryBack) {
  if (TestSupport::kSanitized) GTEST_SKIP() << "memory under a sanitizer says nothing";
  ASSERT_TRUE(Platform::LargeAllocations::ReturnToTheSystemWhenFreed()) << "as the program does";
  Connect("abc", Feed({}, 2));
  const std::string raw = VerbClientTest::RawInstructions(
      {R"({"password":"abc","text":"{\"n\":1}","source":"P1"})"});
  constexpr int kPages = 6;
  constexpr size_t kPageBytes = 19u * 1000u * 1000u;
  for (int page = 0; page < kPages; ++page) {
    std::string body = "{\"$uuid\":\"page-" + std::to_string(page) + "\",\"$syncState\":\"S" +
                       std::to_string(page) + "\",\"instructions\":" + raw + ",\"pad\":[\"\"";
    body.reserve(kPageBytes + 32);
    while (body.size() < kPageBytes) body += ",\"aaaaaaaaaaaaaaaaa\"";
    cloud_->Script(TestSupport::JsonAnswer("POST", "verbs/\\$service/get", 200, body + "]}"));
  }
  if (!TestSupport::ResetPeakResident()) GTEST_SKIP() << "the peak resident memory cannot be reset";
  const long long idle = TestSupport::Resident();

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  const long long peak = TestSupport::PeakResident() - idle;
  const long long kept = TestSupport::Resident() - idle;
  EXPECT_EQ(static_cast<size_t>(kPages), RequestsTo("verbs/$service/processed").size());
  EXPECT_EQ("S5", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_LT(peak, static_cast<long long>(10 * kPageBytes)) << "peak grew by " << (peak >> 20)
                                                             << " MiB";
  EXPECT_LT(kept, 24LL << 20) << "kept " << (kept >> 20) << " MiB";
}

TEST_F(CloudVerbClientTest, RefusedProcessedReportIsNotAFailure) {
  Connect("abc", Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2"), Verb(R"({"n":3})", "C3")}, 2) +
                     ",\"processed_status\":403");
  const TestSupport::LogCapture log;
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ(2u, RequestsTo("verbs/$service/processed").size());
  EXPECT_EQ(3u, RequestsTo("verbs/$service/get").size()) << "the pass went on after each refusal";
  EXPECT_EQ("3", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_FALSE(log.Contains("GetPayloadStatus")) << log.Text();
  EXPECT_FALSE(log.Contains("Exception")) << log.Text();
  EXPECT_EQ(3, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

// ---- a stop during the pass ----

// A stop asked for while the first page is on its way: the pass ends at that page, which is stored;
// it is reported and the lock given back (one attempt each) unless the gate closed meanwhile.
struct StopCase {
  const char* name;
  int answer;        // status of the delayed page answer: 200 (the feed's page) or a failure
  bool closeGate;    // the gate closes with the stop (the server is known to be unreachable)
  bool reported;     // the page's processed report is sent
  bool released;     // the lock release is sent
};

class CloudVerbClientStopTest : public CloudVerbClientTest,
                                public ::testing::WithParamInterface<StopCase> {
 protected:
  void TearDown() override {
    UtilsLib::ServiceStop::ClearForTests();
    AuthThreadEvent(dataPath_).Resume();
    CloudVerbClientTest::TearDown();
  }
};

TEST_P(CloudVerbClientStopTest, AStopKeepsFaithWithAReachableServer) {
  const StopCase& c = GetParam();
  Connect("abc", Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2"), Verb(R"({"n":3})", "C3")}, 2));
  FakeResponse slow;
  slow.method = "POST";
  slow.pathPattern = "verbs/\\$service/get";
  slow.delayMs = 700;
  slow.status = c.answer;
  slow.passthrough = c.answer == 200;
  cloud_->Script(slow);
  std::thread stopper([&] {
    while (RequestsTo("verbs/$service/get").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    UtilsLib::ServiceStop::Request();
    if (c.closeGate) AuthThreadEvent(dataPath_).Pause(20000);
  });
  client_->CheckVerbLockAndDownload();
  stopper.join();

  EXPECT_EQ(1u, RequestsTo("verbs/$service/get").size()) << "no further page after the stop";
  EXPECT_EQ(c.reported ? 1u : 0u, RequestsTo("verbs/$service/processed").size());
  size_t deletes = 0;
  for (const auto& line : RequestLines()) deletes += line.substr(0, 6) == "DELETE";
  EXPECT_EQ(c.released ? 1u : 0u, deletes);
  EXPECT_EQ(c.answer == 200 ? "2" : "", Text("SELECT VerbsSyncState FROM Datasets"));
  if (c.answer == 200) {
    EXPECT_TRUE(log_.Contains("The service is stopping, the pass ends here"));
    EXPECT_FALSE(log_.Contains("Exception when downloading verbs")) << "a normal end of the pass";
  }
  if (c.answer == 200 && !c.reported) {
    EXPECT_TRUE(log_.Contains("The service is stopping and the gate is closed, payload "));
  }
  if (!c.released) {
    EXPECT_TRUE(log_.Contains("The service is stopping and the gate is closed, cloud lock on ("));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stop, CloudVerbClientStopTest,
    ::testing::Values(StopCase{"PageStoredReportedReleased", 200, false, true, true},
                      StopCase{"FailedPageStillReleases", 500, false, false, true},
                      StopCase{"ClosedGateSendsNeither", 200, true, false, false}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A stored password that does not decrypt with the service pass phrase (a typo, or the example
// secrets file's placeholder) would make every verb fail its check and use up the feed: such a
// dataset is not downloaded, its folder is named once on standard error and in the log every cycle,
// and the verbs already stored are still replayed.
class CloudVerbClientPasswordTest : public CloudVerbClientTest,
                                    public ::testing::WithParamInterface<const char*> {};

TEST_P(CloudVerbClientPasswordTest, PasswordThatDoesNotDecryptDownloadsNothing) {
  servicePassPhrase_ = GetParam();
  testing::internal::CaptureStderr();
  Connect("abc", Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2")}, 2));
  const std::string standardError = testing::internal::GetCapturedStderr();
  database_->AddPendingVerb(R"({"v":"stored before"})", "P0", kDatasetGuid);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  const std::string laterError = testing::internal::GetCapturedStderr();

  EXPECT_EQ(1, std::count(standardError.begin(), standardError.end(), '\n')) << standardError;
  EXPECT_NE(std::string::npos, standardError.find("\"" + dataPath_ + "\" does not decrypt"))
      << standardError;
  EXPECT_EQ("", laterError);
  EXPECT_EQ(2, log_.Count("CloudVerbClient::CheckVerbLockAndDownload() The verb password of " +
                          dataPath_ + " does not decrypt, its verbs are not downloaded"));
  EXPECT_TRUE(RequestsTo("/locks/").empty()) << "no lock is taken";
  EXPECT_TRUE(RequestsTo("verbs/").empty()) << "nothing is asked for";
  EXPECT_EQ("", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_EQ("", Journal("failed-verbs.journal"));
  EXPECT_EQ("{\"v\":\"stored before\"}\n", Journal("applied-verbs.journal"));
}

// A typo in the pass phrase, and the example secrets file's placeholder.
INSTANTIATE_TEST_SUITE_P(PassPhrases, CloudVerbClientPasswordTest,
                         ::testing::Values("test service pass phrasE", "00000,0"));

// A verb password that is not there to be read when the client is made (none stored yet, or the
// store locked at that moment) would give the cipher of the empty pass phrase, under which every
// verb fails its check and the feed is used up: nothing is downloaded until the password can be
// read, and it is read again at each step.
class CloudVerbClientMissingPasswordTest : public CloudVerbClientTest,
                                           public ::testing::WithParamInterface<bool> {};

// Parameter: false, none stored until after the first step; true, stored, but the store locked
// while the client is made.
TEST_P(CloudVerbClientMissingPasswordTest, PasswordNotReadYetDownloadsNothingUntilItIs) {
  const bool stored = GetParam();
  storeTiming_ = DatabaseLib::ServerDatabase::Timing{10, std::make_shared<TestSupport::RetryClock>()};
  AddDataset(kClientId, stored ? "abc" : "");
  SeedCloud(Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2")}, 2));
  testing::internal::CaptureStderr();
  {
    DatabaseLib::SQLiteDB other(0);
    ASSERT_EQ(0, other.EnsureOpen(dbPath_));
    if (stored) {
      ASSERT_EQ(0, other.ExecuteStatement("BEGIN EXCLUSIVE;"));
    }
    MakeClient();
    if (stored) {
      ASSERT_EQ(0, other.ExecuteStatement("ROLLBACK;"));
    }
  }
  ASSERT_TRUE(client_->SetCloudGuid(kDatasetGuid, kClientId));
  if (!stored) {
    EXPECT_FALSE(client_->CheckVerbLockAndDownload());
    EXPECT_FALSE(client_->CheckVerbLockAndDownload());
    EXPECT_TRUE(RequestsTo("verbs/").empty()) << "nothing is asked for";
    EXPECT_EQ(2, log_.Count("CloudVerbClient::CheckVerbLockAndDownload() No verb password of " +
                            dataPath_ + " could be read, its verbs are not downloaded"));
    EXPECT_EQ("", Journal("failed-verbs.journal"));
    std::string hex;
    for (unsigned char b : VerbClientTest::StoredPassword("abc")) {
      const char* digits = "0123456789ABCDEF";
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    TestSupport::ExecSql(dbPath_, "UPDATE Datasets SET EncryptionPassword=X'" + hex + "';");
  }
  const std::string standardError = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stored ? 0 : 1, std::count(standardError.begin(), standardError.end(), '\n'))
      << standardError;

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("", Journal("failed-verbs.journal"));
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(2, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_EQ("2", Text("SELECT VerbsSyncState FROM Datasets"));
}

INSTANTIATE_TEST_SUITE_P(NoneStoredOrStoreLocked, CloudVerbClientMissingPasswordTest,
                         ::testing::Values(false, true));

// The stored password is read at each step: one that did not decrypt and is mended in the store, or
// a usable one changed there, is used from the next step on, without a restart.
TEST_F(CloudVerbClientTest, PasswordChangedInTheStoreIsUsedFromTheNextStep) {
  const auto hexOf = [](const std::string& bytes) {
    std::string hex;
    for (unsigned char b : bytes) {
      hex += "0123456789ABCDEF"[b >> 4];
      hex += "0123456789ABCDEF"[b & 15];
    }
    return hex;
  };
  const std::string setPassword = "UPDATE Datasets SET EncryptionPassword=X'";
  // Sixteen bytes whose last block does not unpad under the service cipher.
  const std::string damaged = setPassword + "00112233445566778899AABBCCDDEEFF';";
  AddDataset(kClientId, "abc");
  TestSupport::ExecSql(dbPath_, damaged);
  SeedCloud(Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2")}, 2));
  testing::internal::CaptureStderr();
  MakeClient();
  ASSERT_TRUE(client_->SetCloudGuid(kDatasetGuid, kClientId));
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  const std::string standardError = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, std::count(standardError.begin(), standardError.end(), '\n')) << standardError;
  EXPECT_EQ(2, log_.Count("CloudVerbClient::CheckVerbLockAndDownload() The verb password of " +
                          dataPath_ + " does not decrypt, its verbs are not downloaded"));
  EXPECT_TRUE(RequestsTo("verbs/").empty());

  TestSupport::ExecSql(dbPath_, setPassword + hexOf(VerbClientTest::StoredPassword("abc")) + "';");
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("2", Text("SELECT VerbsSyncState FROM Datasets"));
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(2, std::count(applied.begin(), applied.end(), '\n')) << applied;

  // Changed again while running: the next step no longer downloads under the old one.
  const size_t asked = RequestsTo("verbs/$service/get").size();
  TestSupport::ExecSql(dbPath_, damaged);
  PassTheReleaseDelay();
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ(3, log_.Count("CloudVerbClient::CheckVerbLockAndDownload() The verb password of " +
                          dataPath_ + " does not decrypt, its verbs are not downloaded"));
  EXPECT_EQ(asked, RequestsTo("verbs/$service/get").size()) << "no request after the change";
}

// A verb whose content is not base64 is recorded as failed, and the feed goes on past it.
TEST_F(CloudVerbClientTest, VerbWhoseContentIsNotBase64IsRecordedAsFailed) {
  Connect("abc", Feed({}, 2));
  const std::string raw = VerbClientTest::RawInstructions(
      {R"({"password":"abc","text":"{\"n\":1}","source":"A1"})",
       R"({"password":"abc","text":"{\"n\":3}","source":"C3"})"});
  const size_t second = raw.find(", {\"");
  ASSERT_NE(std::string::npos, second);
  const std::string page = raw.substr(0, second) +
      R"(,{"verb":"apply","content":"not base64!","$properties":{"SourceIdentifier":"B2","MD5":"00"}})" +
      raw.substr(second);
  cloud_->Script(TestSupport::JsonAnswer(
      "POST", "verbs/\\$service/get", 200,
      "{\"$uuid\":\"page-1\",\"$syncState\":\"S1\",\"instructions\":" + page + "}"));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("S1", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_EQ(1u, RequestsTo("verbs/$service/processed").size());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ProcessDownloadedVerbPayload() Verb B2 content is not base64"));
  EXPECT_EQ("B2\t114\n", Journal("failed-verbs.journal"));
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(2, std::count(applied.begin(), applied.end(), '\n')) << applied;
}

// A refusal that makes the store roll the page's whole transaction back leaves nothing of the page
// stored, its sync state included: the verbs stored before the refused one are not lost. The refused
// verb does not hold up the feed: at the next fetch of its page it is recorded as failed on its own
// or, when the store refuses that too, its failure is reported to the queue parser; the rest of the
// page, and the pages after it, arrive.
struct RefusedVerbCase {
  const char* name;
  const char* trigger;
  const char* settledLine;  // what the second fetch does with X2
};

class CloudVerbClientRefusedVerbTest : public CloudVerbClientTest,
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
        RefusedVerbCase{"RollbackOfItsText",
                        "CREATE TRIGGER refuse BEFORE INSERT ON VerbsPending WHEN NEW.VerbId='X2' AND"
                        " NEW.Verb IS NOT NULL BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;",
                        ", refused by the store, is recorded as failed"},
        RefusedVerbCase{"RollbackOfEveryRow",
                        "CREATE TRIGGER refuse BEFORE INSERT ON VerbsPending WHEN NEW.VerbId='X2'"
                        " BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;",
                        " cannot be recorded as failed, SQLITE_CONSTRAINT[19]: refused; its failure is "
                        "reported to the queue parser"},
        RefusedVerbCase{"AbortOfEveryRow",
                        "CREATE TRIGGER refuse BEFORE INSERT ON VerbsPending WHEN NEW.VerbId='X2'"
                        " BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                        " cannot be recorded as failed, SQLITE_CONSTRAINT[19]: refused; its failure is "
                        "reported to the queue parser"}),
    [](const ::testing::TestParamInfo<RefusedVerbCase>& info) { return std::string(info.param.name); });

// ---- store failures ----

// A payload that the store does not take because of the store's own state (a write it refuses, a
// missing table, a lock held elsewhere) is neither recorded nor reported: nothing of it stays
// stored, the step fails, the stored verbs are still replayed, and the next cycle fetches the same
// page again.
enum class StoreFault { kStateRefused, kMissingTable, kBusy };

class CloudVerbClientStoreFaultTest : public CloudVerbClientTest,
                                      public ::testing::WithParamInterface<StoreFault> {
 protected:
  void SetUp() override {
    CloudVerbClientTest::SetUp();
    storeTiming_ = DatabaseLib::ServerDatabase::Timing{10, std::make_shared<TestSupport::RetryClock>()};
  }
  void TearDown() override {
    other_.reset();
    CloudVerbClientTest::TearDown();
  }
  void SetFault() {
    switch (GetParam()) {
      case StoreFault::kStateRefused:
        TestSupport::ExecSql(dbPath_, "CREATE TRIGGER refuse BEFORE UPDATE OF VerbsSyncState ON Datasets"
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
      case StoreFault::kStateRefused: TestSupport::ExecSql(dbPath_, "DROP TRIGGER refuse;"); break;
      case StoreFault::kMissingTable:
        TestSupport::ExecSql(dbPath_, "ALTER TABLE Elsewhere RENAME TO VerbsPending;");
        break;
      case StoreFault::kBusy: ASSERT_EQ(0, other_->ExecuteStatement("ROLLBACK;")); break;
    }
  }
  std::string ExpectedLine() const {
    switch (GetParam()) {
      case StoreFault::kStateRefused:  // the payload is named with its sync state
        return " with sync state 2 could not be stored, SQLITE_CONSTRAINT[19]: database or disk is full";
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
  Connect("abc", Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2"), Verb(R"({"n":3})", "C3")},
                      2));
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
TEST_F(CloudVerbClientTest, StoreFailureDuringTheDownloadStillReplaysTheStoredVerbs) {
  Connect("abc", Feed({Verb(R"({"n":1})", "A1")}, 2));
  database_->AddPendingVerb(R"({"v":"stored before"})", "P0", kDatasetGuid);
  TestSupport::ExecSql(dbPath_, "CREATE TRIGGER refuse BEFORE UPDATE OF VerbsSyncState ON Datasets"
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

// A verb that the store refuses for its own values would be refused at every attempt: it is recorded
// as failed and the feed goes on; when even that is refused, its page waits one fetch, at which
// the failure is reported to the queue parser. A VerbId far beyond a kilobyte is no such value: it
// is stored and applied like any other.
TEST_F(CloudVerbClientTest, VerbsTheStoreRefusesDoNotHoldUpTheFeed) {
  const std::string longId(5000, 'L');
  Connect("abc", Feed({Verb(R"({"n":1})", longId), Verb(R"({"n":2})", "N2"),
                       Verb(R"({"n":3})", "R3"), Verb(R"({"n":4})", "X4"), Verb(R"({"n":5})", "N5"),
                       Verb(R"({"n":6})", "Y6", ",\"password\":\"another\"")},
                      1));
  // R3's text is refused; X4, and Y6 which fails its check, are refused whatever is written.
  TestSupport::ExecSql(dbPath_, "CREATE TRIGGER refuse BEFORE INSERT ON VerbsPending"
                                " WHEN (NEW.VerbId='R3' AND NEW.Verb IS NOT NULL) OR NEW.VerbId IN ('X4','Y6')"
                                " BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  // X4's page waits one fetch, and so does Y6's.
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ(4u, RequestsTo("verbs/$service/get").size());
  EXPECT_EQ("3", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ProcessDownloadedVerbPayload() Verb X4 cannot be recorded "
                            "as failed either, SQLITE_CONSTRAINT[19]: refused"));
  EXPECT_EQ("R3\t114\n", Journal("failed-verbs.journal"));
  PassTheReleaseDelay();
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("5", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ProcessDownloadedVerbPayload() Verb Y6 cannot be recorded "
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
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ProcessDownloadedVerbPayload() Verb R3 was refused by the "
                            "store, SQLITE_CONSTRAINT[19]: refused; it is recorded as failed"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ProcessDownloadedVerbPayload() Verb X4 cannot be recorded "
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

class CloudVerbClientEveryVerbRefusedTest : public CloudVerbClientTest,
                                            public ::testing::WithParamInterface<EveryVerbRefused> {};

TEST_P(CloudVerbClientEveryVerbRefusedTest, StoreThatRefusesEveryVerbHoldsThePage) {
  Connect("abc", Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2")}, 2));
  TestSupport::ExecSql(dbPath_, GetParam().fault);

  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("", Text("SELECT VerbsSyncState FROM Datasets")) << "the page is fetched again";
  EXPECT_TRUE(RequestsTo("verbs/$service/processed").empty());
  EXPECT_EQ("", Journal("failed-verbs.journal"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ProcessDownloadedVerbPayload() Verb A1 was refused by "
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
        EveryVerbRefused{
            "NotNullColumn",
            "ALTER TABLE VerbsPending RENAME TO Kept;"
            "CREATE TABLE VerbsPending(id INTEGER, Verb BLOB, DatasetId TEXT, ReplayAttempts INTEGER,"
            " VerbId TEXT, ReceivedTime TEXT, Source TEXT, VerbError INTEGER, Extra TEXT NOT NULL);",
            "DROP TABLE VerbsPending; ALTER TABLE Kept RENAME TO VerbsPending;"},
        EveryVerbRefused{"WaitingVerbsRefused",
                         "CREATE TRIGGER refuse BEFORE INSERT ON VerbsPending WHEN NEW.Verb IS NOT NULL"
                         " BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                         "DROP TRIGGER refuse;"}),
    [](const ::testing::TestParamInfo<EveryVerbRefused>& info) { return std::string(info.param.name); });

// A sync state that cannot be read is not an empty one: the pass does not fetch the feed again
// from its start.
TEST_F(CloudVerbClientTest, UnreadableSyncStateFailsThePassWithoutARequest) {
  Connect("abc", Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2"), Verb(R"({"n":3})", "C3")}, 2));
  TestSupport::ExecSql(dbPath_, "UPDATE Datasets SET VerbsSyncState=CAST('2' AS BLOB);");
  TestSupport::ExecSql(dbPath_, "ALTER TABLE Datasets RENAME COLUMN VerbsSyncState TO Elsewhere;");
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::DownloadVerbs() Sync state could not be read, "
                            "SQLITE_ERROR[1]: no such column: VerbsSyncState"));
  EXPECT_TRUE(RequestsTo("verbs/$service/get").empty());
  EXPECT_FALSE(client_->GetCloudLock()->IsHeld());

  TestSupport::ExecSql(dbPath_, "ALTER TABLE Datasets RENAME COLUMN Elsewhere TO VerbsSyncState;");
  PassTheReleaseDelay();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  const auto gets = RequestsTo("verbs/$service/get");
  ASSERT_FALSE(gets.empty());
  EXPECT_NE(std::string::npos, gets[0].body.find("\"syncState\":\"2\"")) << gets[0].body;
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(1, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_NE(std::string::npos, applied.find("\"content\":{\"n\":3}")) << applied;
}

// ---- replay ----

std::string PluginPath() {
  const char* bin = std::getenv("OX70SVC_BINARY_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/test_plugins/ox70svc_test_queue_parser.so";
}

TEST_F(CloudVerbClientTest, ReplayReportsFailuresThenOffersVerbsInVerbIdOrderOnce) {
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
  EXPECT_EQ("create\n"
            "failed F 114 " + dataPath_ + "\n"
            "verb 0 " + dataPath_ + " {\"v\":\"a\"}\n"
            "verb 0 " + dataPath_ + " {\"v\":\"b\"}\n"
            "verb 0 " + dataPath_ + " {\"v\":\"refuse-me\"}\n"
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
TEST_F(CloudVerbClientTest, AppliedVerbWhoseMoveFailsIsNeverOfferedAgain) {
  storeTiming_ = DatabaseLib::ServerDatabase::Timing{10, std::make_shared<TestSupport::RetryClock>()};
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
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Verb A was applied but could not be moved to "
                            "VerbsProcessed, SQLITE_BUSY[5]: database is locked"));
  EXPECT_FALSE(log_.Contains("Replayed verb B"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() End(false)"));
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Verb A, applied before, still could not be "
                            "moved to VerbsProcessed, SQLITE_BUSY[5]: database is locked"));
  EXPECT_EQ("{\"v\":\"a\"}\n", Journal("applied-verbs.journal"));
  ASSERT_EQ(0, reader.ExecuteStatement("COMMIT;"));
  EXPECT_EQ(3, Int("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=0"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsProcessed"));

  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Verb A, applied before, moved to VerbsProcessed"));
  EXPECT_EQ("{\"v\":\"a\"}\n{\"v\":\"b\"}\n{\"v\":\"c\"}\n", Journal("applied-verbs.journal"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(3, Int("SELECT COUNT(DISTINCT VerbId) FROM VerbsProcessed"));
  EXPECT_EQ(3, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

// The store is free while the queue parser works: a parser that writes to the store inside its
// call, as another program with a short busy time-out, is never refused, nor is one that reads
// while a large verb is applied (whose move no longer fits SQLite's page cache).
TEST_F(CloudVerbClientTest, StoreStaysFreeWhileTheQueueParserWorks) {
  struct Case {
    const char* name;
    size_t verbBytes;
  };
  const Case cases[] = {{"small verbs", 10}, {"a 4 MB verb", 4u << 20}};
  Connect();
  ScopedEnv plugin("OX70SVC_QUEUE_PARSER", PluginPath());
  // Each call reads VerbsPending and adds one SETTINGS row, waiting at most 200 ms for a lock.
  ScopedEnv onCall("OX70SVC_TEST_PLUGIN_ON_CALL",
                   "python3 -c \"import sqlite3, sys; db = sqlite3.connect(sys.argv[1], timeout=0.2);"
                   " db.execute('SELECT COUNT(*) FROM VerbsPending').fetchall();"
                   " db.execute('INSERT INTO SETTINGS(ProxyDomain) VALUES(1)'); db.commit()\" " +
                       dbPath_);
  int calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string filler(c.verbBytes, 'x');
    database_->AddFailedVerb(std::string("F") + c.name, kDatasetGuid);
    database_->AddPendingVerb(R"({"v":"a)" + filler + "\"}", std::string("A") + c.name, kDatasetGuid);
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
TEST_F(CloudVerbClientTest, AppliedVerbWhoseMoveFailsAfterItsTrialIsNeverOfferedAgain) {
  Connect();
  database_->AddPendingVerb(R"({"v":"a"})", "A", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"b"})", "B", kDatasetGuid);
  const std::string pluginLog = home_.File("plugin.log");
  ScopedEnv logEnv("OX70SVC_TEST_PLUGIN_LOG", pluginLog);
  ScopedEnv plugin("OX70SVC_QUEUE_PARSER", PluginPath());
  {
    ScopedEnv onCall("OX70SVC_TEST_PLUGIN_ON_CALL",
                     "python3 -c \"import sqlite3, sys; db = sqlite3.connect(sys.argv[1]);"
                     " db.execute('CREATE TRIGGER keep BEFORE DELETE ON VerbsPending BEGIN SELECT"
                     " RAISE(ABORT, ' + chr(39) + 'deletes refused' + chr(39) + '); END'); db.commit()\" " +
                         dbPath_);
    EXPECT_FALSE(client_->ReplayVerbs());
  }
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Verb A was applied but could not be moved to "
                            "VerbsProcessed, SQLITE_CONSTRAINT[19]: deletes refused"))
      << log_.Text();
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Verb A, applied before, still could not be "
                            "moved to VerbsProcessed, SQLITE_CONSTRAINT[19]: deletes refused"));
  EXPECT_EQ("create\nverb 0 " + dataPath_ + " {\"v\":\"a\"}\ndestroy\n", ReadFile(pluginLog));

  TestSupport::ExecSql(dbPath_, "DROP TRIGGER keep;");
  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_EQ("create\nverb 0 " + dataPath_ + " {\"v\":\"a\"}\ndestroy\n"
            "create\nverb 0 " + dataPath_ + " {\"v\":\"b\"}\ndestroy\n",
            ReadFile(pluginLog));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ("A,B", Text("SELECT group_concat(VerbId) FROM (SELECT VerbId FROM VerbsProcessed ORDER BY id)"));
}

// A store that refuses the delete of a move: the verb applied is never applied again; its move is
// retried cycle after cycle, and nothing else is offered (nor downloaded) meanwhile. From then on
// each move is tried before its verb is offered: a later verb whose move the store refuses waits
// unapplied over cycles, and each verb is applied once when the store takes its move.
TEST_F(CloudVerbClientTest, VerbWhoseMoveIsRefusedWaitsUnappliedOverCycles) {
  Connect("abc", Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2")}, 5));
  const auto refuseDeletesOf = [&](const std::string& verbId) {
    TestSupport::ExecSql(dbPath_, "DROP TRIGGER IF EXISTS keep; CREATE TRIGGER keep BEFORE DELETE ON VerbsPending"
                                  " WHEN OLD.VerbId='" + verbId +
                                      "' BEGIN SELECT RAISE(ABORT, 'deletes refused'); END;");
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
  EXPECT_EQ(1, log_.Count("CloudVerbClient::ReplayVerbs() Verb A1 was applied but could not be moved to "
                          "VerbsProcessed, SQLITE_CONSTRAINT[19]: deletes refused"))
      << log_.Text();
  EXPECT_LE(2, log_.Count("CloudVerbClient::ReplayVerbs() Verb A1, applied before, still could not be "
                          "moved to VerbsProcessed, SQLITE_CONSTRAINT[19]: deletes refused"));
  EXPECT_EQ(1, appliedLines());
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsProcessed"));

  refuseDeletesOf("B2");
  cycles(3);
  EXPECT_LE(3, log_.Count("CloudVerbClient::ReplayVerbs() Verb B2 is not offered, its move to "
                          "VerbsProcessed cannot be made, SQLITE_CONSTRAINT[19]: deletes refused"))
      << log_.Text();
  EXPECT_EQ(1, appliedLines());
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='A1'"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='B2' AND ReplayAttempts=0"));

  TestSupport::ExecSql(dbPath_, "DROP TRIGGER keep;");
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ(2, appliedLines());
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ("A1,B2", Text("SELECT group_concat(VerbId) FROM (SELECT VerbId FROM VerbsProcessed ORDER BY id)"));
}

// A verb waiting both as failed and as pending: the failure is reported and the verb is applied,
// once, as listed.
TEST_F(CloudVerbClientTest, VerbWaitingAsFailedAndAsPendingIsAppliedOnce) {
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
TEST_F(CloudVerbClientTest, ReportsAndMovesLeaveOtherRowsOfTheirVerbIdWaiting) {
  Connect();
  database_->AddPendingVerb(R"({"v":"a"})", "A", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"v"})", "V", kDatasetGuid);
  database_->AddFailedVerb("V", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"a elsewhere"})", "A", "another-dataset");
  database_->AddPendingVerb(R"({"v":"v elsewhere"})", "V", "another-dataset");
  TestSupport::ExecSql(dbPath_, "CREATE TRIGGER keep BEFORE DELETE ON VerbsPending WHEN OLD.VerbId='A'"
                                " BEGIN SELECT RAISE(ABORT, 'deletes refused'); END;");
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_EQ("V\t114\n", Journal("failed-verbs.journal"));
  EXPECT_EQ("{\"v\":\"a\"}\n", Journal("applied-verbs.journal"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='V' AND VerbError=0 AND ReplayAttempts=0"
                   " AND DatasetId='" + std::string(kDatasetGuid) + "'"));

  TestSupport::ExecSql(dbPath_, "DROP TRIGGER keep;");
  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_EQ("{\"v\":\"a\"}\n{\"v\":\"v\"}\n", Journal("applied-verbs.journal"));
  EXPECT_EQ("V\t114\n", Journal("failed-verbs.journal"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE DatasetId='" + std::string(kDatasetGuid) +
                   "' AND VerbError=0"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsPending WHERE DatasetId='" + std::string(kDatasetGuid) +
                   "' AND VerbError=114 AND ReplayAttempts=1"));
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsPending WHERE DatasetId='another-dataset' AND ReplayAttempts=0"));
}

// A failure is never reported twice by one process because its count failed: a store that refuses
// the count (here a trigger) or cannot commit it (another program reading) keeps the verb listed,
// its count is retried, and the report is not repeated cycle after cycle. The failures after it
// wait: reported first after a restart, it would hide a later report left between its call and
// its count. Once the store has refused a count, each failure is reported only when a trial of its
// count took effect.
TEST_F(CloudVerbClientTest, FailureWhoseCountTheStoreRefusesIsReportedOnce) {
  storeTiming_ = DatabaseLib::ServerDatabase::Timing{10, std::make_shared<TestSupport::RetryClock>()};
  Connect();
  database_->AddFailedVerb("F", kDatasetGuid);
  database_->AddFailedVerb("G", kDatasetGuid);
  const auto refuseCountsOf = [&](const std::string& verbId) {
    TestSupport::ExecSql(dbPath_, "DROP TRIGGER IF EXISTS keep; CREATE TRIGGER keep BEFORE UPDATE ON VerbsPending"
                                  " WHEN OLD.VerbId='" + verbId +
                                      "' BEGIN SELECT RAISE(ABORT, 'counts refused'); END;");
  };
  refuseCountsOf("F");
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Failure of verb F was reported but could not be "
                            "counted, SQLITE_CONSTRAINT[19]: counts refused"))
      << log_.Text();
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Failure of verb F, reported before, still "
                            "could not be counted, SQLITE_CONSTRAINT[19]: counts refused"));
  EXPECT_EQ("F\t114\n", Journal("failed-verbs.journal"));

  refuseCountsOf("G");
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_EQ(2, log_.Count("CloudVerbClient::ReplayVerbs() Failure of verb G is not reported, its count "
                          "cannot be made, SQLITE_CONSTRAINT[19]: counts refused"));
  EXPECT_EQ("F\t114\n", Journal("failed-verbs.journal"));
  TestSupport::ExecSql(dbPath_, "DROP TRIGGER keep;");

  DatabaseLib::SQLiteDB reader(0);
  ASSERT_EQ(0, reader.EnsureOpen(dbPath_));
  ASSERT_EQ(0, reader.ExecuteStatement("BEGIN; SELECT COUNT(*) FROM VerbsPending;"));
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Failure of verb G, reported before, still "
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
TEST_F(CloudVerbClientTest, RefusedVerbWhoseCountTheStoreRefusesIsNotOfferedAgain) {
  Connect();
  database_->AddPendingVerb(R"({"v":"refuse-me"})", "C", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":"d"})", "D", kDatasetGuid);
  const std::string pluginLog = home_.File("plugin.log");
  ScopedEnv logEnv("OX70SVC_TEST_PLUGIN_LOG", pluginLog);
  ScopedEnv plugin("OX70SVC_QUEUE_PARSER", PluginPath());
  TestSupport::ExecSql(dbPath_, "CREATE TRIGGER keep BEFORE UPDATE ON VerbsPending WHEN OLD.VerbId='C'"
                                " BEGIN SELECT RAISE(ABORT, 'counts refused'); END;");
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Refusal of verb C could not be counted, "
                            "SQLITE_CONSTRAINT[19]: counts refused"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Refusal of verb C, made before, still could "
                            "not be counted, SQLITE_CONSTRAINT[19]: counts refused"));
  EXPECT_EQ(std::string::npos, ReadFile(pluginLog).find("{\"v\":\"d\"}"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsProcessed"));
  TestSupport::ExecSql(dbPath_, "DROP TRIGGER keep;");
  EXPECT_TRUE(client_->ReplayVerbs());
  const std::string calls = ReadFile(pluginLog);
  size_t offers = 0;
  for (size_t at = calls.find("refuse-me"); at != std::string::npos; at = calls.find("refuse-me", at + 1)) {
    ++offers;
  }
  EXPECT_EQ(1u, offers) << calls;
  EXPECT_EQ(1, Int("SELECT ReplayAttempts FROM VerbsPending WHERE VerbId='C'"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='D'"));
}

// A VerbId is whatever bytes the cloud sent, a zero byte included: the verb is applied, or its
// failure reported, once, and neither is left waiting for ever.
TEST_F(CloudVerbClientTest, VerbIdWithAZeroByteIsAppliedOrReportedOnce) {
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
TEST_F(CloudVerbClientTest, EachVerbKeepsItsOwnTextWhateverTheRowNumbers) {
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
                       " db.executescript(sys.argv[2])\" " + dbPath_ + " \"" + c.onCreate + "\"");
    }
    std::filesystem::remove(pluginLog);
    EXPECT_TRUE(client_->ReplayVerbs());
    EXPECT_EQ("create\n"
              "verb 0 " + dataPath_ + " {\"v\":\"a\"}\n"
              "verb 0 " + dataPath_ + " {\"v\":\"b\"}\n"
              "destroy\n",
              ReadFile(pluginLog));
    EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE DatasetId='" + std::string(kDatasetGuid) + "'"));
    EXPECT_EQ("A,B", Text("SELECT group_concat(VerbId) FROM (SELECT VerbId FROM VerbsProcessed ORDER BY id)"));
    TestSupport::ExecSql(dbPath_, "DELETE FROM VerbsProcessed;");
  }
}

// Verbs of one identifier with other content, waiting together (in one page, or in two pages of
// one pass), are each applied once, in the order they arrived: the move of the first takes its own
// row only.
TEST_F(CloudVerbClientTest, VerbsOfOneIdentifierWithOtherContentAreEachAppliedInArrivalOrder) {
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
  EXPECT_EQ("A1,A1,B1,C1,C1", Text("SELECT group_concat(VerbId) FROM (SELECT VerbId FROM VerbsProcessed ORDER BY id)"));
}

// The same verb stored twice (byte for byte) is applied once, and both of its rows leave.
TEST_F(CloudVerbClientTest, VerbStoredTwiceIsAppliedOnce) {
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
TEST_F(CloudVerbClientTest, RefusedVerbStoredTwiceIsOfferedOnce) {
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
  EXPECT_EQ("create\n"
            "verb 0 " + dataPath_ + " {\"v\":\"refuse-me\"}\n"
            "verb 0 " + dataPath_ + " {\"v\":\"c2\"}\n"
            "destroy\n",
            calls);
  EXPECT_EQ("1,3", Text("SELECT group_concat(id) FROM (SELECT id FROM VerbsPending WHERE ReplayAttempts=1"
                        " ORDER BY id)"));
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

// Another program's short writes (its write lock held about 20 ms every half second) do not stop
// a replay: each move waits for the lock like any single write.
TEST_F(CloudVerbClientTest, AnotherProgramsShortWritesDoNotStopAReplay) {
  Connect();
  for (int i = 0; i < 300; ++i) {
    database_->AddPendingVerb("{\"n\":" + std::to_string(i) + "}", "V" + std::to_string(1000 + i), kDatasetGuid);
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
      for (int slice = 0; slice < 48 && !done; ++slice) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
TEST_F(CloudVerbClientTest, VerbLeftOverByAKillIsAppliedOnceWhateverArrivesAfterTheStart) {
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
TEST_F(CloudVerbClientTest, NothingIsDownloadedOrReportedAfterAVerbWhoseOutcomeIsNotStored) {
  storeTiming_ = DatabaseLib::ServerDatabase::Timing{10, std::make_shared<TestSupport::RetryClock>()};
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
  EXPECT_EQ(2, log_.Count("CloudVerbClient::CheckVerbLockAndDownload() The download of " + dataPath_ +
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

TEST_F(CloudVerbClientTest, StopLeavesTheRestWaitingForTheNextStart) {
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
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Stop asked for, 3 verbs left waiting for the next start"));
  EXPECT_EQ("", Journal("applied-verbs.journal"));
  EXPECT_EQ("", Journal("failed-verbs.journal"));
  EXPECT_EQ(3, Int("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=0"));

  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_EQ("F\t114\n", Journal("failed-verbs.journal"));
  EXPECT_EQ("{\"v\":\"a\"}\n{\"v\":\"b\"}\n", Journal("applied-verbs.journal"));
}

// Waiting verbs that cannot be listed are not "nothing to replay".
TEST_F(CloudVerbClientTest, ReplayWhoseVerbsCannotBeListedFails) {
  Connect();
  database_->AddPendingVerb(R"({"v":"a"})", "A", kDatasetGuid);
  TestSupport::ExecSql(dbPath_, "ALTER TABLE VerbsPending RENAME TO Elsewhere;");
  EXPECT_FALSE(client_->ReplayVerbs());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Waiting verbs could not be read, "
                            "SQLITE_ERROR[1]: no such table: VerbsPending"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() End(false)"));
  EXPECT_EQ("", Journal("applied-verbs.journal"));
  TestSupport::ExecSql(dbPath_, "ALTER TABLE Elsewhere RENAME TO VerbsPending;");
  EXPECT_TRUE(client_->ReplayVerbs());
  EXPECT_EQ("{\"v\":\"a\"}\n", Journal("applied-verbs.journal"));
}

// The failed verbs that cannot be read are not taken for none: nothing is reported or offered,
// and the download still waits for the outcome of the report that a kill may have left.
TEST_F(CloudVerbClientTest, FailedVerbsThatCannotBeListedAreNotTakenForNone) {
  Connect("abc", Feed({Verb(R"({"n":0})", "A0")}, 5));
  database_->AddPendingVerb(R"({"v":"a"})", "A", kDatasetGuid);
  database_->AddFailedVerb("F", kDatasetGuid);
  // A column that cannot be read on the failed row only: the listing of the waiting verbs
  // succeeds, that of the failed verbs ("SELECT *") fails.
  TestSupport::ExecSql(dbPath_, "UPDATE VerbsPending SET Source='unreadable' WHERE VerbId='F';"
                                "ALTER TABLE VerbsPending ADD COLUMN Broken"
                                " AS (CASE WHEN Source='unreadable' THEN json('x') END);");
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_TRUE(log_.Contains("CloudVerbClient::ReplayVerbs() Waiting verbs could not be read, "))
      << log_.Text();
  EXPECT_TRUE(RequestsTo("verbs/$service/get").empty()) << "downloaded before the failures were read";
  EXPECT_EQ("", Journal("failed-verbs.journal"));
  EXPECT_EQ("", Journal("applied-verbs.journal"));

  TestSupport::ExecSql(dbPath_, "ALTER TABLE VerbsPending DROP COLUMN Broken;");
  PassTheReleaseDelay();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("F\t114\n", Journal("failed-verbs.journal"));
  EXPECT_FALSE(RequestsTo("verbs/$service/get").empty());
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

TEST_F(CloudVerbClientTest, QueueParserFaultsNeverLoseAVerb) {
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

// ---- feeds that stand still or go back, over passes and starts ----

class CloudVerbClientFeedTest : public CloudVerbClientTest {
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
      EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='" + source + "'")) << source;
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
TEST_F(CloudVerbClientFeedTest, FeedThatGoesBackAppliesNoVerbTwiceAtTheNextPass) {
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
TEST_F(CloudVerbClientFeedTest, VerbSentAgainWithOtherContentIsApplied) {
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
TEST_F(CloudVerbClientFeedTest, DISABLED_PageThatStandsStillAppliesNoVerbTwiceAcrossAStart) {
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

// A kill after the queue parser applied the first of two waiting verbs of one identifier, before its
// move (here the store refuses the move, and the process ends): after the start that verb is
// offered first, written once, and the other one after it.
TEST_F(CloudVerbClientFeedTest, VerbLeftByAKillIsOfferedBeforeTheNextOfItsIdentifier) {
  Connect();
  database_->AddPendingVerb(R"({"v":1})", "A", kDatasetGuid);
  database_->AddPendingVerb(R"({"v":2})", "A", kDatasetGuid);
  TestSupport::ExecSql(dbPath_, "CREATE TRIGGER keep BEFORE DELETE ON VerbsPending"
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
