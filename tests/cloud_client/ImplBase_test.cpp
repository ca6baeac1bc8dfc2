// The request pipeline against the fake cloud over real HTTPS: headers, token handling, the retry
// switch, transport failures on real sockets, compressed answers and the token-free log.
// Label: threaded
// GoogleTest comes before the HTTP library, whose U() macro would break its templates.
#include <gtest/gtest.h>

#include "cloud_client/ImplBase.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cloud_client/DiagnosesException.h"
#include "cloud_client/OperationSupport.h"
#include "cloud_client/TransportError.h"
#include "foundation/Clock.h"
#include "foundation/ServiceStop.h"
#include "platform/HttpThreadPool.h"
#include "support/FakeCloud.h"
#include "support/LogCapture.h"
#include "support/ProcessMemory.h"
#include "support/RawTcpServer.h"
#include "support/RecordingClock.h"
#include "support/StubCloudProviders.h"

namespace KumuloClientLib {
namespace {

using TestSupport::FakeCloud;
using TestSupport::FakeResponse;
using TestSupport::RecordingClock;
using TestSupport::StubTokenProvider;

const std::vector<uint32_t> kAllWaits = {300, 600, 1200};

class ImplBaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Platform::EnsureHttpThreadPool();
    cloud_ = new FakeCloud();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override { cloud_->Reset(); }

  // A pipeline on `baseUrl` (the fake by default) with a short client time-out.
  std::unique_ptr<ImplBase> MakeImpl(std::shared_ptr<StubTokenProvider> tokens,
                                     std::string baseUrl = "",
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    web::http::client::http_client_config config;
    config.set_timeout(timeout);
    web::http::client::http_client client(baseUrl.empty() ? cloud_->BaseUrl() : baseUrl, config);
    auto impl = std::make_unique<ImplBase>(
        std::move(tokens), std::make_shared<TestSupport::StubOpStatusHandlerProvider>(), client);
    impl->SetClock(clock_);
    return impl;
  }

  // Runs one request and returns the exception it ended with (fails the test if it succeeded).
  DiagnosesException Fail(ImplBase& impl, const std::string& path = "/api/quorum/thing",
                          std::vector<int32_t> accepted = {200}) {
    web::http::http_request request(web::http::methods::GET);
    request.set_request_uri(path);
    try {
      impl.GetResponse(request, std::nullopt, accepted);
    } catch (const DiagnosesException& e) {
      return e;
    }
    ADD_FAILURE() << "request to " << path << " succeeded";
    return DiagnosesException("", 0);
  }

  static FakeCloud* cloud_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
};

FakeCloud* ImplBaseTest::cloud_ = nullptr;

TEST_F(ImplBaseTest, SendsTheStandardHeadersTokenAndSameBodyOnEveryAttempt) {
  FakeResponse busy;
  busy.pathPattern = "^/api/quorum/ds/";
  busy.status = 500;
  busy.count = 1;
  cloud_->Script(busy);
  FakeResponse ok;
  ok.pathPattern = "^/api/quorum/ds/";
  ok.status = 201;
  ok.headers = {{"Content-Type", "application/json"}};
  ok.body = R"({"created": true})";
  cloud_->Script(ok);

  auto impl = MakeImpl(std::make_shared<StubTokenProvider>("Bearer abc.def"));
  web::http::http_request request(web::http::methods::POST);
  request.set_request_uri("/api/quorum/ds/locks/$service/create");
  request.headers().add("Kumulo-ClientId", "stale-id");
  web::json::value body;
  body["scope"] = web::json::value::string("/$verb");
  body["note"] = web::json::value::string("caf\xc3\xa9");
  web::http::http_response response =
      impl->GetResponseWithClientId(request, "client-42", body, {201, 202});

  EXPECT_EQ(response.status_code(), 201);
  EXPECT_TRUE(response.extract_json().get().at("created").as_bool());
  std::vector<TestSupport::FakeRequest> sent = cloud_->Requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/quorum/ds/locks/$service/create");
    EXPECT_EQ(r.Header("Kumulo-Application"), "Ledger");
    EXPECT_EQ(r.Header("Accept-Encoding"), "gzip,deflate");
    EXPECT_EQ(r.Header("Authorization"), "Bearer abc.def");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.HeaderCount("Kumulo-ClientId"), 1);
    EXPECT_EQ(r.Header("Kumulo-ClientId"), "client-42");
    EXPECT_EQ(r.HeaderCount("Authorization"), 1);
    EXPECT_NE(r.Header("Connection").find("eep-"), std::string::npos);
    EXPECT_EQ(r.body, body.serialize());
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.serialize().size()));
  }
  EXPECT_EQ(clock_->Sleeps(), std::vector<uint32_t>{300});
}

TEST_F(ImplBaseTest, GetResponseSendsNoClientIdAndBodilessRequestsStillCarryContentType) {
  auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
  FakeResponse ok;
  ok.status = 200;
  cloud_->Script(ok);
  web::http::http_request request(web::http::methods::GET);
  request.set_request_uri("/api/quorum/clients");
  EXPECT_EQ(impl->GetResponse(request, std::nullopt, {200}).status_code(), 200);
  std::vector<TestSupport::FakeRequest> sent = cloud_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].HeaderCount("Kumulo-ClientId"), 0);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(sent[0].body.empty());
}

struct StatusCase {
  int status;
  std::string body;
  std::string contentType;
  bool providerRetries;  // the token provider's answer after a 401
  size_t attempts;
  int32_t errorCode;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << "status " << c.status << " body '" << c.body << "' retry-on-401 " << c.providerRetries;
}

class ImplBaseStatusTest : public ImplBaseTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ImplBaseStatusTest, RetriesOrGivesUpAsTheStatusDecides) {
  const StatusCase& c = GetParam();
  FakeResponse answer;
  answer.status = c.status;
  answer.body = c.body;
  if (!c.contentType.empty()) answer.headers = {{"Content-Type", c.contentType}};
  answer.count = -1;
  cloud_->Script(answer);
  auto tokens = std::make_shared<StubTokenProvider>("Bearer t1", c.providerRetries);
  auto impl = MakeImpl(tokens);
  TestSupport::LogCapture log;

  DiagnosesException e = Fail(*impl);

