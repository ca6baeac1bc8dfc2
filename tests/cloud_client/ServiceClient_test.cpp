// The whole client over the fake cloud: which base URL each operation reaches and how the local
// proxy settings shape the connection.
// Label: threaded
// GoogleTest comes before the HTTP library, whose U() macro would break its templates.
#include <gtest/gtest.h>

#include "cloud_client/ServiceClient.h"

#include <cpprest/base_uri.h>

#include "cloud_client/Client.h"
#include "cloud_client/Dataset.h"
#include "cloud_client/DiagnosesException.h"
#include "support/FakeCloud.h"
#include "support/RawTcpServer.h"
#include "support/RecordingClock.h"
#include "support/StoreHome.h"
#include "support/StoreSchema.h"
#include "support/StubCloudProviders.h"

namespace KumuloClientLib {
namespace {

using TestSupport::FakeCloud;
using TestSupport::FakeResponse;

class ServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override { cloud_.Reset(); }

  std::unique_ptr<ServiceClient> MakeClient() {
    return std::make_unique<ServiceClient>(
        std::make_shared<TestSupport::StubTokenProvider>(),
        std::make_shared<TestSupport::StubOpStatusHandlerProvider>(), clock_);
  }

  void Answer(const std::string& pathPattern, const std::string& json) {
    FakeResponse r;
    r.pathPattern = pathPattern;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = json;
    cloud_.Script(r);
  }

  FakeCloud& cloud_ = FakeCloud::Shared();  // also names it in the service configuration
  TestSupport::StoreHome home_;
  std::shared_ptr<TestSupport::RecordingClock> clock_ = std::make_shared<TestSupport::RecordingClock>();
};

TEST_F(ServiceClientTest, DatasetRequestsGoToTheManagementUrlAndTheRestToTheServiceUrl) {
  Answer("^/ahapi/api/adminHub/datasets/D1$", R"({"$uuid": "D1"})");
  Answer("^/api/quorum/clients/C1$", R"({"$uuid": "C1", "$title": "machine"})");
  auto client = MakeClient();

  EXPECT_EQ(client->GetDataset("D1", "C1")->uuid, "D1");
  EXPECT_EQ(client->GetClient("C1")->title, "machine");

  std::vector<TestSupport::FakeRequest> sent = cloud_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, "/ahapi/api/adminHub/datasets/D1");
  EXPECT_EQ(sent[1].path, "/api/quorum/clients/C1");
  for (const auto& r : sent) {
    EXPECT_EQ(r.Header("Kumulo-ClientId"), "C1");
    EXPECT_EQ(r.HeaderCount("Proxy-Authorization"), 0);
  }
}

TEST_F(ServiceClientTest, ALocalProxyCarriesTheRequestsWithItsOwnCredentials) {
#ifdef __SANITIZE_ADDRESS__
  // The HTTP library loses a small object of its proxy tunnel on every proxied request.
  GTEST_SKIP() << "the HTTP library's proxy tunnel leaks; checked in the other builds";
#endif
  TestSupport::RawTcpServer proxy("HTTP/1.1 200 Connection established\r\n\r\n");
  TestSupport::ExecSql(home_.DatabasePath(),
                       "INSERT INTO SETTINGS(UseProxy, ProxyAddress, ProxyUser, ProxyPassword) "
                       "VALUES ('1', 'http://127.0.0.1:" + std::to_string(proxy.Port()) +
                           "', 'proxy-user', NULL);");
  auto client = MakeClient();

  EXPECT_THROW(client->GetClient("C1"), DiagnosesException);

  std::vector<std::string> received = proxy.Received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].rfind("CONNECT 127.0.0.1:" + std::to_string(cloud_.Port()) + " HTTP/1.1", 0),
            0u)
      << received[0];
  // "proxy-user:" with the (empty) stored password.
  EXPECT_NE(received[0].find("Proxy-Authorization: Basic cHJveHktdXNlcjo="), std::string::npos)
      << received[0];
  EXPECT_TRUE(cloud_.Requests().empty()) << "the cloud is reached only through the proxy";
}

TEST_F(ServiceClientTest, ProxyTurnedOffOrAnUnusableAddress) {
  TestSupport::ExecSql(home_.DatabasePath(),
                       "INSERT INTO SETTINGS(UseProxy, ProxyAddress, ProxyUser) "
                       "VALUES ('0', 'http://127.0.0.1:1', 'proxy-user');");
  Answer("^/api/quorum/clients/C2$", R"({"$uuid": "C2"})");
  EXPECT_EQ(MakeClient()->GetClient("C2")->uuid, "C2");

  TestSupport::ExecSql(home_.DatabasePath(),
                       "UPDATE SETTINGS SET UseProxy = '1', ProxyAddress = 'http://bad host:80';");
  EXPECT_THROW(MakeClient(), web::uri_exception);
}

}  // namespace
}  // namespace KumuloClientLib
