// Label: threaded
// The verb client's own jobs against the fake cloud service (HTTPS, stateful routes, verbs
// encrypted by the fake's own Python code) and a real SQLite store file: connect, the dataset
// password, the cycle's step with its lock, the download pass, a stop during the pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cloud_client/DiagnosesException.h"
#include "foundation/ServiceStop.h"
#include "platform/ComputerName.h"
#include "platform/LargeAllocations.h"
#include "store/SQLiteDB.h"
#include "support/ProcessMemory.h"
#include "support/RetryClock.h"
#include "verb_service/CloudLock.h"
#include "verb_service/VerbClientFixture.h"

namespace {

using TestSupport::FakeResponse;
using VerbClientTest::kClientId;
using VerbClientTest::kDatasetGuid;
using VerbClientTest::Quote;

class CloudVerbClientTest : public VerbClientTest::Fixture {};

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
           " with error code 500",
       false},
      {"connection reset", 200, FakeResponse::Drop::Reset, false,
       "CloudVerbClient::SetCloudGuid() failed to connect to the internet " + dataPath_ +
           " with connection error code 12030",
       false},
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
  EXPECT_TRUE(
      log.Contains("CloudVerbClient::SetCloudGuid() Waiting on thread event for " + dataPath_));
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(CloudVerbClientTest, DatasetFetchFailureLeavesTheClientToConnectAgain) {
  AddDataset(kClientId, "abc");
  cloud_->SetState(std::string("{\"clients\":{") + Quote(kClientId) +
                   ":{\"$uuid\":" + Quote(kClientId) + "}}}");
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
  EXPECT_TRUE(log.Contains(
      "CloudVerbClient::CheckVerbLockAndDownload() Waiting on thread event for " + dataPath_));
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
  EXPECT_NE(std::string::npos, applied.find("\"content\":{\"n\":1}"))
      << "content is JSON, not text";
  EXPECT_EQ(3, std::count(applied.begin(), applied.end(), '\n'));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(3, Int(std::string("SELECT COUNT(*) FROM VerbsProcessed WHERE DatasetId='") +
                   kDatasetGuid + "'"));
  EXPECT_EQ(
      1,
      Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='0a1b2c3d000041118222933344445555'"));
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
TEST_F(CloudVerbClientTest, LockClashSkipsTheDownloadButStillReplays) {
  Connect("abc",
          std::string(",\"locks\":{") + Quote(kDatasetGuid) +
              ":{\"$uuid\":\"other-lock\",\"scope\":\"/$verb\",\"clientId\":\"someone-else\","
              "\"expiry\":\"2099-01-01T00:00:00Z\",\"expired\":false}}");
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::CheckVerbLockAndDownload() Can't aquire lock, lock clash"));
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
  EXPECT_TRUE(log_.Contains(
      "CloudVerbClient::CheckVerbLockAndDownload() Exception when downloading verbs, "));
  EXPECT_LT(LogPos("Exception when downloading verbs"),
            LastLogPos("CloudVerbClient::ReplayVerbs() Begin"));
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
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::DownloadVerbs() A payload came with an empty sync state, the "
                    "pass ends here"));
  EXPECT_TRUE(log_.Contains("CloudVerbClient::DownloadVerbs() End"));
  EXPECT_EQ("DELETE", RequestLines().back().substr(0, 6)) << "the lock is given back";
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='R1'"));

  // The next cycle asks again, once, and stores nothing of the same page again.
  PassTheReleaseDelay();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ(2u, RequestsTo("verbs/$service/get").size());
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='R1'"));
}