  EXPECT_EQ(e.GetHttpStatus(), c.status);
  EXPECT_EQ(e.GetConnectionCode(), 0);
  EXPECT_EQ(e.GetErrorCode(), c.errorCode);
  EXPECT_EQ(cloud_->Requests().size(), c.attempts);
  std::vector<uint32_t> waits(kAllWaits.begin(), kAllWaits.begin() + (c.attempts - 1));
  EXPECT_EQ(clock_->Sleeps(), waits);
  EXPECT_EQ(log.Count("ImplBase::GetResponse(), Retrying"), int(c.attempts - 1));
  // Per attempt: the invalid-status line and the exception's own line.
  EXPECT_EQ(log.Count("Invalid HttpStatus=" + std::to_string(c.status)), 2 * int(c.attempts));
  EXPECT_TRUE(log.Contains("ImplBase::GetResponse(), retry=" + std::to_string(c.attempts - 1) +
                           ", Invalid HttpStatus=" + std::to_string(c.status)));
  if (c.status == 401)
    EXPECT_EQ(tokens->Rejected(), std::vector<std::string>(c.attempts, "Bearer t1"));
  else
    EXPECT_TRUE(tokens->Rejected().empty());
}

const char* kDiagnosis =
    R"({"$diagnoses": [{"$applicationCode": "DatasetNotFound", "$message": "no such dataset"}]})";

INSTANTIATE_TEST_SUITE_P(
    Statuses, ImplBaseStatusTest,
    ::testing::Values(
        StatusCase{401, "", "", true, 4, 20001}, StatusCase{401, "", "", false, 1, 20001},
        StatusCase{400, kDiagnosis, "application/json", true, 1, 20014},
        StatusCase{400, "", "application/json", true, 4, 20011},
        StatusCase{400, "not json at all", "text/plain", true, 4, 20011},
        StatusCase{400, "{}", "application/json", true, 4, 20011},
        StatusCase{403, "", "", true, 1, 20010},
        StatusCase{404, kDiagnosis, "application/json", true, 1, 20014},
        StatusCase{420, "", "", true, 1, 20028}, StatusCase{503, "", "", true, 1, 20021},
        StatusCase{500, "", "", true, 4, 20011}, StatusCase{502, "", "", true, 4, 20022},
        StatusCase{504, "", "", true, 4, 20022}, StatusCase{429, "", "", true, 4, 20027}),
    [](const ::testing::TestParamInfo<StatusCase>& info) {
      return "Status" + std::to_string(info.param.status) + "_" + std::to_string(info.index);
    });

// A failed answer's body is read as JSON whatever its content type says, as accepted answers
// are: a diagnosis sent as text/plain or without a content type is the same error as one sent
// as application/json (thrown at once, same service code, same message).
TEST_F(ImplBaseTest, AFailureBodyIsReadAsJsonWhateverItsContentType) {
  struct Case {
    int status;
    std::string applicationCode;
    int32_t errorCode;
  };
  const std::vector<Case> cases = {{400, "DatasetNotFound", 20014},
                                   {404, "ClientNotFound", 20025},
                                   {400, "InvalidLockId", 20005},
                                   {500, "NotUpToDate", 20007}};
  for (const Case& c : cases) {
    const std::string body = R"({"$diagnoses": [{"$applicationCode": ")" + c.applicationCode +
                             R"(", "$message": "refused"}]})";
    std::string jsonMessage;
    size_t jsonAttempts = 0;
    for (const std::string contentType :
         {"application/json", "", "text/plain", "text/html; charset=iso-8859-1"}) {
      SCOPED_TRACE(c.applicationCode + " as '" + contentType + "'");
      cloud_->Reset();
      clock_ = std::make_shared<RecordingClock>();
      FakeResponse answer;
      answer.status = c.status;
      answer.body = body;
      if (!contentType.empty()) answer.headers = {{"Content-Type", contentType}};
      answer.count = -1;
      cloud_->Script(answer);
      auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
      DiagnosesException e = Fail(*impl);
      EXPECT_EQ(e.GetHttpStatus(), c.status);
      EXPECT_EQ(e.GetErrorCode(), c.errorCode);
      EXPECT_TRUE(e.GetDiagnosesBody().is_object());
      if (contentType == "application/json") {
        jsonMessage = e.GetMessage();
        jsonAttempts = cloud_->Requests().size();
      } else {
        EXPECT_EQ(e.GetMessage(), jsonMessage);
        EXPECT_EQ(cloud_->Requests().size(), jsonAttempts);
      }
    }
  }
}

TEST_F(ImplBaseTest, AcceptedStatusesAreSuccessWhateverTheyAre) {
  for (int status : {409, 429, 403, 204}) {
    cloud_->Reset();
    FakeResponse answer;
    answer.status = status;
    cloud_->Script(answer);
    auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
    web::http::http_request request(web::http::methods::POST);
    request.set_request_uri("/api/quorum/x");
    EXPECT_EQ(impl->GetResponse(request, std::nullopt, {200, status}).status_code(), status);
    EXPECT_EQ(cloud_->Requests().size(), 1u) << status;
  }
  EXPECT_TRUE(clock_->Sleeps().empty());
}

TEST_F(ImplBaseTest, EmptyTokenSendsNothingAndEndsAs401) {
  for (bool retry : {true, false}) {
    clock_ = std::make_shared<RecordingClock>();
    auto tokens = std::make_shared<StubTokenProvider>("", retry);
    auto impl = MakeImpl(tokens);
    TestSupport::LogCapture log;
    DiagnosesException e = Fail(*impl);
    size_t attempts = retry ? 4 : 1;
    EXPECT_EQ(e.GetHttpStatus(), 401);
    EXPECT_EQ(e.GetErrorCode(), 20001);
    EXPECT_EQ(e.GetMessage(), "Invalid HttpStatus=401: \r\n\t0");
    EXPECT_TRUE(cloud_->Requests().empty());
    EXPECT_EQ(tokens->Rejected(), std::vector<std::string>(attempts, ""));
    EXPECT_EQ(clock_->Sleeps(),
              std::vector<uint32_t>(kAllWaits.begin(), kAllWaits.begin() + (attempts - 1)));
    for (size_t retryNo = 0; retryNo < attempts; ++retryNo)
      EXPECT_TRUE(log.Contains("ImplBase::GetResponse(), Skipped requires user input, retry=" +
                               std::to_string(retryNo) + ", Invalid HttpStatus=401"));
    EXPECT_FALSE(log.Contains("method="));
  }
}

