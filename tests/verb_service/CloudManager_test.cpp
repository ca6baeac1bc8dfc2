// Label: threaded
// The cloud manager over a real store and the fake cloud service: one client per data path,
// connect and reconnect, and the failures of one dataset that never stop the others.

#include "verb_service/CloudManager.h"

#include <gtest/gtest.h>

#include <cctype>

#include "VerbClientFixture.h"
#include "foundation/ServiceStop.h"
#include "platform/NamedEvent.h"
#include "support/LogCapture.h"
#include "verb_service/AuthThreadEvent.h"
#include "verb_service/CheckInternetConnectionThread.h"
#include "verb_service/CloudLock.h"
#include "verb_service/CloudVerbClient.h"

namespace {

using VerbClientTest::kClientId;
using VerbClientTest::kDatasetGuid;

class CloudManagerTest : public VerbClientTest::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    database_ = std::make_shared<DatabaseLib::ServerDatabase>();
    MakeManager();
  }
  void MakeManager() {
    manager_ = std::make_unique<ServerLib::CloudManager>(clock_);
    manager_->SetServiceCipher(std::make_shared<SecurityLib::AesCipher>(
        VerbClientTest::kPassPhrase, VerbClientTest::kInitVector));
  }
  void TearDown() override {
    UtilsLib::ServiceStop::ClearForTests();
    clock_->Release();
    manager_.reset();
    Fixture::TearDown();
  }
  static DatabaseLib::DatasetRow Row(const std::string& path) {
    DatabaseLib::DatasetRow row;
    row.Path = path;
    return row;
  }

  std::unique_ptr<ServerLib::CloudManager> manager_;
};

TEST_F(CloudManagerTest, ConnectsANewDatasetAndHandsTheSameClientOutAfterwards) {
  AddDataset(kClientId, "abc");
  SeedCloud();
  manager_->LoadCloudVerbClients(database_, {Row(dataPath_)});
  auto first = manager_->GetOrCreateCloudVerbClient(Row(dataPath_));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IsConnected());
  EXPECT_EQ(first, manager_->GetOrCreateCloudVerbClient(Row(dataPath_)));
  EXPECT_EQ(1u, manager_->GetConnectivityWatcher()->WatchedCount());
  // Connected once: one client fetch and one dataset fetch in all.
  EXPECT_EQ(1u, RequestsTo("/clients/").size());
  EXPECT_EQ(1u, RequestsTo("/datasets/").size());
}

TEST_F(CloudManagerTest, AReconnectInTheSameCycleIsHandedOutFromTheNextCall) {
  AddDataset(kClientId, "abc");
  SeedCloud();
  cloud_->Script(TestSupport::JsonAnswer("GET", "/datasets/", 404));

  manager_->LoadCloudVerbClients(database_, {Row(dataPath_)});  // dataset fetch fails
  EXPECT_EQ(1u, manager_->ClientCount());
  // Watched from the start, connected or not: a gate closed at the connect needs the probe.
  EXPECT_EQ(1u, manager_->GetConnectivityWatcher()->WatchedCount());
  EXPECT_FALSE(manager_->GetOrCreateCloudVerbClient(Row(dataPath_)));  // reconnects, hands nothing
  auto client = manager_->GetOrCreateCloudVerbClient(Row(dataPath_));
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(2u, RequestsTo("/datasets/").size());
}

// A gate that another holder kept closed stops the connect; the watcher must still be able to
// probe the service for that dataset (through its stored client id) and open the gate.
TEST_F(CloudManagerTest, ADatasetWhoseGateWasFoundClosedIsWatchedAndProbedUnconnected) {
  AddDataset(kClientId, "abc");
  SeedCloud();
  Platform::NamedEvent other(AuthThreadEvent::EventName(dataPath_), true);
  other.Reset();
  manager_->LoadCloudVerbClients(database_, {Row(dataPath_)});
  auto client = manager_->GetOrCreateCloudVerbClient(Row(dataPath_));
  EXPECT_FALSE(client) << "the connect waits at the closed gate";
  EXPECT_TRUE(RequestsTo("/clients/").empty());
  ASSERT_EQ(1u, manager_->GetConnectivityWatcher()->WatchedCount());
  AuthThreadEvent gate(dataPath_);
  EXPECT_EQ(gate.GetPauseReason(), 20000);

  // The next pass probes through a facade of the stored client id and opens the gate.
  TestSupport::LogCapture log;
  ASSERT_TRUE(clock_->RunFor(ServerLib::CheckInternetConnectionThread::kSliceMs *
                             ServerLib::CheckInternetConnectionThread::kSlicesPerPass));
  EXPECT_TRUE(log.Contains("Internet connection has been restored")) << log.Text();
  EXPECT_TRUE(gate.IsOpen());
  EXPECT_TRUE(other.Wait(0) == Platform::NamedEvent::WaitResult::Signaled);
  const auto probes = RequestsTo("/clients/");
  ASSERT_EQ(1u, probes.size());
  EXPECT_NE(probes[0].path.find(kClientId), std::string::npos) << probes[0].path;
  // Open now: the next call connects.
  manager_->GetOrCreateCloudVerbClient(Row(dataPath_));
  EXPECT_TRUE(manager_->GetOrCreateCloudVerbClient(Row(dataPath_)));
}

