// The watcher's probe on its own, without the watcher's thread, over real transport failures.
#include <gtest/gtest.h>

#include "cloud_client/ClientImpl.h"
#include "cloud_client/ServiceClient.h"
#include "cloud_client/ServiceClientImpl.h"
#include "verb_service/CheckInternetConnectionThread.h"
#include "verb_service/CloudLockFixture.h"

namespace CloudLockTest {
namespace {

using TestSupport::FakeResponse;

// Scripts the answer to the client-record GET. A Content-Type header is added only when there is a
// body, and `raw` lets a case send a malformed status line such as "SPLAT".
FakeResponse ClientAnswer(int status, const std::string& body = "",
                          FakeResponse::Drop drop = FakeResponse::Drop::None,
                          const std::string& raw = "") {
  FakeResponse r;
  r.method = "GET";
  r.pathPattern = "/api/quorum/clients/";
  r.status = status;
  r.body = body;
  if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
  r.drop = drop;
  r.raw = raw;
  r.count = -1;
  return r;
}

class ProbeTest : public CloudFixture {};

// Only a reset connection, a 200 that carries a diagnosis, 502/503/504 and a malformed response
// leave the probe unanswered. Any other answer, including a 401 or a 404 for an unknown client,
// counts as restored. An unscripted case gets the seeded client record.
TEST_F(ProbeTest, AnyAnswerButNoConnectionOrABusyServiceCountsAsRestored) {
  struct Case {
    const char* name;
    bool scripted;
    FakeResponse answer;
    bool restored;
  };
  const Case cases[] = {
      {"client record", false, {}, true},
      {"401 (20001)", true, ClientAnswer(401), true},
      {"500 (20011)", true, ClientAnswer(500), true},
      {"429 (20027)", true, ClientAnswer(429), true},
      {"503 (20021)", true, ClientAnswer(503), false},
      {"502 (20022)", true, ClientAnswer(502), false},
      {"504 (20022)", true, ClientAnswer(504), false},
      {"invalid server response (20022)", true,
       ClientAnswer(0, "", FakeResponse::Drop::None, "SPLAT 200 OK\r\n\r\n"), false},
      {"404 unknown client (20025)", true,
       ClientAnswer(404,
                    R"({"$diagnoses":[{"$applicationCode":"ClientNotFound","$message":"m"}]})"),
       true},
      {"connection reset (20000)", true, ClientAnswer(0, "", FakeResponse::Drop::Reset), false},
      {"accepted answer with a diagnosis (20000)", true,
       ClientAnswer(200, R"({"$diagnoses":[{"$applicationCode":"","$message":"offline"}]})"),
       false},
  };
  auto api = ConnectFacade();
  // Failed probes are retried by the client; let those waits pass at once.
  auto retryClock = std::make_shared<TestSupport::ManualClock>(1, 0);
  retryClock->Release();
  api->serviceClient->GetImpl().GetClientImpl().SetClock(retryClock);
  auto entry = std::make_shared<WatchedEntry>(api, home_.File("probe"));
  ServerLib::CheckInternetConnectionThread watcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting and reseeding before each case stops an earlier case's script from answering this
    // probe.
    cloud_->Reset();
    SeedCloud(3, 5, 30000);
    if (c.scripted) cloud_->Script(c.answer);
    EXPECT_EQ(watcher.ProbeConnection(entry), c.restored);
    // Every probe, answered or not, sends at least one client GET whose path holds this client's
    // id.
    const auto gets = Requests("GET", "/api/quorum/clients/");
    ASSERT_GE(gets.size(), 1u);
    EXPECT_NE(gets[0].path.find(kSelfId), std::string::npos);
  }
  // A null entry is answered false.
  EXPECT_FALSE(watcher.ProbeConnection(nullptr));
}

}  // namespace
}  // namespace CloudLockTest