// A CR, LF or NUL in a header value would end the header line on the wire and add headers of
// its own. Such a value in the token, the client id or the application name is never sent: the
// call fails at once as a local failure, with a log line naming the header and without the value.
TEST_F(ImplBaseTest, HeaderValuesWithLineBreaksOrNulNeverReachTheWire) {
  FakeResponse ok;
  ok.count = -1;
  cloud_->Script(ok);
  const std::vector<std::string> tails = {"\r\nX-Injected: yes", "\nX-Injected: yes",
                                          "\rX-Injected: yes",
                                          std::string("\0X-Injected: yes", 16)};
  struct Where {
    std::string name;
    std::string header;
  };
  const std::vector<Where> places = {{"token", "Authorization"},
                                     {"client id", "Kumulo-ClientId"},
                                     {"application name", "Kumulo-Application"}};
  for (const Where& where : places) {
    for (const std::string& tail : tails) {
      SCOPED_TRACE(where.name + " tail " + std::to_string(tail[0]));
      clock_ = std::make_shared<RecordingClock>();
      auto tokens = std::make_shared<StubTokenProvider>(where.name == "token" ? "Bearer abc" + tail
                                                                              : "Bearer abc");
      if (where.name == "application name") tokens->SetApplicationName("Ledger" + tail);
      const std::string clientId = where.name == "client id" ? "client-1" + tail : "client-1";
      auto impl = MakeImpl(tokens);
      TestSupport::LogCapture log;
      web::http::http_request request(web::http::methods::POST);
      request.set_request_uri("/api/quorum/ds/locks/$service/create");
      try {
        impl->GetResponseWithClientId(request, clientId, web::json::value::string("x"), {200});
        ADD_FAILURE() << "the request was sent";
      } catch (const DiagnosesException& e) {
        EXPECT_EQ(e.GetHttpStatus(), 0);
        EXPECT_EQ(e.GetConnectionCode(), 20011);
        EXPECT_NE(e.GetMessage().find(where.header), std::string::npos) << e.GetMessage();
      }
      EXPECT_TRUE(cloud_->Requests().empty());
      EXPECT_TRUE(clock_->Sleeps().empty()) << "a refused header is not tried again";
      EXPECT_EQ(tokens->GetTokenCalls(), where.name == "token" ? 1 : 0);
      EXPECT_TRUE(log.Contains("ImplBase::GetResponse(), Refused to send a request whose " +
                               where.header + " header holds a line break or NUL character"));
      EXPECT_FALSE(log.Contains("X-Injected")) << log.Text();
      EXPECT_FALSE(log.Contains("HTTP Request:"));
    }
  }
  // The same pipeline with clean values sends, and nothing was injected.
  auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
  web::http::http_request request(web::http::methods::GET);
  request.set_request_uri("/api/quorum/clients/client-1");
  EXPECT_EQ(impl->GetResponseWithClientId(request, "client-1", std::nullopt, {200}).status_code(),
            200);
  std::vector<TestSupport::FakeRequest> sent = cloud_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].HeaderCount("X-Injected"), 0);
}

TEST_F(ImplBaseTest, ATokenThatArrivesOnALaterAttemptIsUsed) {
  auto tokens = std::make_shared<StubTokenProvider>("Bearer later");
  tokens->QueueTokens({""});
  FakeResponse ok;
  cloud_->Script(ok);
  auto impl = MakeImpl(tokens);
  web::http::http_request request(web::http::methods::GET);
  request.set_request_uri("/api/quorum/clients/c");
  EXPECT_EQ(impl->GetResponse(request, std::nullopt, {200}).status_code(), 200);
  std::vector<TestSupport::FakeRequest> sent = cloud_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer later");
  EXPECT_EQ(clock_->Sleeps(), std::vector<uint32_t>{300});
}

TEST_F(ImplBaseTest, ATokenProviderFailureIsRetriedLikeATransportFailure) {
  auto tokens = std::make_shared<StubTokenProvider>();
  tokens->SetThrowOnGetToken(true);
  auto impl = MakeImpl(tokens);
  TestSupport::LogCapture log;
  DiagnosesException e = Fail(*impl);
  EXPECT_EQ(e.GetHttpStatus(), 0);
  EXPECT_EQ(e.GetConnectionCode(), 20011);
  EXPECT_EQ(e.GetErrorCode(), 20000);
  EXPECT_EQ(tokens->GetTokenCalls(), 4);
  EXPECT_TRUE(
      log.Contains("ImplBase::GetResponse(), Exception thrown during web request, sign-in failed"));
  EXPECT_TRUE(cloud_->Requests().empty());
}

struct TransportCase {
  std::string name;
  int32_t connectionCode;
  int32_t errorCode;
};

