// Label: threaded
#include "verb_service/CheckInternetConnectionThread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "foundation/ServiceStop.h"
#include "platform/NamedEvent.h"
#include "verb_service/AuthThreadEvent.h"
#include "verb_service/CloudLock.h"
#include "verb_service/CloudLockFixture.h"

namespace CloudLockTest {
namespace {

using ServerLib::CheckInternetConnectionThread;
using TestSupport::FakeResponse;

// An accepted answer that carries a server diagnosis: the client reports it with a non-zero
// code, which counts as no connection (20000). (Real transport failures are probed in
// CheckInternetConnectionProbe_test.cpp, outside the thread-sanitizer run.)
FakeResponse NoConnectionAnswer(const std::string& method = "GET",
                                const std::string& path = "/api/quorum/clients/", int count = -1) {
  return TestSupport::JsonAnswer(
      method, path, 200,
      R"({"$diagnoses":[{"$severity":"Error","$applicationCode":"","$message":"offline"}]})",
      count);
}

class WatcherTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    api_ = ConnectFacade();
  }
  void TearDown() override {
    clock_->Release();
    watcher_.reset();
  }

  // A watched entry named `name`, its gate closed with `reason` (0: left open).
  std::shared_ptr<WatchedEntry> AddEntry(const std::string& name, int reason) {
    auto entry = std::make_shared<WatchedEntry>(api_, home_.File("data " + name));
    if (reason != 0) entry->GetAuthThreadEvent().Pause(reason);
    watcher_->Watch(name, entry);
    return entry;
  }

  void StartWatcher() {
    watcher_->Start();
    ASSERT_TRUE(clock_->WaitForSleepers());  // the first pass has run
  }

  size_t ClientGets() const { return Requests("GET", "/api/quorum/clients/").size(); }

