// Label: threaded
#include "verb_service/CloudAPI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "cloud_client/AcquireLockResult.h"
#include "cloud_client/Client.h"
#include "cloud_client/Dataset.h"
#include "cloud_client/DiagnosesException.h"
#include "cloud_client/Lock.h"
#include "cloud_client/Payload.h"
#include "foundation/ScopedLock.h"
#include "support/FakeCloud.h"
#include "support/StoreHome.h"
#include "support/StubCloudProviders.h"

namespace {

using CloudClientLib::CloudAPI;
using KumuloClientLib::DiagnosesException;
using TestSupport::FakeCloud;
using Clock = std::chrono::steady_clock;

constexpr const char* kClientId = "client-api-1";
constexpr const char* kDatasetId = "ds-api-1";

using TestSupport::PerCallStatusProvider;

// Fixture for the CloudAPI tests; every test talks to the process-wide FakeCloud, so SetUp must
// wipe it before seeding, or requests and state from an earlier test would leak into the counts.
class CloudAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = &FakeCloud::Shared();
    cloud_->Reset();
    // Seeds one client (title HOST1, priorityLevel 4) and one dataset (title Company One), keyed
    // by the ids above; the tests read these values back through the API records.
    cloud_->SetState(std::string(R"({"clients": {")") + kClientId + R"(": {"$uuid": ")" +
                     kClientId +
                     R"(", "$title": "HOST1", "priorityLevel": 4}},
                         "datasets": {")" +
                     kDatasetId + R"(": {"$title": "Company One"}}})");
  }

  // Each call issues one GET for the client record, so a test that connects once expects exactly
  // one such request.
  std::shared_ptr<CloudAPI> Connect() {
    return CloudAPI::ConnectExistingClient(kClientId, tokens_, status_);
  }
  // The dataset is fetched before the lock is acquired because the lock create request goes under
  // the held dataset's path, as LockOperationsUseTheHeldRecords checks; an ungranted lock leaves
  // lockId empty.
  std::shared_ptr<CloudAPI> ConnectWithDatasetAndLock(std::string* lockId) {
    auto api = Connect();
    api->GetDataset(kDatasetId);
    auto acquired = api->AcquireLock("/$verb", "", false);
    EXPECT_EQ(acquired->state, KumuloClientLib::AcquireLockResult::Granted);
    *lockId = acquired->lock ? acquired->lock->uuid : "";
    return api;
  }
  // Counts recorded requests whose method matches and whose path contains part as a substring,
  // adding 1 per match through the bool; for example, "/verbs/$service/get" matches
  // "/api/quorum/ds-api-1/verbs/$service/get".
  size_t RequestsTo(const std::string& method, const std::string& part) const {
    size_t n = 0;
    for (const auto& r : cloud_->Requests())
      n += r.method == method && r.path.find(part) != std::string::npos;
    return n;
  }

  TestSupport::StoreHome home_;
  FakeCloud* cloud_ = nullptr;
  std::shared_ptr<TestSupport::StubTokenProvider> tokens_ =
      std::make_shared<TestSupport::StubTokenProvider>();
  std::shared_ptr<PerCallStatusProvider> status_ = std::make_shared<PerCallStatusProvider>();
};

TEST_F(CloudAPITest, ConnectExistingClientFetchesTheClientRecord) {
  auto api = Connect();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->GetClientRecord().uuid, kClientId);
  EXPECT_EQ(api->GetClientRecord().title, "HOST1");
  EXPECT_EQ(api->GetClientRecord().priorityLevel, 4);
  EXPECT_EQ(api->GetDatasetRecord().uuid, "") << "empty until GetDataset";
  EXPECT_EQ(RequestsTo("GET", std::string("/api/quorum/clients/") + kClientId), 1u);

  // An unknown client id makes the fake answer 404, and the thrown DiagnosesException carries both
  // the HTTP status and the service's error code.
  try {
    CloudAPI::ConnectExistingClient("no-such-client", tokens_, status_);
    ADD_FAILURE() << "no exception";
  } catch (const DiagnosesException& e) {
    EXPECT_EQ(e.GetHttpStatus(), 404);
    EXPECT_EQ(e.GetErrorCode(), 20025);
  }
}