TEST_F(ImplBaseTest, TransportFailuresOnRealSocketsMapToConnectionCodes) {
  TestSupport::RawTcpServer notTls("this is not TLS\r\n\r\n");
  const int closedPort = TestSupport::RawTcpServer::ClosedPort();

  FakeResponse garbage;  // TLS is fine, but what comes back is no HTTP
  garbage.pathPattern = "^/garbage$";
  garbage.raw = "SPLAT 200 OK\r\n\r\n";
  garbage.count = -1;
  cloud_->Script(garbage);
  FakeResponse reset;
  reset.pathPattern = "^/reset$";
  reset.drop = FakeResponse::Drop::Reset;
  reset.count = -1;
  cloud_->Script(reset);

  struct Case {
    std::string name;
    std::string baseUrl;
    std::string path;
    int32_t connectionCode;
    int32_t errorCode;
  };
  const std::vector<Case> cases = {
      {"refused", "https://127.0.0.1:" + std::to_string(closedPort), "/x",
       ConnectionCode::CannotConnect, 20000},
      {"not resolved", "https://no-such-host.invalid", "/x", ConnectionCode::NameNotResolved,
       20000},
      {"not TLS", "https://127.0.0.1:" + std::to_string(notTls.Port()), "/x",
       ConnectionCode::SecureFailure, 20000},
      {"garbage answer", cloud_->BaseUrl(), "/garbage", ConnectionCode::InvalidServerResponse,
       20022},
      {"reset", cloud_->BaseUrl(), "/reset", ConnectionCode::ConnectionReset, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = std::make_shared<RecordingClock>();
    // A short time-out bounds a resolver that cannot reach any name server.
    auto impl = MakeImpl(std::make_shared<StubTokenProvider>(), c.baseUrl, std::chrono::seconds(3));
    TestSupport::LogCapture log;
    DiagnosesException e = Fail(*impl, c.path);
    EXPECT_EQ(e.GetHttpStatus(), 0);
    EXPECT_EQ(e.GetConnectionCode(), c.connectionCode) << e.what();
    EXPECT_EQ(e.GetErrorCode(), c.errorCode);
    EXPECT_EQ(clock_->Sleeps(), kAllWaits);
    EXPECT_EQ(log.Count("Web Exception thrown during web request"), 4);
    EXPECT_EQ(
        e.GetMessage().rfind("Web Exception=" + std::to_string(c.connectionCode) + "\r\n\t", 0), 0u)
        << e.GetMessage();
  }
}

TEST_F(ImplBaseTest, ACertificateOutsideTheTrustStoreIsRefused) {
  FakeResponse ok;
  ok.count = -1;
  cloud_->Script(ok);
  {
    FakeCloud stranger;  // now SSL_CERT_FILE names only the stranger's certificate
    ASSERT_EQ(std::string(std::getenv("SSL_CERT_FILE")), stranger.CertificateFile());
    auto impl = MakeImpl(std::make_shared<StubTokenProvider>(), cloud_->BaseUrl());
    DiagnosesException e = Fail(*impl);
    EXPECT_EQ(e.GetConnectionCode(), ConnectionCode::SecureFailure) << e.what();
    EXPECT_TRUE(cloud_->Requests().empty()) << "nothing is sent over an unverified connection";
  }
  // The stranger gave the trust store back; the certificate also holds the name localhost.
  auto impl = MakeImpl(std::make_shared<StubTokenProvider>(), cloud_->LocalhostUrl());
  web::http::http_request request(web::http::methods::GET);
  request.set_request_uri("/by-name");
  EXPECT_EQ(impl->GetResponse(request, std::nullopt, {200}).status_code(), 200);
}

TEST_F(ImplBaseTest, AServerThatNeverAnswersTimesOut) {
  FakeResponse silent;
  silent.delayMs = 4000;
  silent.count = -1;
  cloud_->Script(silent);
  auto impl = MakeImpl(std::make_shared<StubTokenProvider>(), "", std::chrono::milliseconds(1000));
  DiagnosesException e = Fail(*impl);
  EXPECT_EQ(e.GetConnectionCode(), ConnectionCode::TimedOut) << e.what();
  EXPECT_EQ(e.GetErrorCode(), 20000);
  // Four attempts; on a loaded machine an attempt may time out in the handshake, before the
  // server has seen its request.
  EXPECT_LE(cloud_->Requests().size(), 4u);
}

TEST_F(ImplBaseTest, CompressedAnswersAreInflatedBeforeTheirJsonIsRead) {
  auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
  for (bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip" : "deflate");
    FakeResponse packed;
    packed.status = 200;
    packed.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    packed.body = R"({"$uuid": "abc", "items": [1, 2, 3]})";
    packed.gzip = gzip;
    packed.deflate = !gzip;
    cloud_->Script(packed);
    FakeResponse packedError = packed;
    packedError.status = 404;
    packedError.body = kDiagnosis;
    cloud_->Script(packedError);

    web::http::http_request request(web::http::methods::GET);
    request.set_request_uri("/api/quorum/clients/abc");
    web::http::http_response response = impl->GetResponse(request, std::nullopt, {200});
    EXPECT_FALSE(response.headers().has("Content-Encoding"));
    web::json::value json = response.extract_json().get();
    EXPECT_EQ(json.at("$uuid").as_string(), "abc");
    EXPECT_EQ(json.at("items").size(), 3u);

    // A compressed error body still yields its diagnosis.
    EXPECT_EQ(Fail(*impl).GetErrorCode(), 20014);
  }

  // A body that does not inflate fails the attempt like any local failure, and is retried.
  FakeResponse corrupt;
  corrupt.status = 200;
  corrupt.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  corrupt.body = "definitely not gzip";
  corrupt.count = -1;
  cloud_->Script(corrupt);
  DiagnosesException e = Fail(*impl);
  EXPECT_EQ(e.GetConnectionCode(), 20011) << e.what();
  EXPECT_EQ(cloud_->Requests().size(), 2u + 2u + 4u);
}

// An accepted answer is read as JSON only when its values are few for its size, counted as the
// JSON library's parser would build them, so that reading it costs a few times its size whatever
// its shape. A comment, which that parser skips and the count could not follow, is not read (the
// readers fail as on any text that is not JSON), even when it hides 60 MiB of values from the
// count; a '/' in a string is text. A page of the smallest verbs the service sends is well within
// the count.
TEST_F(ImplBaseTest, AnAcceptedAnswerIsReadOnlyWhenItsValuesAreFewForItsSize) {
  std::string zeros = "[0";
  while (zeros.size() < 400000) zeros += ",0";
  zeros += "]";
  // Arrays of 80000 zeros whose spaces put their 80001 values at the limit, and one past it.
  const auto padded = [](size_t size) {
    std::string text = "[0";
    for (int i = 1; i < 80000; ++i) text += ",0";
    return text + "]" + std::string(size - text.size() - 1, ' ');
  };
  const std::string atLimit = padded(16 * (80001 - ImplBase::kJsonValuesAlways));
  const std::string pastLimit = padded(16 * (80001 - ImplBase::kJsonValuesAlways) - 1);
  std::string hidden = R"({"pad":[/*"*/0)";
  hidden.reserve((60u << 20) + 4);
  while (hidden.size() < (60u << 20)) hidden += ",0";
  hidden += "]}";
  // The smallest verb: a 44-character content (one cipher block), its checksum, short names.
  const std::string verb = R"({"verb":"a","mimeType":"","content":")" + std::string(44, 'Q') +
                           R"(","$properties":{"MD5":")" + std::string(32, 'F') +
                           R"(","SourceIdentifier":"1"}})";
  std::string page = R"({"$uuid":"p","$syncState":"s","instructions":[)" + verb;
  for (int i = 1; i < 100000; ++i) page += "," + verb;
  page += "]}";
  enum class Outcome { kRead, kNotJson, kTooLarge };
  struct Case {
    std::string name;
    const std::string& body;
    Outcome outcome;
  };
  const std::string block = R"({"pad":[/*"*/0,0,0]})";
  const std::string line = "// note\n{\"a\": 1}";
  const std::string after = "{\"a\": 1} /* end */";
  const std::string slashes = R"({"a": "x/y//z/*", "b": "\/\"/*"})";
  const std::vector<Case> cases = {
      {"block comment hiding a quote", block, Outcome::kNotJson},
      {"line comment", line, Outcome::kNotJson},
      {"comment after the value", after, Outcome::kNotJson},
      {"60 MiB of values behind a comment", hidden, Outcome::kNotJson},
      {"slashes inside strings", slashes, Outcome::kRead},
      {"values dense for their size", zeros, Outcome::kTooLarge},
      {"values at the limit", atLimit, Outcome::kRead},
      {"values one past the limit", pastLimit, Outcome::kTooLarge},
      {"a page of 100000 of the smallest verbs", page, Outcome::kRead},
  };
  auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->Reset();
    FakeResponse answer = TestSupport::JsonAnswer("GET", "", 200, c.body, -1);
    answer.gzip = true;
    cloud_->Script(answer);
    TestSupport::LogCapture log;
    if (c.outcome == Outcome::kTooLarge) {
      DiagnosesException e = Fail(*impl);
      EXPECT_EQ(e.GetConnectionCode(), 20011) << e.what();
      const std::string limit = std::to_string(ImplBase::JsonValueLimit(c.body.size()));
      EXPECT_NE(
          e.GetMessage().find("The answer's JSON is larger than the limit of " + limit + " values"),
          std::string::npos)
          << e.GetMessage();
      EXPECT_EQ(log.Count("the answer is over the limit, the request is not repeated"), 1);
      EXPECT_EQ(cloud_->Requests().size(), 1u);
      continue;
    }
    const bool measured = !TestSupport::kSanitized && TestSupport::ResetPeakResident();
    const long long before = TestSupport::Resident();
    web::http::http_request request(web::http::methods::GET);
    request.set_request_uri("/api/quorum/thing");
    ImplBase::Answer response = impl->GetResponse(request, std::nullopt, {200});
    EXPECT_EQ(response.holdsComment, c.outcome == Outcome::kNotJson);
    if (c.outcome == Outcome::kRead) {
      EXPECT_NO_THROW(ReadJsonBody(response));
      continue;
    }
    try {
      ReadJsonBody(response);
      ADD_FAILURE() << "read as JSON";
    } catch (const web::json::json_exception& e) {
      EXPECT_NE(std::string(e.what()).find("holds a comment"), std::string::npos) << e.what();
    }
    if (measured) {
      const long long growth = TestSupport::PeakResident() - before;
      // The inflated bytes and their text, not tens of millions of values.
      EXPECT_LT(growth, 3 * static_cast<long long>(c.body.size()) + (16LL << 20))
          << "peak grew by " << (growth >> 20) << " MiB";
    }
  }
  // A failure's body is read for its diagnosis, comments and all, as before: it is short.
  cloud_->Reset();
  cloud_->Script(TestSupport::JsonAnswer("GET", "", 400, std::string("/* why */") + kDiagnosis));
  EXPECT_EQ(Fail(*impl).GetErrorCode(), 20014);
}