// A cloud in maintenance answers a lock request with 503: the dataset pauses, and with no lock
// held no heartbeat runs, so only the watcher can open its gate again: the next pass after the
// service answers does, and the next step downloads.
TEST_F(CloudManagerTest, ALockRequestAnsweredBusyPausesTheDatasetOnlyUntilTheServiceAnswers) {
  // The watcher and the dataset's lock thread both sleep on the clock.
  clock_->Release();
  manager_.reset();
  clock_ = std::make_shared<TestSupport::ManualClock>(1000, 2);
  MakeManager();
  AddDataset(kClientId, "abc");
  SeedCloud(Feed({Verb(R"({"n":1})", "B-1")}, 2));
  manager_->LoadCloudVerbClients(database_, {Row(dataPath_)});
  auto client = manager_->GetOrCreateCloudVerbClient(Row(dataPath_));
  ASSERT_TRUE(client);
  cloud_->Script(TestSupport::JsonAnswer("POST", "/locks/\\$service/create", 503));
  client->CheckVerbLockAndDownload();
  EXPECT_TRUE(log_.Contains("AuthThreadEvent::Pause, reason: 20021")) << log_.Text();
  AuthThreadEvent& gate = client->GetAuthThreadEvent();
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_FALSE(client->GetCloudLock()->IsHeld());

  ASSERT_TRUE(clock_->RunFor(ServerLib::CheckInternetConnectionThread::kSliceMs *
                             ServerLib::CheckInternetConnectionThread::kSlicesPerPass));
  EXPECT_TRUE(gate.IsOpen()) << log_.Text();
  EXPECT_TRUE(log_.Contains("ThreadEvent[" + dataPath_ + "] is paused."));
  EXPECT_TRUE(log_.Contains("AuthThreadEvent::Resume, reason=20021"));
  EXPECT_TRUE(client->CheckVerbLockAndDownload());
  EXPECT_NE(std::string::npos, Journal("applied-verbs.journal").find("{\"n\":1}"));
}

TEST_F(CloudManagerTest, OneClientPerDataPathComparedByteByByte) {
  AddDataset(kClientId, "abc");
  SeedCloud();
  std::string otherCase = dataPath_;
  for (char& c : otherCase) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  manager_->LoadCloudVerbClients(database_, {Row(dataPath_), Row(dataPath_), Row(otherCase)});
  EXPECT_EQ(2u, manager_->ClientCount());
}

TEST_F(CloudManagerTest, AForbiddenConnectIsLoggedAndTheNextRowStillRuns) {
  AddDataset(kClientId, "abc");
  SeedCloud();
  cloud_->Script(TestSupport::JsonAnswer("GET", "/clients/", 403));

  TestSupport::TempDir other;
  manager_->LoadCloudVerbClients(database_, {Row(dataPath_), Row(other.path())});
  EXPECT_TRUE(log_.Contains("CloudManager::LoadCloudVerbClients, failed 20010, " + dataPath_));
  EXPECT_EQ(2u, manager_->ClientCount());
  EXPECT_FALSE(manager_->GetOrCreateCloudVerbClient(Row(other.path())));
}

// A failed step keeps its lock for the next step; at a stop no next step comes, so the lock is
// given back unless the stop's time is up. Before a stop nothing is sent. (A closed gate sends
// nothing either: CloudLock's own stop rule, see the verb client's stop tests.)
TEST_F(CloudManagerTest, AStopGivesBackTheLockAFailedStepKept) {
  AddDataset(kClientId, "abc");
  SeedCloud();
  manager_->LoadCloudVerbClients(database_, {Row(dataPath_)});
  auto client = manager_->GetOrCreateCloudVerbClient(Row(dataPath_));
  ASSERT_TRUE(client);
  cloud_->Script(TestSupport::JsonAnswer("POST", "verbs/\\$service/get", 404, "", -1));
  client->CheckVerbLockAndDownload();
  ASSERT_TRUE(client->GetCloudLock()->IsHeld()) << "the failed step keeps its lock";
  auto releases = [this] {
    size_t n = 0;
    for (const auto& r : cloud_->Requests()) n += r.method == "DELETE";
    return n;
  };

  struct Case {
    const char* name;
    bool stop;
    bool inTime;
    bool released;
    const char* logged;
  };
  // In this order: only the last gives the lock back.
  for (const Case& c : {
           Case{"before a stop", false, true, false, nullptr},
           Case{"the stop's time is up", true, false, false,
                "The stop leaves no time to give back the lock kept for "},
           Case{"in time", true, true, true,
                "The service is stopping, the lock kept for the next step is given back for "},
       }) {
    SCOPED_TRACE(c.name);
    if (c.stop) UtilsLib::ServiceStop::Request();
    manager_->ReleaseKeptLocks([&c] { return c.inTime; });
    UtilsLib::ServiceStop::ClearForTests();
    EXPECT_EQ(c.released ? 1u : 0u, releases());
    EXPECT_EQ(!c.released, client->GetCloudLock()->IsHeld());
    if (c.logged) {
      EXPECT_TRUE(log_.Contains(c.logged)) << log_.Text();
    }
  }
}

TEST_F(CloudManagerTest, AnEmptyListChangesNothing) {
  manager_->LoadCloudVerbClients(database_, {});
  EXPECT_EQ(0u, manager_->ClientCount());
  EXPECT_TRUE(cloud_->Requests().empty());
}

}  // namespace
