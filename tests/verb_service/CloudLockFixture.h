#pragma once

// Shared set-up of the cloud-lock and connectivity-watcher tests: a store, the fake cloud service
// seeded with this client, another client and one dataset, a registry file, a captured log, a
// facade connected as this client, and a watched-dataset entry. Header-only; included by those test
// files.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud_client/Dataset.h"
#include "cloud_client/IOpStatusHandlerProvider.h"
#include "support/FakeCloud.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/ScopedEnv.h"
#include "support/StoreHome.h"
#include "support/StoreSchema.h"
#include "support/StubCloudProviders.h"
#include "verb_service/AuthThreadEvent.h"
#include "verb_service/CloudAPI.h"
#include "verb_service/WatchedCloudClient.h"

namespace CloudLockTest {

inline constexpr const char* kDatasetId = "ds-lock-0001";
inline constexpr const char* kSelfId = "client-self";
inline constexpr const char* kOtherId = "client-other";
inline constexpr const char* kSyncState = "sync-7";

using TestSupport::PerCallStatusProvider;

// A watched dataset: the shared facade and a gate of its own data path. `onProbe` runs when the
// watcher asks for the facade, which it does only to probe.
class WatchedEntry : public ServerLib::WatchedCloudClient {
 public:
  WatchedEntry(std::shared_ptr<CloudClientLib::CloudAPI> api, const std::string& dataPath)
      : api_(std::move(api)), gate_(dataPath) {}
  std::shared_ptr<CloudClientLib::CloudAPI> GetCloudApi() override {
    if (onProbe) onProbe();
    return api_;
  }
  AuthThreadEvent& GetAuthThreadEvent() override { return gate_; }
  bool SignInHeldBack() override { return static_cast<bool>(onRetrySignIn); }
  bool RetryHeldBackSignIn() override { return onRetrySignIn ? onRetrySignIn() : true; }

  std::function<void()> onProbe;
  std::function<bool()> onRetrySignIn;  // the held-back sign-in's retry; unset: none held back

 private:
  std::shared_ptr<CloudClientLib::CloudAPI> api_;
  AuthThreadEvent gate_;
};

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = &TestSupport::FakeCloud::Shared();
    cloud_->Reset();
    dataPath_ = home_.File("Company One");
    TestSupport::DatasetFixture row(dataPath_, kDatasetId);
    row.cloudClientId = kSelfId;
    row.verbsSyncState = kSyncState;
    TestSupport::InsertDataset(home_.DatabasePath(), row);
    SeedCloud(3, 5, 30000);
  }

  // Both clients with their priorities, the dataset, and the heartbeat interval of new locks.
  void SeedCloud(int selfPriority, int otherPriority, int heartbeatMs) {
    cloud_->SetState(std::string("{\"clients\":{") + "\"" + kSelfId + "\":{\"$uuid\":\"" + kSelfId +
                     "\",\"$title\":\"SELF\",\"priorityLevel\":" + std::to_string(selfPriority) +
                     "},\"" + kOtherId + "\":{\"$uuid\":\"" + kOtherId +
                     "\",\"$title\":\"OTHER\",\"priorityLevel\":" + std::to_string(otherPriority) +
                     "}},\"datasets\":{\"" + kDatasetId + "\":{\"$uuid\":\"" + kDatasetId +
                     "\",\"$title\":\"Company One\"}},\"lock_heartbeat_ms\":" +
                     std::to_string(heartbeatMs) + "}");
  }

  // Makes `holder` the holder of the dataset's lock `lockId` on the fake.
  void SetServerLock(const std::string& lockId, const std::string& holder, bool expired) {
    cloud_->SetState(std::string("{\"locks\":{\"") + kDatasetId + "\":{\"$uuid\":\"" + lockId +
                     "\",\"scope\":\"/$verb\",\"clientId\":\"" + holder +
                     "\",\"expired\":" + (expired ? "true" : "false") + "}}}");
  }
  void ClearServerLocks() { cloud_->SetState("{\"locks\":{}}"); }

  // Writes the registry file with these value lines (e.g. "\"LockReleasePeriod\"=dword:00000000").
  void WriteRegistry(const std::vector<std::string>& values) {
    std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier "
        "70]\r\n";
    for (const auto& line : values) text += line + "\r\n";
    registryDir_.Write("registry.reg", text);
  }

  std::shared_ptr<CloudClientLib::CloudAPI> ConnectFacade() {
    auto api = CloudClientLib::CloudAPI::ConnectExistingClient(
        kSelfId, tokens_, std::make_shared<PerCallStatusProvider>());
    api->GetDataset(kDatasetId);
    return api;
  }

  // The requests the fake received whose method is `method` and whose path contains `part`.
  std::vector<TestSupport::FakeRequest> Requests(const std::string& method,
                                                 const std::string& part) const {
    std::vector<TestSupport::FakeRequest> out;
    for (auto& r : cloud_->Requests()) {
      if (r.method == method && r.path.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  size_t Creates() const { return Requests("POST", "/locks/$service/create").size(); }
  size_t Refreshes() const { return Requests("POST", "/$service/refresh").size(); }
  size_t Deletes() const { return Requests("DELETE", "/locks/").size(); }

  TestSupport::StoreHome home_;
  TestSupport::TempDir registryDir_;
  TestSupport::ScopedEnv registry_{"OX70SVC_REGISTRY_FILE", registryDir_.File("registry.reg")};
  TestSupport::FakeCloud* cloud_ = nullptr;
  // Gives up at once on a 401, so a refused token fails without retries.
  std::shared_ptr<TestSupport::StubTokenProvider> tokens_ =
      std::make_shared<TestSupport::StubTokenProvider>("Bearer test-access-token", false);
  std::string dataPath_;
  TestSupport::LogCapture log_;
};

}  // namespace CloudLockTest