// Peak resident memory of this process so far, in bytes.
long long PeakRss() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<long long>(usage.ru_maxrss) * 1024;
}

// An answer larger than the limit (a 1 MiB seam here), as it arrives or once inflated, fails
// as a local failure as soon as it goes over: the client stops reading (the fake could not send
// the rest), logs why, and asks no more: the answer would be as large again.
TEST_F(ImplBaseTest, AnswersOverTheLimitFailPromptly) {
  constexpr size_t kLimit = 1 << 20;
  const std::string block(64 * 1024, 'x');
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string reason;
    bool streamed;  // the fake streams it, and records how much it could send
  };
  std::vector<Case> cases;
  FakeResponse plain;
  plain.body = block;
  plain.repeat = 16 * 1024;  // 1 GiB
  plain.count = -1;
  cases.push_back({"plain with a length", plain, "The answer's body", true});
  FakeResponse chunked = plain;
  chunked.chunked = true;
  cases.push_back({"chunked", chunked, "The answer's body", true});
  FakeResponse bomb;
  bomb.body = std::string(1 << 20, '\0');
  bomb.repeat = 64;  // 64 MiB inflated from about 64 KiB
  bomb.gzip = true;
  bomb.count = -1;
  cases.push_back({"gzip", bomb, "The inflated answer", false});
  bomb.gzip = false;
  bomb.deflate = true;
  cases.push_back({"deflate", bomb, "The inflated answer", false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->Reset();
    clock_ = std::make_shared<RecordingClock>();
    cloud_->Script(c.answer);
    auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
    impl->SetAnswerLimit(kLimit);
    TestSupport::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    DiagnosesException e = Fail(*impl);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    const std::string why = c.reason + " is larger than the limit of 1048576 bytes";
    EXPECT_EQ(e.GetConnectionCode(), 20011) << e.what();
    EXPECT_NE(e.GetMessage().find(why), std::string::npos) << e.GetMessage();
    EXPECT_EQ(log.Count("ImplBase::GetResponse(), Exception thrown during web request, " + why), 1);
    EXPECT_EQ(log.Count("the answer is over the limit, the request is not repeated"), 1);
    EXPECT_EQ(cloud_->Requests().size(), 1u);
    EXPECT_TRUE(clock_->Sleeps().empty());
    if (c.streamed) {
      bool complete = true;
      const long long sent = cloud_->StreamedBytes(&complete);
      EXPECT_FALSE(complete);
      EXPECT_GE(sent, 0);
      EXPECT_LT(sent, 64LL << 20) << "the client kept reading past the limit";
    }
  }
}

// The limit holds for the inflated bytes exactly: an answer that inflates to the limit is read
// whole, one byte more fails as over it, for gzip and deflate alike.
TEST_F(ImplBaseTest, AnAnswerInflatingToTheLimitIsReadAndOneByteMoreIsNot) {
  constexpr size_t kLimit = 1 << 20;
  auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
  impl->SetAnswerLimit(kLimit);
  for (bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip" : "deflate");
    FakeResponse answer;
    answer.body = std::string(kLimit, 'x');
    answer.gzip = gzip;
    answer.deflate = !gzip;
    cloud_->Script(answer);
    web::http::http_request request(web::http::methods::GET);
    request.set_request_uri("/api/quorum/thing");
    web::http::http_response response = impl->GetResponse(request, std::nullopt, {200});
    EXPECT_EQ(response.extract_vector().get(), std::vector<unsigned char>(kLimit, 'x'));

    answer.body += 'x';
    cloud_->Script(answer);
    DiagnosesException e = Fail(*impl);
    EXPECT_NE(e.GetMessage().find("The inflated answer is larger than the limit of 1048576 bytes"),
              std::string::npos)
        << e.GetMessage();
  }
}

