#pragma once

// Shared set-up of the operation tests: a ServiceClient on the shared fake cloud (real HTTPS),
// a stub token provider, a recording status handler, a clock that records the retry waits, a
// store folder for the proxy settings and a capture of the log.
// GoogleTest comes before the HTTP library, whose U() macro would break its templates.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud_client/JsonFields.h"
#include "cloud_client/ServiceClient.h"
#include "cloud_client/ServiceClientImpl.h"
#include "support/FakeCloud.h"
#include "support/LogCapture.h"
#include "support/RecordingClock.h"
#include "support/StoreHome.h"
#include "support/StubCloudProviders.h"

namespace KumuloClientLib {

class OperationTest : public ::testing::Test {
 protected:
  static constexpr const char* kClientId = "client-7";
  static constexpr const char* kDatasetId = "ds-42";

  void SetUp() override {
    cloud_ = &TestSupport::FakeCloud::Shared();
    cloud_->Reset();
    service_ = std::make_unique<ServiceClient>(tokens_, status_, clock_);
  }

  ServiceClientImpl& Impl() { return service_->GetImpl(); }
  // "SetOperation <kind>" / "SetProgress <n>" calls the status handler received, in order.
  const std::vector<std::string>& StatusCalls() const { return status_->handler->calls; }

  std::vector<TestSupport::FakeRequest> Requests() const { return cloud_->Requests(); }
  // The only request the fake received (fails the test when there were others).
  TestSupport::FakeRequest OnlyRequest() const {
    const auto requests = Requests();
    EXPECT_EQ(1u, requests.size());
    return requests.empty() ? TestSupport::FakeRequest{} : requests.back();
  }

  // Registers kClientId (title "Desk 1", priority 2) and kDatasetId with the fake.
  void SeedClientAndDataset() {
    cloud_->SetState(std::string(R"({"clients":{")") + kClientId + R"(":{"$uuid":")" + kClientId +
                     R"(","$title":"Desk 1","priorityLevel":2}},"datasets":{")" + kDatasetId +
                     R"(":{"$title":"Company"}}})");
  }

  // Scripts one answer for requests whose path matches `pathPattern`.
  void Script(const std::string& method, const std::string& pathPattern, int status,
              const std::string& jsonBody, int count = 1) {
    cloud_->Script(TestSupport::JsonAnswer(method, pathPattern, status, jsonBody, count));
  }

  // The fake's state member `name`, parsed.
  web::json::value State(const std::string& name) const {
    return web::json::value::parse(cloud_->GetState()).at(name);
  }

  TestSupport::StoreHome home_;
  TestSupport::LogCapture log_;
  TestSupport::FakeCloud* cloud_ = nullptr;
  std::shared_ptr<TestSupport::StubTokenProvider> tokens_ =
      std::make_shared<TestSupport::StubTokenProvider>();
  std::shared_ptr<TestSupport::StubOpStatusHandlerProvider> status_ =
      std::make_shared<TestSupport::StubOpStatusHandlerProvider>();
  std::shared_ptr<TestSupport::RecordingClock> clock_ =
      std::make_shared<TestSupport::RecordingClock>();
  std::unique_ptr<ServiceClient> service_;
};

}  // namespace KumuloClientLib
