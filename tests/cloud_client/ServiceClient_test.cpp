// The whole client over the fake cloud: which base URL each operation reaches and how the local
// proxy settings shape the connection.
// Label: threaded
// GoogleTest comes before the HTTP library, whose U() macro would break its templates.
#include <gtest/gtest.h>

#include "cloud_client/ServiceClient.h"

#include <cpprest/base_uri.h>

#include <chrono>
#include <functional>

#include "cloud_client/AcquireLockResult.h"
#include "cloud_client/Client.h"
#include "cloud_client/Dataset.h"
#include "cloud_client/DiagnosesException.h"
#include "cloud_client/KumuloServiceConfig.h"
#include "cloud_client/Lock.h"
#include "cloud_client/Payload.h"
#include "cloud_client/ServiceClientImpl.h"
#include "cloud_client/ServiceUrls.h"
#include "cloud_client/TransportError.h"
#include "foundation/ServiceSettings.h"
#include "support/FakeCloud.h"
#include "support/LogCapture.h"
#include "support/RawTcpServer.h"
#include "support/RecordingClock.h"
#include "support/ScopedEnv.h"
#include "support/StoreHome.h"
#include "support/StoreSchema.h"
#include "support/StubCloudProviders.h"
#include "support/TempDir.h"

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
  std::shared_ptr<TestSupport::RecordingClock> clock_ =
      std::make_shared<TestSupport::RecordingClock>();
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