TEST_F(CloudAPITest, RegisterNewClientCopiesTheAssignedIdIntoBothRecords) {
  KumuloClientLib::Client record;
  record.title = "NEWHOST";
  record.priorityLevel = 2;
  auto api = CloudAPI::RegisterNewClient(record, tokens_, status_);
  ASSERT_NE(api, nullptr);
  EXPECT_FALSE(record.uuid.empty());
  EXPECT_EQ(api->GetClientRecord().uuid, record.uuid);
  EXPECT_EQ(api->GetClientRecord().title, "NEWHOST");
  EXPECT_NE(cloud_->GetState().find(record.uuid), std::string::npos);

  // Replacing the state with this flag makes the fake refuse registration; the caller's record
  // must then keep its empty uuid and its title.
  cloud_->SetState(R"({"client_daily_limit": true})");
  KumuloClientLib::Client refused;
  refused.title = "LATE";
  EXPECT_THROW(CloudAPI::RegisterNewClient(refused, tokens_, status_), DiagnosesException);
  EXPECT_EQ(refused.uuid, "");
  EXPECT_EQ(refused.title, "LATE");
}

TEST_F(CloudAPITest, GetDatasetKeepsTheRecordAndAFailureKeepsThePreviousOne) {
  auto api = Connect();
  KumuloClientLib::Dataset copy = api->GetDataset(kDatasetId);
  EXPECT_EQ(copy.uuid, kDatasetId);
  EXPECT_EQ(copy.title, "Company One");
  EXPECT_EQ(api->GetDatasetRecord().title, "Company One");

  // The failed fetch throws, and the previously held dataset record must survive unchanged.
  EXPECT_THROW(api->GetDataset("ds-missing"), DiagnosesException);
  EXPECT_EQ(api->GetDatasetRecord().uuid, kDatasetId);
  EXPECT_EQ(api->GetDatasetRecord().title, "Company One");
}

TEST_F(CloudAPITest, LockOperationsUseTheHeldRecords) {
  std::string lockId;
  auto api = ConnectWithDatasetAndLock(&lockId);
  ASSERT_FALSE(lockId.empty());
  EXPECT_EQ(RequestsTo("POST", std::string("/api/quorum/") + kDatasetId + "/locks/$service/create"),
            1u);

  // The fake answers refreshes with these values, so RefreshLock fills heartbeatInterval and
  // releaseLock from the answer while uuid and scope stay those of the granted lock.
  cloud_->SetState(R"({"lock_heartbeat_ms": 12000, "lock_release_requested": true})");
  KumuloClientLib::Lock lock;
  lock.uuid = lockId;
  EXPECT_TRUE(api->RefreshLock(lock));
  EXPECT_EQ(lock.uuid, lockId);
  EXPECT_EQ(lock.scope, "/$verb");
  EXPECT_EQ(lock.heartbeatInterval, 12000);
  EXPECT_TRUE(lock.releaseLock);

  // 409: no lock comes back and the record stays exactly as it was.
  TestSupport::FakeResponse conflict;
  conflict.method = "POST";
  // The pattern is a regular expression, so the literal $ is escaped.
  conflict.pathPattern = "/\\$service/refresh";
  conflict.status = 409;
  cloud_->Script(conflict);
  KumuloClientLib::Lock before = lock;
  // A distinctive expiry makes the check below meaningful: any overwrite of the record by the
  // refused refresh would change it.
  before.expiry = "kept-expiry";
  KumuloClientLib::Lock record = before;
  EXPECT_FALSE(api->RefreshLock(record));
  EXPECT_EQ(record.uuid, before.uuid);
  EXPECT_EQ(record.scope, before.scope);
  EXPECT_EQ(record.expiry, "kept-expiry");
  EXPECT_EQ(record.heartbeatInterval, before.heartbeatInterval);
  EXPECT_EQ(record.releaseLock, before.releaseLock);
}

TEST_F(CloudAPITest, GetVerbPayloadReturnsPagesThenNothing) {
  // One stored instruction for the dataset: the first page carries it with syncState "1", and
  // asking again from that state finds nothing left, so the call returns nullptr.
  cloud_->SetState(std::string(R"({"verb_passwords": {")") + kDatasetId + R"(": "pw"},
                     "verbs": {")" +
                   kDatasetId + R"(": [{"text": "{\"a\":1}", "verb": "Post"}]}})");
  std::string lockId;
  auto api = ConnectWithDatasetAndLock(&lockId);
  auto page = api->GetVerbPayload("", lockId);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->instructions.size(), 1u);
  EXPECT_EQ(page->syncState, "1");
  EXPECT_EQ(api->GetVerbPayload(page->syncState, lockId), nullptr) << "no instructions left";
}