// A feed that leads back to a state asked for earlier in the pass, not only to the last one, ends
// the pass there: S0 -> S1 -> S0 would otherwise go round for as long as the service answers.
TEST_F(CloudVerbClientTest, FeedThatComesBackToAnEarlierSyncStateEndsThePass) {
  Connect("abc", Feed({}, 2));
  TestSupport::ExecSql(dbPath_, "UPDATE Datasets SET VerbsSyncState=CAST('S0' AS BLOB);");
  const std::string raw = VerbClientTest::RawInstructions(
      {R"({"password":"abc","text":"{\"round\":1}","source":"R1"})"});
  for (int page = 0; page < 6; ++page) {
    const std::string next = page % 2 == 0 ? "S1" : "S0";
    cloud_->Script(TestSupport::JsonAnswer("POST", "verbs/\\$service/get", 200,
                                           "{\"$uuid\":\"page-" + std::to_string(page) +
                                               "\",\"$syncState\":\"" + next +
                                               "\",\"instructions\":" + raw + "}"));
  }

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  const auto gets = RequestsTo("verbs/$service/get");
  ASSERT_EQ(2u, gets.size());
  EXPECT_NE(std::string::npos, gets[0].body.find("\"syncState\":\"S0\""));
  EXPECT_NE(std::string::npos, gets[1].body.find("\"syncState\":\"S1\""));
  EXPECT_EQ(2u, RequestsTo("verbs/$service/processed").size());
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::DownloadVerbs() The sync state S0 was already asked for in "
                    "this pass, the pass ends here"));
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
  const std::string raw =
      VerbClientTest::RawInstructions({R"({"password":"abc","text":"{\"n\":1}","source":"L1"})"});
  constexpr int kPages = 24;
  constexpr size_t kStateBytes = 4u << 20;
  for (int page = 0; page < kPages; ++page) {
    const std::string state = std::to_string(page) + std::string(kStateBytes, 'S');
    cloud_->Script(TestSupport::JsonAnswer("POST", "verbs/\\$service/get", 200,
                                           "{\"$uuid\":\"page-" + std::to_string(page) +
                                               "\",\"$syncState\":\"" + state +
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

// Large pages cost a few times their size while they are handled and give that memory back: after
// six pages of 19 MB, each a verb and a million short strings beside it (the shape that costs the
// most per byte that the value count lets through), the resident memory is close to what it was
// before the pass, whichever threads held the pages' values.
TEST_F(CloudVerbClientTest, LargePagesGiveTheirMemoryBack) {
  if (TestSupport::kSanitized) GTEST_SKIP() << "memory under a sanitizer says nothing";
  ASSERT_TRUE(Platform::LargeAllocations::ReturnToTheSystemWhenFreed()) << "as the program does";
  Connect("abc", Feed({}, 2));
  const std::string raw =
      VerbClientTest::RawInstructions({R"({"password":"abc","text":"{\"n\":1}","source":"P1"})"});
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
  EXPECT_LT(peak, static_cast<long long>(10 * kPageBytes))
      << "peak grew by " << (peak >> 20) << " MiB";
  EXPECT_LT(kept, 24LL << 20) << "kept " << (kept >> 20) << " MiB";
}

TEST_F(CloudVerbClientTest, RefusedProcessedReportIsNotAFailure) {
  Connect("abc",
          Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2"), Verb(R"({"n":3})", "C3")}, 2) +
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
  int answer;      // status of the delayed page answer: 200 (the feed's page) or a failure
  bool closeGate;  // the gate closes with the stop (the server is known to be unreachable)
  bool reported;   // the page's processed report is sent
  bool released;   // the lock release is sent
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
  Connect("abc",
          Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2"), Verb(R"({"n":3})", "C3")}, 2));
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
  storeTiming_ =
      DatabaseLib::ServerDatabase::Timing{10, std::make_shared<TestSupport::RetryClock>()};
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

// A sync state that cannot be read is not an empty one: the pass does not fetch the feed again
// from its start.
TEST_F(CloudVerbClientTest, UnreadableSyncStateFailsThePassWithoutARequest) {
  Connect("abc",
          Feed({Verb(R"({"n":1})", "A1"), Verb(R"({"n":2})", "B2"), Verb(R"({"n":3})", "C3")}, 2));
  TestSupport::ExecSql(dbPath_, "UPDATE Datasets SET VerbsSyncState=CAST('2' AS BLOB);");
  TestSupport::ExecSql(dbPath_, "ALTER TABLE Datasets RENAME COLUMN VerbsSyncState TO Elsewhere;");
  EXPECT_FALSE(client_->CheckVerbLockAndDownload());
  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::DownloadVerbs() Sync state could not be read, "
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

}  // namespace