// The real limit lets a page of tens of megabytes through and stops a gzip bomb (512 MiB from
// about 512 KiB) without holding it: the process's peak memory grows far less than the bomb's size.
TEST_F(ImplBaseTest, TheDefaultLimitPassesLargePagesAndStopsABomb) {
  EXPECT_EQ(ImplBase::kDefaultAnswerLimit, size_t{64} << 20);
  auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
  FakeResponse page;
  page.body = std::string(1 << 20, 'p');
  page.repeat = 20;
  page.gzip = true;
  cloud_->Script(page);
  web::http::http_request request(web::http::methods::GET);
  request.set_request_uri("/api/quorum/big-page");
  web::http::http_response response = impl->GetResponse(request, std::nullopt, {200});
  EXPECT_EQ(response.extract_vector().get().size(), size_t{20} << 20);

  FakeResponse bomb;
  bomb.body = std::string(1 << 20, '\0');
  bomb.repeat = 512;
  bomb.gzip = true;
  bomb.count = -1;
  cloud_->Script(bomb);
  const long long before = PeakRss();
  DiagnosesException e = Fail(*impl);
  EXPECT_NE(e.GetMessage().find("The inflated answer is larger than the limit of 67108864 bytes"),
            std::string::npos)
      << e.GetMessage();
  EXPECT_LT(PeakRss() - before, 700LL << 20);
}

// Whatever the answer (a hostile one included), one request costs bounded memory under the real
// limits, and an answer that goes over them is asked for once: a failure body that is a 60 MiB
// JSON array (not read for a diagnosis), an accepted one of the same shape (too many JSON values
// to read), a single chunk of 512 MiB and 200 MB of headers (the reading stops past the limit,
// which the failure names).
TEST_F(ImplBaseTest, EveryAnswerCostsBoundedMemoryAndAnOversizedOneIsAskedForOnce) {
  if (TestSupport::kSanitized)
    GTEST_SKIP() << "peak memory under a sanitizer says nothing about the program";
  if (!TestSupport::ResetPeakResident())
    GTEST_SKIP() << "the kernel does not reset the peak resident memory";
  constexpr long long kBound = 300LL << 20;
  std::string zeros = "[";
  zeros.reserve((60u << 20) + 2);
  while (zeros.size() < (60u << 20)) zeros += "0,";
  zeros += "0]";
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string why;  // in the failure's message
    int status;       // of the failure; 0 for a local failure
    size_t requests;
  };
  std::vector<Case> cases;
  FakeResponse failure;
  failure.status = 500;
  failure.headers = {{"Content-Type", "application/json"}};
  failure.body = zeros;
  failure.gzip = true;  // 60 MiB once inflated, a few hundred kilobytes on the wire
  failure.count = -1;
  cases.push_back({"500 with a 60 MiB JSON array", failure, "", 500, 4});
  FakeResponse success = failure;
  success.status = 200;
  cases.push_back({"200 with a 60 MiB JSON array", success,
                   "The answer's JSON is larger than the limit of " +
                       std::to_string(ImplBase::JsonValueLimit(zeros.size())) + " values",
                   0, 1});

  zeros = std::string();
  FakeResponse chunk;
  chunk.body = std::string(1 << 20, 'c');
  chunk.repeat = 512;
  chunk.chunked = true;
  chunk.oneChunk = true;
  chunk.count = -1;
  cases.push_back(
      {"one chunk of 512 MiB", chunk, "is larger than the limit of 67108864 bytes", 0, 1});
  FakeResponse headers;
  headers.body = "{}";
  headers.headerBytes = 200LL * 1000 * 1000;
  headers.count = -1;
  cases.push_back({"200 MB of headers", headers,
                   "The answer's header section is larger than the limit of 1048576 bytes", 0, 1});
  // Well under the answer's limit on the wire, but each line is a header of its own.
  FakeResponse distinct;
  distinct.raw = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n";
  distinct.raw.reserve(61u << 20);
  for (int n = 0; distinct.raw.size() < (60u << 20); ++n)
    distinct.raw += "h" + std::to_string(n) + ":\r\n";
  distinct.raw += "\r\n";
  distinct.count = -1;
  cases.push_back({"distinct short headers", distinct,
                   "The answer's header section is larger than the limit of 1048576 bytes", 0, 1});

  auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->Reset();
    cloud_->Script(c.answer);
    ASSERT_TRUE(TestSupport::ResetPeakResident());
    const long long before = TestSupport::Resident();
    const auto start = std::chrono::steady_clock::now();
    DiagnosesException e = Fail(*impl);
    const long long growth = TestSupport::PeakResident() - before;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_LT(growth, kBound) << "peak grew by " << (growth >> 20) << " MiB";
    EXPECT_EQ(e.GetHttpStatus(), c.status) << e.what();
    if (c.status == 0) {
      EXPECT_EQ(e.GetConnectionCode(), 20011) << e.what();
    }
    EXPECT_NE(e.GetMessage().find(c.why), std::string::npos) << e.GetMessage();
    EXPECT_EQ(cloud_->Requests().size(), c.requests);
  }
  // The client is still usable after answers it stopped reading.
  cloud_->Reset();
  web::http::http_request request(web::http::methods::GET);
  request.set_request_uri("/api/quorum/after");
  EXPECT_EQ(impl->GetResponse(request, std::nullopt, {200, 404}).status_code(), 404);
}