// The payload report and the lock's release go to the held dataset with the held client id; the
// report holds the CloudAPI lock across its request, the release (serialised by the cloud lock)
// does not take it.
TEST_F(CloudAPITest, PayloadReportAndReleaseUseTheHeldRecords) {
  std::string lockId;
  auto api = ConnectWithDatasetAndLock(&lockId);
  const std::string datasetPath = std::string("/api/quorum/") + kDatasetId + "/";
  // Each case names the request to delay, the call to run on another thread, and whether the
  // CloudAPI lock must be held while that request is still unanswered.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    const char* pattern;  // the scripted slow answer's
    int status;
    std::function<void()> call;
    bool holdsApiLock;
  } const cases[] = {
      {"report", "POST", datasetPath + "verbs/$service/processed", "/processed$", 200,
       [&] { EXPECT_TRUE(api->GetPayloadStatus("0", lockId)); }, true},
      {"release", "DELETE", datasetPath + "locks/" + lockId, "/locks/", 204,
       [&] { api->ReleaseLock(lockId); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::FakeResponse slow;
    slow.method = c.method;
    slow.pathPattern = c.pattern;
    slow.status = c.status;
    // The one-second delay keeps the request recorded but unanswered, so the lock can be probed
    // mid-flight.
    slow.delayMs = 1000;
    cloud_->Script(slow);
    auto inFlight = std::async(std::launch::async, c.call);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Polls for up to 10 s until the fake has recorded the request, meaning the call is now inside
    // it.
    while (RequestsTo(c.method, c.path) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(RequestsTo(c.method, c.path), 1u);
    std::atomic<bool> lockFree{false};
    // Probes the lock from a separate thread and releases it only if TryEnter succeeded, so the
    // probe leaves the lock as it found it.
    std::thread([&] {
      lockFree = api->apiLock.TryEnter();
      if (lockFree) api->apiLock.Leave();
    }).join();
    EXPECT_EQ(lockFree, !c.holdsApiLock);
    // get() waits for the call to finish and rethrows any failure before the last recorded request
    // is inspected.
    inFlight.get();
    const auto request = cloud_->Requests().back();
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.Header("Kumulo-ClientId"), kClientId);
  }
}

// A heartbeat refresh does not wait for a payload request in flight, which holds the CloudAPI lock;
// a dataset fetch does.
TEST_F(CloudAPITest, RefreshRunsWhileAPayloadRequestIsInFlight) {
  std::string lockId;
  auto api = ConnectWithDatasetAndLock(&lockId);
  TestSupport::FakeResponse slow;
  slow.method = "POST";
  slow.pathPattern = "/verbs/\\$service/get";
  slow.status = 200;
  slow.headers = {{"Content-Type", "application/json"}};
  // An answer with no instructions makes GetVerbPayload return nullptr, which is checked once the
  // payload thread ends.
  slow.body = R"({"$uuid": "p1", "$syncState": "0", "instructions": []})";
  // The 1.5 s delay must outlast the RefreshLock and GetClientRecord calls below, so payloadDone
  // stays false while they run.
  slow.delayMs = 1500;
  cloud_->Script(slow);

  std::atomic<bool> payloadDone{false};
  auto payload = std::async(std::launch::async, [&] {
    auto result = api->GetVerbPayload("", lockId);
    payloadDone = true;
    return result;
  });
  // Wait until the payload request holds the CloudAPI lock.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (RequestsTo("POST", "/verbs/$service/get") == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(RequestsTo("POST", "/verbs/$service/get"), 1u);
  std::atomic<bool> lockFree{true};
  std::thread([&] {
    lockFree = api->apiLock.TryEnter();
    if (lockFree) api->apiLock.Leave();
  }).join();
  EXPECT_FALSE(lockFree) << "the payload request holds the CloudAPI lock";

  KumuloClientLib::Lock lock;
  lock.uuid = lockId;
  EXPECT_TRUE(api->RefreshLock(lock));
  // Had RefreshLock waited for the CloudAPI lock, the payload would already be done here.
  EXPECT_FALSE(payloadDone) << "the refresh finished while the payload was still in flight";
  EXPECT_EQ(api->GetClientRecord().uuid, kClientId) << "record readers do not wait either";

  // Because GetDataset takes the CloudAPI lock, it returns only after the payload request has
  // released it, so payloadDone must now be true.
  api->GetDataset(kDatasetId);  // waits for the CloudAPI lock
  EXPECT_TRUE(payloadDone);
  EXPECT_EQ(payload.get(), nullptr);
}

// Replacing the client record (the connectivity probe) while the lock thread reads it.
TEST_F(CloudAPITest, ClientRecordReplacementDoesNotOverlapReaders) {
  auto api = Connect();
  std::atomic<bool> stop{false};
  // The reader loops until stopped, so its reads overlap with each of the record replacements
  // below.
  std::thread reader([&] {
    while (!stop) EXPECT_EQ(api->GetClientRecord().uuid, kClientId);
  });
  // Each GetClient fetches the client from the fake and replaces the held record, five times while
  // the reader runs.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(api->GetClient(kClientId).title, "HOST1");
  stop = true;
  reader.join();
}

}  // namespace