// Every operation that reads an accepted answer refuses one whose JSON holds a comment (a '/'
// outside a string) as text that is not JSON, and reads one whose '/' stands inside a string.
TEST_F(ServiceClientTest, EveryReaderRefusesAnAcceptedAnswerHoldingAComment) {
  auto client = MakeClient();
  const struct {
    const char* name;
    int status;
    std::function<void()> read;
  } readers[] = {
      {"CreateClient", 201, [&] { client->CreateClient(Client()); }},
      {"GetClient", 200, [&] { client->GetClient("C1"); }},
      {"GetDataset", 200, [&] { client->GetDataset("D1", "C1"); }},
      {"AcquireLock granted", 201, [&] { client->AcquireLock("D1", "C1", "/$verb", "1", false); }},
      {"AcquireLock clashed", 202, [&] { client->AcquireLock("D1", "C1", "/$verb", "1", false); }},
      {"RefreshLock", 200, [&] { client->RefreshLock("D1", "C1", "L1"); }},
      {"GetVerbPayload", 200, [&] { client->GetVerbPayload("D1", "C1", "1", "L1"); }},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    cloud_.Reset();
    cloud_.Script(TestSupport::JsonAnswer("", ".", r.status, R"({"$uuid": "C1/*"})"));
    EXPECT_NO_THROW(r.read());
    cloud_.Reset();
    cloud_.Script(TestSupport::JsonAnswer("", ".", r.status, R"({"$uuid": "C1"} /* note */)"));
    try {
      r.read();
      ADD_FAILURE() << "read as JSON";
    } catch (const web::json::json_exception& e) {
      EXPECT_NE(std::string(e.what()).find("holds a comment"), std::string::npos) << e.what();
    }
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
                       "VALUES ('1', 'http://127.0.0.1:" +
                           std::to_string(proxy.Port()) + "', 'proxy-user', NULL);");
  auto client = MakeClient();

  EXPECT_THROW(client->GetClient("C1"), DiagnosesException);

  std::vector<std::string> received = proxy.Received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(
      received[0].rfind("CONNECT 127.0.0.1:" + std::to_string(cloud_.Port()) + " HTTP/1.1", 0), 0u)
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

// The configuration both HTTP clients are built with: certificates verified, 150 s time-out.
TEST_F(ServiceClientTest, TheClientConfigurationVerifiesCertificatesAndWaits150Seconds) {
  const web::http::client::http_client_config config = ServiceClientImpl::MakeClientConfig();
  EXPECT_TRUE(config.validate_certificates());
  EXPECT_EQ(config.timeout<std::chrono::seconds>(), std::chrono::seconds(150));
  EXPECT_FALSE(config.proxy().is_specified());
}

// With the real configuration (its time-out shortened through the test seam) an answer that
// trickles in ends each attempt at that time-out, counted from the attempt's start; and a
// redirect is a failed answer, not followed.
TEST_F(ServiceClientTest, ATricklingAnswerEndsAtTheShortenedTimeOutAndNoRedirectIsFollowed) {
  TestSupport::ScopedEnv timeout("OX70SVC_TEST_REQUEST_TIMEOUT_MS", "1000");
  FakeResponse trickle;
  trickle.pathPattern = "^/api/quorum/clients/C1$";
  trickle.headers = {{"Content-Type", "application/json"}};
  trickle.body = "  ";
  trickle.repeat = 100;  // 2 bytes every 300 ms
  trickle.chunked = true;
  trickle.intervalMs = 300;
  trickle.count = -1;
  cloud_.Script(trickle);
  auto client = MakeClient();
  const auto start = std::chrono::steady_clock::now();
  try {
    client->GetClient("C1");
    ADD_FAILURE() << "the trickling answer was waited for";
  } catch (const DiagnosesException& e) {
    EXPECT_EQ(e.GetConnectionCode(), ConnectionCode::TimedOut) << e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(7));

  cloud_.Reset();
  FakeResponse redirect;
  redirect.pathPattern = "^/api/quorum/clients/C2$";
  redirect.status = 302;
  redirect.headers = {{"Location", cloud_.LocalhostUrl() + "/api/quorum/clients/C1"}};
  redirect.count = -1;
  cloud_.Script(redirect);
  Answer("^/api/quorum/clients/C1$", R"({"$uuid": "C1"})");
  try {
    client->GetClient("C2");
    ADD_FAILURE() << "the redirect was followed";
  } catch (const DiagnosesException& e) {
    EXPECT_EQ(e.GetHttpStatus(), 302) << e.what();
  }
  for (const auto& r : cloud_.Requests()) EXPECT_EQ(r.path, "/api/quorum/clients/C2");
}

// The service client itself refuses a server whose certificate the trust store does not vouch
// for; nothing is sent over such a connection.
TEST_F(ServiceClientTest, AStrangerCertificateIsRefusedByTheServiceClient) {
  Answer("^/api/quorum/clients/C1$", R"({"$uuid": "C1"})");
  {
    FakeCloud stranger;  // SSL_CERT_FILE now names only the stranger's certificate
    auto client = MakeClient();
    try {
      client->GetClient("C1");
      ADD_FAILURE() << "an unverified server was used";
    } catch (const DiagnosesException& e) {
      EXPECT_EQ(e.GetConnectionCode(), ConnectionCode::SecureFailure) << e.what();
    }
    EXPECT_TRUE(cloud_.Requests().empty());
  }
  EXPECT_EQ(MakeClient()->GetClient("C1")->uuid, "C1");  // trusted again
}

// The two lines every sent request logs: the method line and the request dump.
TEST_F(ServiceClientTest, EachAttemptLogsItsMethodLineAndRequestDump) {
  FakeResponse busy;
  busy.pathPattern = "^/api/quorum/clients/C3$";
  busy.status = 502;
  cloud_.Script(busy);
  Answer("^/api/quorum/clients/C3$", R"({"$uuid": "C3"})");
  TestSupport::LogCapture log;
  EXPECT_EQ(MakeClient()->GetClient("C3")->uuid, "C3");
  const std::string text = log.Text();
  for (int retry : {0, 1}) {
    const std::string method =
        "ImplBase::GetResponse(), method=GET, retry=" + std::to_string(retry) +
        ", uri=/api/quorum/clients/C3";
    EXPECT_NE(text.find(method + "\r\n"), std::string::npos) << method << "\n" << text;
  }
  EXPECT_EQ(log.Count("ImplBase::GetResponse() HTTP Request: GET /api/quorum/clients/C3 HTTP/1.1"),
            2);
  EXPECT_EQ(log.Count("Kumulo-ClientId: C3"), 2);
  EXPECT_EQ(log.Count("Authorization: ********"), 2);
  EXPECT_EQ(log.Count("test-access-token"), 0);
  // The method line comes before its dump.
  EXPECT_LT(text.find("method=GET, retry=0"), text.find("HTTP Request: GET"));
}

// The proxy gets the stored user and the stored (decrypted) password, each in its place.
TEST_F(ServiceClientTest, TheProxyPasswordIsSentAsThePasswordNotTheUser) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the HTTP library's proxy tunnel leaks; checked in the other builds";
#endif
  UtilsLib::ServiceSettings secrets;
  secrets.servicePassPhrase = "12345,6";
  secrets.serviceInitVector = "1234567890123456";
  secrets.signInCredential = "unused";
  secrets.defaultSignInScope = "unused";
  UtilsLib::ServiceSettings::Set(secrets);
  TestSupport::RawTcpServer proxy("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
  // "Pr0xy pa'ss" under AES-128-CBC with the key MD5("12345,6") (see the store's proxy tests).
  TestSupport::ExecSql(home_.DatabasePath(),
                       "INSERT INTO SETTINGS(UseProxy, ProxyAddress, ProxyUser, ProxyPassword) "
                       "VALUES ('1', 'http://127.0.0.1:" +
                           std::to_string(proxy.Port()) +
                           "', 'proxy-user', X'214ff32d9c99bffbbde886695908da47');");
  EXPECT_THROW(MakeClient()->GetClient("C1"), DiagnosesException);
  std::vector<std::string> received = proxy.Received();
  ASSERT_FALSE(received.empty());
  // base64("proxy-user:Pr0xy pa'ss")
  EXPECT_NE(received[0].find("Proxy-Authorization: Basic cHJveHktdXNlcjpQcjB4eSBwYSdzcw=="),
            std::string::npos)
      << received[0];
}

// Only https base URLs are used: a configuration naming another scheme (or no host, or no URL
// at all) is logged and no cloud client is built, so no token can travel in clear.
TEST_F(ServiceClientTest, ABaseUrlThatIsNotHttpsIsRefused) {
  TestSupport::RawTcpServer plain("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plain.Port());
  struct Case {
    std::string url;
    std::string ahapi;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {plainUrl, cloud_.ManagementUrl(),
       "The service URL \"" + plainUrl +
           "\" in the service configuration has the scheme \"http\": it does not use https"},
      {cloud_.BaseUrl(), plainUrl + "/ahapi",
       "The management URL \"" + plainUrl +
           "/ahapi\" in the service configuration has the scheme \"http\": it does not use https"},
      {"HTTP://127.0.0.1:1", cloud_.ManagementUrl(), "does not use https"},
      {"ftp://127.0.0.1/x", cloud_.ManagementUrl(), "does not use https"},
      {"127.0.0.1:443", cloud_.ManagementUrl(), "is not a valid URL"},
      {"", cloud_.ManagementUrl(), "The service URL \"\" in the service configuration"},
      {"https:///nohost", cloud_.ManagementUrl(), "names no host"},
      {"https://bad host", cloud_.ManagementUrl(), "is not a valid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.ahapi);
    TestSupport::TempDir folder;
    folder.Write("Oxlo.Kumulo.Service.config",
                 "<kumuloConfig mode=\"m\"><servers><server name=\"m\" url=\"" + c.url +
                     "\" ahapi=\"" + c.ahapi + "\"/></servers></kumuloConfig>");
    TestSupport::ScopedEnv systemDir("OX70SVC_SYSTEM_DIR", folder.path());
    const ServiceUrls urls{KumuloServiceConfig()};
    EXPECT_NE(urls.BaseUrlProblem().find(c.problem), std::string::npos) << urls.BaseUrlProblem();
    TestSupport::LogCapture log;
    EXPECT_THROW(ServiceClientImpl(std::make_shared<TestSupport::StubTokenProvider>(),
                                   std::make_shared<TestSupport::StubOpStatusHandlerProvider>(),
                                   ServiceClientImpl::MakeClientConfig(), clock_, urls),
                 web::uri_exception);
    EXPECT_TRUE(
        log.Contains("ServiceClient: " + urls.BaseUrlProblem() + "; the cloud client is not built"))
        << log.Text();
  }
  EXPECT_TRUE(plain.Received().empty());

  // The same check passes the fake's https URLs, and that client works.
  TestSupport::TempDir folder;
  cloud_.WriteServiceConfig(folder.path());
  TestSupport::ScopedEnv systemDir("OX70SVC_SYSTEM_DIR", folder.path());
  const ServiceUrls urls{KumuloServiceConfig()};
  EXPECT_EQ(urls.BaseUrlProblem(), "");
  EXPECT_EQ(ServiceUrls::UrlProblem("HTTPS://Example.test:8443/base"), "");
  EXPECT_EQ(ServiceUrls::Instance().BaseUrlProblem(), "");
  ServiceClientImpl impl(std::make_shared<TestSupport::StubTokenProvider>(),
                         std::make_shared<TestSupport::StubOpStatusHandlerProvider>(),
                         ServiceClientImpl::MakeClientConfig(), clock_, urls);
  Answer("^/api/quorum/clients/C4$", R"({"$uuid": "C4"})");
  EXPECT_EQ(impl.GetClient("C4")->uuid, "C4");
}

}  // namespace
}  // namespace KumuloClientLib