// An answer that trickles in, its headers or its body, ends its attempt when the attempt's
// time-out has passed since it began, not when the server has been silent that long.
TEST_F(ImplBaseTest, AnAnswerThatTricklesEndsAtTheTimeOut) {
  const auto timeout = std::chrono::milliseconds(700);
  FakeResponse body;
  body.body = "[]";
  body.repeat = 100;  // 2 bytes every 300 ms: 30 s in all
  body.chunked = true;
  body.intervalMs = 300;
  body.count = -1;
  FakeResponse headers;
  headers.body = "{}";
  headers.headerBytes = 100 * 1000;  // a header line every 300 ms: 30 s in all
  headers.intervalMs = 300;
  headers.count = -1;
  for (const auto& [name, answer] :
       std::vector<std::pair<std::string, FakeResponse>>{{"body", body}, {"headers", headers}}) {
    SCOPED_TRACE(name);
    cloud_->Reset();
    cloud_->Script(answer);
    auto impl = MakeImpl(std::make_shared<StubTokenProvider>(), "", timeout);
    EXPECT_EQ(impl->AttemptTimeout(), timeout);
    const auto start = std::chrono::steady_clock::now();
    DiagnosesException e = Fail(*impl);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.GetConnectionCode(), ConnectionCode::TimedOut) << e.what();
    EXPECT_EQ(cloud_->Requests().size(), 4u);
    EXPECT_GE(took, 4 * timeout);
    EXPECT_LT(took, 4 * timeout + std::chrono::seconds(3));
    // Nothing of the abandoned answers reaches the next request.
    cloud_->Reset();
    cloud_->Script(TestSupport::JsonAnswer("GET", "^/api/quorum/after", 200, "{\"ok\": 1}"));
    web::http::http_request request(web::http::methods::GET);
    request.set_request_uri("/api/quorum/after");
    EXPECT_EQ(
        impl->GetResponse(request, std::nullopt, {200}).extract_json().get().at("ok").as_integer(),
        1);
  }
}

// No redirect is followed, to the same origin or another: the 3xx is a failed answer like any
// status that is not accepted (retried, then the request's failure), and nothing reaches the place
// it points to; a POST answered 303 is not sent again as a GET.
TEST_F(ImplBaseTest, RedirectsAreNotFollowed) {
  auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
  for (int status : {302, 303, 307}) {
    for (const std::string& origin : {cloud_->LocalhostUrl(), cloud_->BaseUrl()}) {
      SCOPED_TRACE(std::to_string(status) + " to " + origin);
      cloud_->Reset();
      FakeResponse redirect;
      redirect.method = "POST";
      redirect.pathPattern = "^/api/quorum/thing";
      redirect.status = status;
      redirect.headers = {{"Location", origin + "/elsewhere"}};
      redirect.count = -1;
      cloud_->Script(redirect);
      cloud_->Script(TestSupport::JsonAnswer("", "^/elsewhere", 200, "{}", -1));
      web::http::http_request request(web::http::methods::POST);
      request.set_request_uri("/api/quorum/thing");
      try {
        impl->GetResponse(request, web::json::value::object(), {200});
        ADD_FAILURE() << "the redirect was taken for a success";
      } catch (const DiagnosesException& e) {
        EXPECT_EQ(e.GetHttpStatus(), status);
      }
      const std::vector<TestSupport::FakeRequest> seen = cloud_->Requests();
      EXPECT_EQ(seen.size(), 4u);
      for (const auto& r : seen) {
        EXPECT_EQ(r.path, "/api/quorum/thing");
        EXPECT_EQ(r.method, "POST");
      }
    }
  }
}

// The dumps show the start of a body and its length, never all of it.
TEST_F(ImplBaseTest, DumpsShowOnlyTheStartOfABody) {
  FakeResponse large;
  large.headers = {{"Content-Type", "text/plain"}};
  large.body = std::string(100, 'a') + std::string(300 * 1024, 'b');
  cloud_->Script(large);
  auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
  TestSupport::LogCapture log;
  web::http::http_request request(web::http::methods::POST);
  request.set_request_uri("/api/quorum/x");
  web::json::value body = web::json::value::string(std::string(5000, 'q'));
  web::http::http_response response = impl->GetResponse(request, body, {200});
  EXPECT_EQ(response.extract_vector().get().size(), large.body.size());
  const std::string text = log.Text();
  EXPECT_NE(text.find("HTTP Request: POST /api/quorum/x HTTP/1.1"), std::string::npos) << text;
  EXPECT_NE(text.find("... (" + std::to_string(body.serialize().size()) + " bytes in all)"),
            std::string::npos);
  EXPECT_NE(text.find("HTTP Response: HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(text.find(std::string(100, 'a') + std::string(924, 'b') + "... (" +
                      std::to_string(large.body.size()) + " bytes in all)"),
            std::string::npos);
  EXPECT_EQ(text.find(std::string(1025, 'q')), std::string::npos);
}

// A body's start in a dump ends between characters: the one the cut falls in is left out whole.
TEST_F(ImplBaseTest, DumpsCutABodyBetweenCharacters) {
  for (const std::string character : {"\xC3\xA9", "\xE4\xB8\x80", "\xF0\x9F\x98\x80"}) {
    SCOPED_TRACE(character.size());
    FakeResponse answer;
    answer.headers = {{"Content-Type", "text/plain"}};
    answer.body = std::string(1023, 'a') + character + std::string(10, 'b');
    cloud_->Script(answer);
    auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
    TestSupport::LogCapture log;
    web::http::http_request request(web::http::methods::POST);
    request.set_request_uri("/api/quorum/x");
    impl->GetResponse(request, web::json::value::object(), {200});
    EXPECT_NE(log.Text().find("\\r\\n" + std::string(1023, 'a') + "... (" +
                              std::to_string(answer.body.size()) + " bytes in all)"),
              std::string::npos)
        << log.Text();
  }
}

TEST_F(ImplBaseTest, NoTokenReachesTheLogWhateverHappens) {
  const std::string token = "Bearer eyJhbGciOi.SECRET-PART-123456789";
  FakeResponse rejected;  // a rejected attempt first, then success, with every mask bit on
  rejected.status = 401;
  rejected.headers = {{"Content-Type", "application/json"}};
  rejected.body = R"({"error": "expired"})";
  cloud_->Script(rejected);
  FakeResponse ok;
  ok.status = 200;
  cloud_->Script(ok);
  auto impl = MakeImpl(std::make_shared<StubTokenProvider>(token));
  TestSupport::LogCapture log;
  web::http::http_request request(web::http::methods::POST);
  request.set_request_uri("/api/quorum/x");
  impl->GetResponse(request, web::json::value::string("payload"), {200});

  std::string text = log.Text();
  EXPECT_NE(text.find("HTTP Request: "), std::string::npos) << "the dump is on at this mask";
  EXPECT_NE(text.find("Authorization: ********"), std::string::npos) << text;
  EXPECT_NE(text.find("ImplBase::GetResponse()}"), std::string::npos);
  EXPECT_EQ(text.find("SECRET-PART"), std::string::npos) << text;
  EXPECT_EQ(text.find("eyJhbGciOi"), std::string::npos) << text;
}

TEST_F(ImplBaseTest, RealWaitsAreSpacedAbout300600And1200Ms) {
  FakeResponse busy;
  busy.status = 503 - 1;  // 502: retried
  busy.count = -1;
  cloud_->Script(busy);
  auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
  impl->SetClock(nullptr);  // the system clock
  auto start = std::chrono::steady_clock::now();
  Fail(*impl);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(2100));
  EXPECT_LT(elapsed, std::chrono::seconds(15));
  EXPECT_EQ(cloud_->Requests().size(), 4u);
}