  // Waits (real time) until `rounds` rounds of held-back sign-in retries have ended: they run
  // beside the passes.
  void WaitForRetryRounds(uint64_t rounds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (watcher_->HeldRetryRounds() < rounds && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(watcher_->HeldRetryRounds(), rounds);
  }

  std::shared_ptr<CloudClientLib::CloudAPI> api_;
  std::shared_ptr<TestSupport::ManualClock> clock_ =
      std::make_shared<TestSupport::ManualClock>(1000, 1);
  std::unique_ptr<CheckInternetConnectionThread> watcher_ =
      std::make_unique<CheckInternetConnectionThread>(clock_);
};

TEST_F(WatcherTest, OnlyGatesClosedForNoConnectionAreProbedAndReopened) {
  auto a = AddEntry("A", 20000);
  auto b = AddEntry("B", 20000);
  auto c = AddEntry("C", 20001);
  auto d = AddEntry("D", 0);
  const size_t before = ClientGets();
  StartWatcher();

  EXPECT_TRUE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_TRUE(b->GetAuthThreadEvent().IsOpen());
  EXPECT_FALSE(c->GetAuthThreadEvent().IsOpen());
  EXPECT_TRUE(d->GetAuthThreadEvent().IsOpen());
  const auto gets = Requests("GET", "/api/quorum/clients/");
  ASSERT_EQ(gets.size(), before + 1);  // one probe for both
  EXPECT_NE(gets.back().path.find(kSelfId), std::string::npos);

  EXPECT_TRUE(log_.Contains("CheckInternetConnectionThread::ThreadProc() Begin"));
  EXPECT_TRUE(
      log_.Contains("CheckInternetConnectionThread::ThreadProc() ThreadEvent[A] is paused."));
  EXPECT_TRUE(
      log_.Contains("CheckInternetConnectionThread::ThreadProc() ThreadEvent[B] is paused."));
  EXPECT_FALSE(log_.Contains("ThreadEvent[C]"));
  EXPECT_FALSE(log_.Contains("ThreadEvent[D]"));
  EXPECT_TRUE(
      log_.Contains("CheckInternetConnectionThread::ThreadProc() Internet connection has been "
                    "restored, resuming threads."));
  EXPECT_EQ(log_.Count("AuthThreadEvent::Resume, reason=20000"), 2);
  EXPECT_EQ(log_.Count("AuthThreadEvent::Resume"), 2);
  c->GetAuthThreadEvent().Resume();
}

TEST_F(WatcherTest, StillDownProbesAgainEvery30Seconds) {
  auto a = AddEntry("A", 20000);
  cloud_->Script(NoConnectionAnswer());
  StartWatcher();
  const std::string stillDown =
      "CheckInternetConnectionThread::ThreadProc() Internet connection is still down.";
  EXPECT_EQ(log_.Count(stillDown), 1);
  EXPECT_FALSE(a->GetAuthThreadEvent().IsOpen());

  EXPECT_TRUE(clock_->RunFor(29900));
  EXPECT_EQ(log_.Count(stillDown), 1);
  EXPECT_TRUE(clock_->RunFor(100));
  EXPECT_EQ(log_.Count(stillDown), 2);
  EXPECT_FALSE(a->GetAuthThreadEvent().IsOpen());

  // The service is back: the next pass opens the gate.
  cloud_->Reset();
  SeedCloud(3, 5, 30000);
  EXPECT_TRUE(clock_->RunFor(30000));
  EXPECT_TRUE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_EQ(log_.Count(stillDown), 2);
  EXPECT_EQ(ClientGets(), 1u);
}

// A dataset whose probe cannot reach the service for a reason of its own (its sign-in keeps failing
// for a passing reason, its identity service is gone) does not keep the others paused: each pass
// probes through the next paused dataset.
TEST_F(WatcherTest, ADatasetWhoseProbeKeepsFailingDoesNotKeepTheOthersPaused) {
  auto a = std::make_shared<WatchedEntry>(nullptr, home_.File("data A"));  // never probes
  a->GetAuthThreadEvent().Pause(20000);
  watcher_->Watch("A", a);
  auto b = AddEntry("B", 20000);
  StartWatcher();
  EXPECT_EQ(log_.Count("Internet connection is still down."), 1);
  EXPECT_TRUE(clock_->RunFor(30000));
  EXPECT_TRUE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_TRUE(b->GetAuthThreadEvent().IsOpen());
}

// A dataset whose sign-in is held back (its identity service did not answer) has it retried by
// every pass, off the worker. While the retry fails, it stays paused, is not probed through and
// holds no other dataset back; the pass in which its retry answers resumes it.
TEST_F(WatcherTest, AHeldBackSignInIsRetriedEachPassAndKeepsOnlyItsOwnDatasetPaused) {
  auto a = AddEntry("A", 20000);
  auto retries = std::make_shared<std::atomic<int>>(0);
  auto answers = std::make_shared<std::atomic<bool>>(false);
  a->onRetrySignIn = [retries, answers] {
    ++*retries;
    return answers->load();
  };
  auto b = AddEntry("B", 20000);
  const size_t before = ClientGets();
  StartWatcher();
  WaitForRetryRounds(1);
  EXPECT_EQ(retries->load(), 1);
  EXPECT_FALSE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_TRUE(b->GetAuthThreadEvent().IsOpen());
  EXPECT_EQ(ClientGets(), before + 1) << "probed through B only";
  EXPECT_TRUE(log_.Contains("ThreadEvent[A] is paused."));

  // Only A is paused, and its sign-in still fails: no probe, still down.
  EXPECT_TRUE(clock_->RunFor(30000));
  WaitForRetryRounds(2);
  EXPECT_EQ(retries->load(), 2);
  EXPECT_FALSE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_EQ(ClientGets(), before + 1);
  EXPECT_EQ(log_.Count("Internet connection is still down."), 1);

  answers->store(true);
  EXPECT_TRUE(clock_->RunFor(30000));
  WaitForRetryRounds(3);
  EXPECT_EQ(retries->load(), 3);
  EXPECT_TRUE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_EQ(ClientGets(), before + 2);
}

// A retry that throws is logged, ends neither the round nor the watcher, and is tried again.
TEST_F(WatcherTest, AHeldBackSignInRetryThatThrowsIsLoggedAndTriedAgain) {
  auto a = AddEntry("A", 20000);
  auto retries = std::make_shared<std::atomic<int>>(0);
  a->onRetrySignIn = [retries]() -> bool {
    if (++*retries == 1) throw std::runtime_error("token folder unreadable");
    return true;
  };
  StartWatcher();
  WaitForRetryRounds(1);
  EXPECT_TRUE(
      log_.Contains("The held-back sign-in of A could not be retried: token folder "
                    "unreadable"));
  EXPECT_FALSE(a->GetAuthThreadEvent().IsOpen());

  EXPECT_TRUE(clock_->RunFor(30000));
  WaitForRetryRounds(2);
  EXPECT_EQ(retries->load(), 2);
  EXPECT_TRUE(a->GetAuthThreadEvent().IsOpen());
}

// A held-back sign-in's retry may take its whole time-out: the datasets that are not held back are
// probed and resumed before it starts, and the held one whose retry answers is still probed and
// resumed in the same pass.
TEST_F(WatcherTest, AHeldBackSignInIsRetriedOnlyAfterTheOtherDatasetsAreResumed) {
  auto a = AddEntry("A", 20000);  // first in name order
  auto b = AddEntry("B", 20000);
  auto c = AddEntry("C", 20021);
  bool othersOpenAtRetry = false;
  size_t getsAtRetry = 0;
  a->onRetrySignIn = [&] {
    othersOpenAtRetry = b->GetAuthThreadEvent().IsOpen() && c->GetAuthThreadEvent().IsOpen();
    getsAtRetry = ClientGets();
    return true;
  };
  const size_t before = ClientGets();
  StartWatcher();
  WaitForRetryRounds(1);
  EXPECT_TRUE(othersOpenAtRetry) << "the retry ran before the others were resumed";
  EXPECT_EQ(getsAtRetry, before + 1) << "probed once for B and C before the retry";
  EXPECT_TRUE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_EQ(ClientGets(), before + 2) << "and once more for A after its retry answered";
  EXPECT_EQ(log_.Count("Internet connection has been restored"), 2);
  EXPECT_FALSE(log_.Contains("Internet connection is still down."));
}

// A held-back sign-in's retry may hang for its whole time-out: a dataset that is not held back
// and pauses meanwhile (a 503 to its lock request) is probed and resumed at the next pass, while
// that retry is still on the wire; the retry that answers then resumes its own dataset.
TEST_F(WatcherTest, ADatasetPausedDuringAHeldBackSignInRetryIsResumedAtTheNextPass) {
  auto a = AddEntry("A", 20000);
  auto b = AddEntry("B", 0);
  std::promise<void> retryStarted;
  std::promise<void> bPaused;
  std::shared_future<void> bPausedSeen = bPaused.get_future().share();
  std::atomic<int> retries{0};
  std::atomic<bool> bOpenDuringRetry{false};
  a->onRetrySignIn = [&] {
    if (++retries == 1) retryStarted.set_value();
    // On the wire until B, paused meanwhile, was resumed (at most a few seconds of real time).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bPausedSeen.wait_until(until);
    while (!b->GetAuthThreadEvent().IsOpen() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bOpenDuringRetry = b->GetAuthThreadEvent().IsOpen();
    return true;
  };
  watcher_->Start();
  ASSERT_EQ(retryStarted.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  b->GetAuthThreadEvent().Pause(20021);
  bPaused.set_value();
  EXPECT_TRUE(clock_->RunFor(30000));
  WaitForRetryRounds(1);
  EXPECT_TRUE(bOpenDuringRetry) << "B waited for A's held-back sign-in";
  EXPECT_TRUE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_TRUE(b->GetAuthThreadEvent().IsOpen());
  EXPECT_EQ(retries.load(), 1) << "a retry still on the wire is not started again";
}

// A 503, a 502 or 504, or an invalid server response says that the service is not taking requests
// for now, as a lost connection does: a gate closed for one (a lock request, a heartbeat) is
// watched and re-opened once the service answers, and a probe that gets one is no answer.
TEST_F(WatcherTest, GatesClosedForABusyServiceAreReopenedOnceTheProbeGetsAnAnswer) {
  auto a = AddEntry("A", 20021);
  auto b = AddEntry("B", 20022);
  auto c = AddEntry("C", 20011);  // a server fault: not watched
  cloud_->Script(TestSupport::JsonAnswer("GET", "/api/quorum/clients/", 503, "", 1));
  const size_t before = ClientGets();
  StartWatcher();
  EXPECT_TRUE(log_.Contains("ThreadEvent[A] is paused."));
  EXPECT_TRUE(log_.Contains("ThreadEvent[B] is paused."));
  EXPECT_FALSE(log_.Contains("ThreadEvent[C]"));
  EXPECT_EQ(ClientGets(), before + 1);
  EXPECT_EQ(log_.Count("Internet connection is still down."), 1) << "a busy answer is no answer";
  EXPECT_FALSE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_FALSE(b->GetAuthThreadEvent().IsOpen());

  EXPECT_TRUE(clock_->RunFor(30000));
  EXPECT_TRUE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_TRUE(b->GetAuthThreadEvent().IsOpen());
  EXPECT_FALSE(c->GetAuthThreadEvent().IsOpen());
  EXPECT_EQ(log_.Count("AuthThreadEvent::Resume, reason=20021"), 1);
  EXPECT_EQ(log_.Count("AuthThreadEvent::Resume, reason=20022"), 1);
  EXPECT_EQ(log_.Count("AuthThreadEvent::Resume"), 2);
  c->GetAuthThreadEvent().Resume();
}

// A gate closed again for a reason the watcher leaves alone (a 401 of the worker's request or of
// the heartbeat) while the pass probes or retries a held-back sign-in keeps that closure: the
// pass re-opens only gates still closed for a passing reason.
TEST_F(WatcherTest, AGateClosedAgainForAnotherReasonDuringThePassStaysClosed) {
  // During the probe through A, B's heartbeat is refused.
  auto a = AddEntry("A", 20021);
  auto b = AddEntry("B", 20021);
  AuthThreadEvent heartbeatOfB(home_.File("data B"));
  a->onProbe = [&] { heartbeatOfB.Pause(20001); };
  // During C's held-back sign-in, C's heartbeat is refused.
  auto c = AddEntry("C", 20000);
  AuthThreadEvent heartbeatOfC(home_.File("data C"));
  c->onRetrySignIn = [&] {
    heartbeatOfC.Pause(20001);
    return true;
  };
  StartWatcher();
  WaitForRetryRounds(1);
  EXPECT_TRUE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_FALSE(b->GetAuthThreadEvent().IsOpen()) << "a closure for 401 was re-opened";
  EXPECT_FALSE(c->GetAuthThreadEvent().IsOpen()) << "a closure for 401 was re-opened";
  EXPECT_EQ(log_.Count("AuthThreadEvent::Resume"), 1);
  b->GetAuthThreadEvent().Resume();
  c->GetAuthThreadEvent().Resume();
}

// The facade of a dataset not yet connected is made for the probe, which may fail (memory short,
// no usable service address): that pass learns nothing, and the watcher goes on.
TEST_F(WatcherTest, AFacadeThatCannotBeMadeEndsNeitherThePassNorTheWatcher) {
  auto a = AddEntry("A", 20000);
  a->onProbe = [] { throw std::runtime_error("no facade"); };
  StartWatcher();
  EXPECT_FALSE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_EQ(log_.Count("Internet connection is still down."), 1);
  a->onProbe = nullptr;
  EXPECT_TRUE(clock_->RunFor(30000));
  EXPECT_TRUE(a->GetAuthThreadEvent().IsOpen());
}

TEST_F(WatcherTest, WithNothingWatchedAPassSendsAndLogsNothing) {
  AddEntry("gone", 20000);
  EXPECT_EQ(watcher_->WatchedCount(), 1u);
  watcher_->Unwatch("gone");
  EXPECT_EQ(watcher_->WatchedCount(), 0u);
  const size_t before = ClientGets();
  StartWatcher();
  EXPECT_TRUE(clock_->RunFor(90000));
  EXPECT_EQ(ClientGets(), before);
  EXPECT_FALSE(log_.Contains("ThreadEvent["));
  EXPECT_FALSE(log_.Contains("Internet connection"));
}

TEST_F(WatcherTest, AGateOpenedElsewhereDuringTheProbeIsNotResumedAgain) {
  auto a = AddEntry("A", 20000);
  auto b = AddEntry("B", 20000);
  AuthThreadEvent outsideB(home_.File("data B"));
  a->onProbe = [&] { outsideB.Resume(); };
  StartWatcher();
  EXPECT_TRUE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_TRUE(b->GetAuthThreadEvent().IsOpen());
  // A by the watcher, B from elsewhere (which sees the reason the gate was closed with).
  EXPECT_EQ(log_.Count("AuthThreadEvent::Resume, reason=20000"), 2);
  EXPECT_EQ(log_.Count("AuthThreadEvent::Resume"), 2);
}

// At a logout the login manager removes the gate's object; the desktop product, at the next
// login, makes it again closed and resumes only the datasets it means to. A dataset the service
// never paused takes that closed state: the watcher counts it as paused for no connection and
// re-opens it once the service answers, for the desktop product too.
TEST_F(WatcherTest, ReopensAGateRejoinedClosedAfterItsObjectWasRemoved) {
  auto a = AddEntry("A", 0);
  const std::string name = AuthThreadEvent::EventName(home_.File("data A"));
  ASSERT_TRUE(a->GetAuthThreadEvent().IsShared());
  ASSERT_EQ(unlink(("/dev/shm" + Platform::NamedEvent::ShmName(name)).c_str()), 0);
  Platform::NamedEvent desktop(name, false);  // made again closed, and left so
  ASSERT_TRUE(desktop.IsShared());
  StartWatcher();
  EXPECT_TRUE(log_.Contains("ThreadEvent[A] is paused.")) << log_.Text();
  EXPECT_TRUE(log_.Contains("AuthThreadEvent::Resume, reason=20000"));
  EXPECT_TRUE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_EQ(desktop.Wait(0), Platform::NamedEvent::WaitResult::Signaled);
}

// A probe may take a request's whole time-out: a dataset that connects meanwhile is watched at
// once, not after the probe.
TEST_F(WatcherTest, WatchDoesNotWaitForARunningProbe) {
  auto a = AddEntry("A", 20000);
  std::future<void> watching;
  bool watchedDuringProbe = false;
  a->onProbe = [&] {
    watching = std::async(std::launch::async, [&] { AddEntry("B", 0); });
    watchedDuringProbe = watching.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  StartWatcher();
  watching.get();
  EXPECT_TRUE(watchedDuringProbe) << "Watch waited for the probe";
  EXPECT_EQ(watcher_->WatchedCount(), 2u);
  EXPECT_TRUE(a->GetAuthThreadEvent().IsOpen());
}

TEST_F(WatcherTest, StopEndsTheWaitWithinOneSlice) {
  StartWatcher();
  EXPECT_TRUE(clock_->RunFor(1234));
  std::thread stopper([&] { watcher_->Stop(); });
  while (!watcher_->IsStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const uint64_t stopAt = clock_->Elapsed();
  EXPECT_TRUE(clock_->Step(CheckInternetConnectionThread::kSliceMs));
  stopper.join();
  EXPECT_LE(clock_->Elapsed() - stopAt, CheckInternetConnectionThread::kSliceMs);
  EXPECT_TRUE(log_.Contains("CheckInternetConnectionThread::ThreadProc() End"));
}

// A stopping service sends no request, so the probe's failure says nothing about the connection:
// once a stop is asked for, the watcher opens no gate (other processes share them).
TEST_F(WatcherTest, AStoppingServiceMakesNoPassAndOpensNoGate) {
  struct StopMarkGuard {
    ~StopMarkGuard() { UtilsLib::ServiceStop::ClearForTests(); }
  } guard;
  const std::string restored = "Internet connection has been restored";
  const std::string stillDown = "Internet connection is still down.";

  // The stop comes during the probe: the probe's request is refused, which is not an answer.
  auto a = AddEntry("A", 20000);
  a->onProbe = [] { UtilsLib::ServiceStop::Request(); };
  const size_t before = ClientGets();
  StartWatcher();
  EXPECT_FALSE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_FALSE(log_.Contains(restored));
  EXPECT_EQ(ClientGets(), before);

  // Later passes, with the service reachable again, neither probe nor open.
  a->onProbe = nullptr;
  EXPECT_TRUE(clock_->RunFor(3 * 30000));
  EXPECT_FALSE(a->GetAuthThreadEvent().IsOpen());
  EXPECT_FALSE(log_.Contains(restored));
  EXPECT_FALSE(log_.Contains(stillDown));
  EXPECT_EQ(log_.Count("ThreadEvent[A] is paused."), 1) << "no pass after the stop";
  EXPECT_EQ(ClientGets(), before);
  a->GetAuthThreadEvent().Resume();
}

// The heartbeat closes the gate for lack of a connection and the pass then gives the lock back, so
// no heartbeat will ever re-open it: the watcher, looking through the verb client's own gate object
// of the dataset, must still see why it was closed and re-open it once the service answers.
TEST_F(WatcherTest, ReopensAGateTheHeartbeatClosedAfterTheLockWasGivenBack) {
  SeedCloud(3, 5, 500);
  auto lockClock = std::make_shared<TestSupport::ManualClock>(1000, 1);
  auto lock = std::make_unique<CloudClientLib::CloudLock>(ConnectFacade(), nullptr, dataPath_,
                                                          "/$verb", lockClock);
  ASSERT_TRUE(lock->AcquireLock());
  lock->Start();
  ASSERT_TRUE(lockClock->WaitForSleepers());
  cloud_->Script(NoConnectionAnswer("POST", R"(/\$service/refresh)", 1));
  ASSERT_TRUE(lockClock->RunFor(500));
  EXPECT_TRUE(log_.Contains("AuthThreadEvent::Pause, reason: 20000"));
  lock->ReleaseLock();  // the end of the download pass
  ASSERT_TRUE(lockClock->RunFor(5000));
  EXPECT_EQ(Requests("POST", "/$service/refresh").size(), 1u) << "no heartbeat without a lock";

  auto client = std::make_shared<WatchedEntry>(api_, dataPath_);  // the verb client's gate
  ASSERT_FALSE(client->GetAuthThreadEvent().IsOpen());
  watcher_->Watch(dataPath_, client);
  StartWatcher();
  EXPECT_TRUE(log_.Contains("ThreadEvent[" + dataPath_ + "] is paused."));
  EXPECT_TRUE(log_.Contains("AuthThreadEvent::Resume, reason=20000"));
  EXPECT_TRUE(client->GetAuthThreadEvent().IsOpen());

  // The heartbeat leaves its wait at the gate.
  ASSERT_TRUE(lockClock->RunFor(CloudClientLib::CloudLock::kTickMs));
  EXPECT_TRUE(log_.Contains("AuthThreadEvent::Wait end"));
  lockClock->Release();
  lock->Stop();
}

}  // namespace
}  // namespace CloudLockTest
