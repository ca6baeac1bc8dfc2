// The bounds of one HTTP exchange against the fake cloud over real HTTPS: no redirect, the wire
// watch over headers and framing, the time-out of the whole exchange.
// Label: threaded
// GoogleTest comes before the HTTP library, whose U() macro would break its templates.
#include <gtest/gtest.h>

#include "platform/BoundedHttpClient.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

// A TLS 1.3 server on 127.0.0.1 for one connection: it answers the first request with a status
// line and then, round after round, 64 KB of header lines each followed by a key update that asks
// the client to update its keys too, which the client answers by writing a record of its own.
// After `rounds` rounds it ends the headers and sends a body of 2 bytes. The certificate and key
// are the fake cloud's, which the client trusts.
class KeyUpdatingServer {
 public:
  KeyUpdatingServer(const std::string& certFile, const std::string& keyFile, int rounds)
      : certFile_(certFile), keyFile_(keyFile), rounds_(rounds) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the TLS test server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~KeyUpdatingServer() {
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  KeyUpdatingServer(const KeyUpdatingServer&) = delete;
  KeyUpdatingServer& operator=(const KeyUpdatingServer&) = delete;

  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    // A client that went away must fail a write here, not end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Neither a client that stops reading nor one that never closes holds the test.
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                          SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    if (ctx && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) == 1 &&
        SSL_CTX_use_certificate_chain_file(ctx.get(), certFile_.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile_.c_str(), SSL_FILETYPE_PEM) == 1) {
      ssl.reset(SSL_new(ctx.get()));
    }
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) Answer(ssl.get());
    ssl.reset();
    close(fd);
  }

  void Answer(SSL* ssl) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    if (!Write(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n")) return;
    const std::string line = "X-Filler: " + std::string(988, 'a') + "\r\n";
    for (int round = 0; round < rounds_; ++round) {
      for (int i = 0; i < 64; ++i)
        if (!Write(ssl, line)) return;
      if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1) return;
    }
    if (!Write(ssl, "\r\nok")) return;
    SSL_read(ssl, buffer, sizeof buffer);  // until the client closes
  }

  static bool Write(SSL* ssl, const std::string& text) {
    return SSL_write(ssl, text.data(), static_cast<int>(text.size())) ==
           static_cast<int>(text.size());
  }

  std::string certFile_;
  std::string keyFile_;
  int rounds_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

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

// The headers have a limit of their own, far below that of the whole answer: a flood of them is
// stopped soon, and the failure names that limit, not the body's; a body well past the header
// limit is read whole however it is framed (in one chunk too, all of it read before the HTTP
// library reports any progress on the body).
TEST_F(BoundedHttpClientTest, HeadersAreHeldToTheirOwnLimitAndTheBodyIsNot) {
  constexpr size_t kLimit = 64u << 20;
  BoundedHttpClient client(cloud_->BaseUrl(), web::http::client::http_client_config(), kLimit);
  FakeResponse headers;
  headers.body = "{}";
  headers.headerBytes = 8 << 20;
  cloud_->Script(headers);
  try {
    client.Exchange(Get("/big"), timeout_);
    ADD_FAILURE() << "the headers were read whole";
  } catch (const AnswerTooLarge& e) {
    EXPECT_EQ(e.Limit(), BoundedHttpClient::kHeaderLimit);
    EXPECT_STREQ(e.what(), "The answer's header section is larger than the limit of 1048576 bytes");
  }
  bool complete = true;
  EXPECT_LT(cloud_->StreamedBytes(&complete), 6LL << 20);
  EXPECT_FALSE(complete);

  FakeResponse length;
  length.body = std::string(64 * 1024, 'b');
  length.repeat = 128;  // 8 MiB
  length.headerBytes = 512 * 1024;
  FakeResponse chunks = length;
  chunks.chunked = true;
  FakeResponse chunk = chunks;
  chunk.oneChunk = true;
  for (const auto& [name, answer] :
       {std::make_pair("length", length), std::make_pair("chunks", chunks),
        std::make_pair("one chunk", chunk)}) {
    SCOPED_TRACE(name);
    cloud_->Reset();
    cloud_->Script(answer);
    EXPECT_EQ(client.Exchange(Get("/large"), timeout_).body.size(), 8u << 20);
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

// Only a request starts the count of an answer again: a server that makes the client write in the
// middle of an answer (here a key update it asks for) still has its headers stopped past the limit
// and its margin. Answers that follow one another on one connection are each counted from their
// own request.
TEST_F(BoundedHttpClientTest, WhatAServerMakesTheClientWriteDoesNotRestartTheCount) {
  constexpr size_t kLimit = 1024;
  {
    // 384 KB of headers, past the limit and its margin.
    KeyUpdatingServer server(cloud_->CertificateFile(), cloud_->Dir() + "/key.pem", 6);
    BoundedHttpClient client(server.Url(), web::http::client::http_client_config(), kLimit);
    try {
      BoundedHttpClient::Answer answer = client.Exchange(Get("/big"), timeout_);
      ADD_FAILURE() << "the headers were read whole, status " << answer.response.status_code();
    } catch (const AnswerTooLarge& e) {
      EXPECT_EQ(e.Limit(), kLimit);
    }
  }

  // Three answers of 200 KB on one kept-alive connection: more than one answer may bring, but
  // each is counted on its own.
  constexpr size_t kAnswer = 200 * 1024;
  FakeResponse answer;
  answer.body = std::string(kAnswer, 'b');
  answer.count = 3;
  cloud_->Script(answer);
  BoundedHttpClient client(cloud_->BaseUrl(), web::http::client::http_client_config(), kAnswer);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(client.Exchange(Get("/page"), timeout_).body.size(), kAnswer);
}

}  // namespace
}  // namespace Platform