// ---- a stopping service ----

// Clears the process-wide stop mark when the test ends, however it ends.
struct StopMarkGuard {
  ~StopMarkGuard() { UtilsLib::ServiceStop::ClearForTests(); }
};

// A recording clock that asks for the stop during its first wait.
class StopDuringWaitClock : public RecordingClock {
 public:
  void SleepMs(uint32_t ms) override {
    RecordingClock::SleepMs(ms);
    UtilsLib::ServiceStop::Request();
  }
};

// A token provider whose token fetch (a sign-in renewal, say) sees the stop asked for.
class StopDuringTokenFetch : public StubTokenProvider {
 public:
  std::string GetToken() override {
    UtilsLib::ServiceStop::Request();
    return StubTokenProvider::GetToken();
  }
};

TEST_F(ImplBaseTest, AStoppingServiceSendsNoNewRequest) {
  struct Case {
    const char* name;
    bool stopBefore;  // else the stop comes while the token is fetched
  };
  for (const Case& c :
       {Case{"stop before the request", true}, Case{"stop during the token fetch", false}}) {
    SCOPED_TRACE(c.name);
    StopMarkGuard guard;
    cloud_->Reset();
    clock_ = std::make_shared<RecordingClock>();
    if (c.stopBefore) UtilsLib::ServiceStop::Request();
    std::shared_ptr<StubTokenProvider> tokens = c.stopBefore
                                                    ? std::make_shared<StubTokenProvider>()
                                                    : std::make_shared<StopDuringTokenFetch>();
    auto impl = MakeImpl(tokens);
    DiagnosesException e = Fail(*impl);
    EXPECT_TRUE(cloud_->Requests().empty());
    EXPECT_TRUE(clock_->Sleeps().empty());
    // Neither a connection code nor a status: nothing that closes a dataset's gate.
    EXPECT_EQ(e.GetConnectionCode(), 0);
    EXPECT_EQ(e.GetHttpStatus(), 0);
    EXPECT_EQ(e.GetErrorCode(), 20011);
  }
}

TEST_F(ImplBaseTest, AStopDuringAnAttemptEndsTheRequestWithThatAttemptsFailure) {
  StopMarkGuard guard;
  FakeResponse slow;
  slow.status = 500;  // retried while the service runs
  slow.delayMs = 1000;
  slow.count = -1;
  cloud_->Script(slow);
  auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
  std::thread stopper([] {
    while (cloud_->Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    UtilsLib::ServiceStop::Request();
  });
  DiagnosesException e = Fail(*impl);
  stopper.join();
  EXPECT_EQ(e.GetHttpStatus(), 500);
  EXPECT_EQ(cloud_->Requests().size(), 1u);
  EXPECT_TRUE(clock_->Sleeps().empty()) << "no retry wait once the stop is asked for";
}

TEST_F(ImplBaseTest, AStopDuringARetryWaitSendsNoFurtherAttempt) {
  StopMarkGuard guard;
  FakeResponse busy;
  busy.status = 502;
  busy.count = -1;
  cloud_->Script(busy);
  auto clock = std::make_shared<StopDuringWaitClock>();
  auto impl = MakeImpl(std::make_shared<StubTokenProvider>());
  impl->SetClock(clock);
  DiagnosesException e = Fail(*impl);
  EXPECT_EQ(e.GetHttpStatus(), 502);
  EXPECT_EQ(cloud_->Requests().size(), 1u);
  EXPECT_EQ(clock->Sleeps(), std::vector<uint32_t>{300});
}

// A report or a release still goes out during a stop: one attempt, bounded by the stop deadline.
TEST_F(ImplBaseTest, ARequestMarkedForAStopIsSentOnceWithinTheStopDeadline) {
  struct Case {
    const char* name;
    bool stopBefore;  // else the stop comes while the token is fetched
    int status;       // the answer; 0: none within the stop deadline
    bool succeeds;
  };
  for (const Case& c : {Case{"answered with a body", true, 200, true},
                        Case{"answered, stop during the token fetch", false, 204, true},
                        Case{"failed answer, not retried", true, 500, false},
                        Case{"no answer within the deadline", true, 0, false}}) {
    SCOPED_TRACE(c.name);
    StopMarkGuard guard;
    cloud_->Reset();
    clock_ = std::make_shared<RecordingClock>();
    FakeResponse answer;
    answer.status = c.status == 0 ? 204 : c.status;
    answer.delayMs = c.status == 0 ? 5000 : 0;
    answer.count = -1;
    if (c.status == 200) {
      answer.headers = {{"Content-Type", "application/json"}};
      answer.body = R"({"released": true})";
    }
    cloud_->Script(answer);
    if (c.stopBefore) UtilsLib::ServiceStop::Request();
    std::shared_ptr<StubTokenProvider> tokens = c.stopBefore
                                                    ? std::make_shared<StubTokenProvider>()
                                                    : std::make_shared<StopDuringTokenFetch>();
    auto impl = MakeImpl(tokens);  // the client's own time-out is 20 s
    impl->SetStopDeadline(std::chrono::milliseconds(500));
    web::http::http_request request(web::http::methods::DEL);
    request.set_request_uri("/api/quorum/ds/locks/lock-1");
    const auto start = std::chrono::steady_clock::now();
    bool succeeded = false;
    try {
      web::http::http_response response = impl->GetResponseWithClientId(
          request, "client-1", std::nullopt, {200, 204}, ImplBase::AfterStop::kOneShortAttempt);
      if (c.status == 200) {
        EXPECT_TRUE(response.extract_json().get().at("released").as_bool());
      }
      succeeded = true;
    } catch (const DiagnosesException& e) {
      if (c.status != 0) {
        EXPECT_EQ(e.GetHttpStatus(), c.status);
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(succeeded, c.succeeds);
    EXPECT_EQ(cloud_->Requests().size(), 1u);
    EXPECT_TRUE(clock_->Sleeps().empty()) << "no retry wait during a stop";
    EXPECT_LT(elapsed, std::chrono::seconds(4)) << "bounded by the stop deadline";
  }
}

}  // namespace
}  // namespace KumuloClientLib
