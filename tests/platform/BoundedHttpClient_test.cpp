// The bounds of one HTTP exchange against the fake cloud over real HTTPS: no redirect, the wire
// watch over headers and framing, the time-out of the whole exchange.
// Label: threaded
// GoogleTest comes before the HTTP library, whose U() macro would break its templates.
#include <gtest/gtest.h>

#include "platform/BoundedHttpClient.h"

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/AnswerTooLarge.h"
#include "platform/HttpThreadPool.h"
#include "support/FakeCloud.h"

namespace Platform {
namespace {

using TestSupport::FakeCloud;
using TestSupport::FakeResponse;

class BoundedHttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EnsureHttpThreadPool();
    cloud_ = new FakeCloud();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override { cloud_->Reset(); }

  static web::http::http_request Get(const std::string& path) {
    web::http::http_request request(web::http::methods::GET);
    request.set_request_uri(path);
    return request;
  }

  static FakeCloud* cloud_;
  const std::chrono::milliseconds timeout_{20000};
};

FakeCloud* BoundedHttpClientTest::cloud_ = nullptr;

// Past the limit and its margin nothing more of an answer is read, however it is framed: a flood
// of headers or one huge chunk fails the exchange with AnswerTooLarge long before the fake has
// sent it, and the client stays usable.
TEST_F(BoundedHttpClientTest, TheWireWatchStopsAnyAnswerPastTheLimit) {
  constexpr size_t kLimit = 1024;
  FakeResponse headers;
  headers.body = "{}";
  headers.headerBytes = 16 << 20;
  FakeResponse chunk;
  chunk.body = std::string(64 * 1024, 'c');
  chunk.repeat = 256;  // 16 MiB
  chunk.chunked = true;
  chunk.oneChunk = true;
  BoundedHttpClient client(cloud_->BaseUrl(), web::http::client::http_client_config(), kLimit);
  for (const auto& [name, answer] :
       {std::make_pair("headers", headers), std::make_pair("one chunk", chunk)}) {
    SCOPED_TRACE(name);
    cloud_->Reset();
    cloud_->Script(answer);
    try {
      client.Exchange(Get("/big"), timeout_);
      ADD_FAILURE() << "the answer was read whole";
    } catch (const AnswerTooLarge& e) {
      EXPECT_EQ(e.Limit(), kLimit);
    }
    bool complete = true;
    EXPECT_LT(cloud_->StreamedBytes(&complete), 8LL << 20);
    EXPECT_FALSE(complete);
    cloud_->Reset();
    cloud_->Script(TestSupport::JsonAnswer("GET", "^/small", 200, "{}"));
    EXPECT_EQ(client.Exchange(Get("/small"), timeout_).body.size(), 2u);
  }
}

// A 3xx comes back as it is; nothing is asked of the place it names.
TEST_F(BoundedHttpClientTest, ARedirectIsReturnedNotFollowed) {
  FakeResponse redirect;
  redirect.pathPattern = "^/start";
  redirect.status = 307;
  redirect.headers = {{"Location", cloud_->LocalhostUrl() + "/elsewhere"}};
  cloud_->Script(redirect);
  BoundedHttpClient client(cloud_->BaseUrl(), web::http::client::http_client_config(), 1 << 20);
  EXPECT_EQ(client.Exchange(Get("/start"), timeout_).response.status_code(), 307);
  ASSERT_EQ(cloud_->Requests().size(), 1u);
  EXPECT_EQ(cloud_->Requests()[0].path, "/start");
}

// The time-out bounds the whole exchange: an answer that keeps coming, a little at a time, more
// often than the client's inactivity time-out, fails with ETIMEDOUT when it has passed.
TEST_F(BoundedHttpClientTest, ATricklingAnswerEndsAtTheTimeOut) {
  FakeResponse trickle;
  trickle.body = "[]";
  trickle.repeat = 100;
  trickle.chunked = true;
  trickle.intervalMs = 200;
  cloud_->Script(trickle);
  web::http::client::http_client_config config;
  config.set_timeout(std::chrono::seconds(5));
  BoundedHttpClient client(cloud_->BaseUrl(), config, 1 << 20);
  const auto start = std::chrono::steady_clock::now();
  try {
    client.Exchange(Get("/slow"), std::chrono::milliseconds(800));
    ADD_FAILURE() << "the answer was waited for to its end";
  } catch (const web::http::http_exception& e) {
    EXPECT_EQ(e.error_code().value(), ETIMEDOUT) << e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(800));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace Platform
