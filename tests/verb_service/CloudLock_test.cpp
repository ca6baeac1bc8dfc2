// Label: threaded
#include "verb_service/CloudLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cloud_client/DiagnosesException.h"
#include "store/ServerDatabase.h"
#include "verb_service/AuthThreadEvent.h"
#include "verb_service/CloudLockFixture.h"

namespace CloudLockTest {
namespace {

using CloudClientLib::CloudLock;
using TestSupport::FakeResponse;

// Starts the tick count 300 ms below the 32-bit maximum, so every wait longer than 300 ms crosses
// the wrap. For example, a 1000 ms wait from here ends at tick 699, and the lock must still
// measure those 1000 ms as an unsigned difference.
constexpr uint32_t kNearWrap = 0xFFFFFFFFu - 300u;

// Builds a scripted answer for requests that match the method and path. `count` is passed on, and
// the two-clash test sets it to 2 so that both create requests get the same clash.
FakeResponse Answer(const std::string& method, const std::string& path, int status,
                    const std::string& body = "", int count = 1) {
  return TestSupport::JsonAnswer(method, path, status, body, count);
}

// The dollar sign is escaped in the raw string, as in every scripted path here, while Requests()
// below matches plain substrings.
FakeResponse RefreshAnswer(int status, const std::string& body = "") {
  return Answer("POST", R"(/\$service/refresh)", status, body);
}

// Builds the body of a clash answer: the id of the lock in the way, whether it has expired, and
// the holding client with its priority level. The acquire weighs that level against this client's
// level.
std::string ClashBody(const std::string& lockId, const std::string& holder, int priority,
                      bool expired) {
  return "{\"$uuid\":\"" + lockId + "\",\"userId\":\"u\",\"clientTitle\":\"T\",\"hasExpired\":" +
         (expired ? "true" : "false") + ",\"retryInterval\":5000,\"client\":{\"$uuid\":\"" +
         holder + "\",\"$title\":\"T\",\"priorityLevel\":" + std::to_string(priority) + "}}";
}

// Each test owns at most one lock, one virtual clock and one store in the members below. NewCase
// rebuilds them for each row of a table-driven test.
class CloudLockTest : public CloudFixture {
 protected:
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the clock is released while lock_ still
    // exists. This is the same order the destroy test uses before resetting a lock whose thread is
    // running.
    if (clock_) clock_->Release();
  }

  // Starts the next case of a table: ends the previous case's lock and resets the fake.
  void NewCase(int heartbeatMs, int selfPriority = 3, int otherPriority = 5) {
    // Releases the clock before destroying the previous row's lock, as TearDown does. The
    // destructor gives back any lock it held, and that DELETE lands before the fake is reset, so
    // it is not counted in this row.
    if (clock_) clock_->Release();
    lock_.reset();
    cloud_->Reset();
    // Reseeding is needed after Reset, just as SetUp seeds straight after its own reset.
    SeedCloud(selfPriority, otherPriority, heartbeatMs);
  }

  // A lock over a fresh facade and store, timed by a virtual clock starting at `start`;
  // `sleepers` is 1 for tests that run the heartbeat thread.
  CloudLock& MakeLock(uint32_t start = 1000, int sleepers = 0) {
    // `sleepers` goes to the clock. StartHeldLock passes 1 and then calls WaitForSleepers, so
    // virtual time only moves once the heartbeat thread is parked on the clock.
    clock_ = std::make_shared<TestSupport::ManualClock>(start, sleepers);
    // Gives each lock a fresh store. The dataset row with sync state "sync-7" was written to the
    // home's database in SetUp, and the acquire sends that state.
    store_ = DatabaseLib::ServerDatabase::Create();
    // Passing the clock makes the lock's delays, heartbeat intervals and tick waits virtual,
    // advanced only by RunFor and Step.
    lock_ = std::make_unique<CloudLock>(ConnectFacade(), store_, dataPath_, "/$verb", clock_);
    return *lock_;
  }

  // Takes a lock (granted by the fake) and starts the heartbeat.
  CloudLock& StartHeldLock(uint32_t start = 1000) {
    // Acquires before Start so that the thread's first pass already has a lock to refresh. Waiting
    // for the sleeper fixes the point that the next RunFor counts from.
    CloudLock& lock = MakeLock(start, 1);
    EXPECT_TRUE(lock.AcquireLock());
    lock.Start();
    EXPECT_TRUE(clock_->WaitForSleepers());
    return lock;
  }

  // The id of the lock the fake holds for the dataset; "" when none.
  std::string ServerLockId() {
    std::string state;
    // Strips spaces so that the searches below do not depend on how the fake spaces its state
    // dump.
    for (char ch : cloud_->GetState()) {
      if (ch != ' ') state += ch;
    }
    const size_t locks = state.find("\"locks\":{");
    if (locks == std::string::npos) return "";
    const std::string key = std::string("\"") + kDatasetId + "\":{\"$uuid\":\"";
    const size_t at = state.find(key, locks);
    // Reports no lock when no entry is keyed by the dataset after "locks", or when the locks
    // object is empty. The compare checks exactly the 10 characters of "locks":{} including its
    // quotes.
    if (at == std::string::npos || state.compare(locks, 10, "\"locks\":{}") == 0) return "";
    const size_t from = at + key.size();
    // The id runs from the end of the key to the next quote. For example,
    // "ds-lock-0001":{"$uuid":"abc" gives abc.
    return state.substr(from, state.find('"', from) - from);
  }

  // A new AuthThreadEvent on the same data path sees the gate state the heartbeat set, because
  // that state belongs to the dataset rather than to one object.
  bool GateOpen() { return AuthThreadEvent(dataPath_).IsOpen(); }

  std::shared_ptr<TestSupport::ManualClock> clock_;
  std::shared_ptr<DatabaseLib::ServerDatabase> store_;
  std::unique_ptr<CloudLock> lock_;
};

// ---- construction and settings ----

TEST_F(CloudLockTest, SettingsComeFromTheRegistryWithDefaults) {
  struct Case {
    std::vector<std::string> values;
    bool withFacade;
    uint32_t inactivity, delay, grace;
  };
  // Without registry values the defaults are 10000 ms of inactivity, a 1500 ms release delay and a
  // grace of 5. Without a facade the inactivity period is 0. In the third row, hex 7d0 is 2000 and
  // 64 is 100.
  const Case cases[] = {
      {{}, true, 10000, 1500, 5},
      {{}, false, 0, 1500, 5},
      {{"\"LockReleaseInactivityPeriod\"=dword:00000000", "\"LockReleasePeriod\"=dword:000007d0",
        "\"LockGracePeriod\"=dword:00000064"},
       true,
       0,
       2000,
       100},
  };
  for (const Case& c : cases) {
    // The registry file is rewritten for each row and read by each new lock's constructor, through
    // the path that the fixture's environment variable points to.
    WriteRegistry(c.values);
    auto facade = c.withFacade ? ConnectFacade() : nullptr;
    // Built with no store and no clock. Only the constructor's settings are checked, and since
    // nothing is acquired there is no id.
    CloudLock lock(facade, nullptr, dataPath_, "/$verb");
    EXPECT_EQ(lock.GetInactivityPeriod(), c.inactivity);
    EXPECT_EQ(lock.GetReleaseDelay(), c.delay);
    EXPECT_EQ(lock.GetGracePeriod(), c.grace);
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_EQ(lock.GetLockId(), "");
  }
}

// ---- acquire ----

TEST_F(CloudLockTest, AcquireSendsTheStoredSyncStateAndHoldsTheGrantedLock) {
  CloudLock& lock = MakeLock();
  ASSERT_TRUE(lock.AcquireLock());
  EXPECT_TRUE(lock.IsHeld());
  EXPECT_EQ(lock.GetLockId(), ServerLockId());
  EXPECT_FALSE(lock.GetLockId().empty());
  // The interval comes from the fake's lock_heartbeat_ms, which SetUp seeds as 30000.
  EXPECT_EQ(lock.GetRefreshInterval(), 30000);

  const auto creates = Requests("POST", "/locks/$service/create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_NE(creates[0].path.find(kDatasetId), std::string::npos);
  EXPECT_EQ(creates[0].Header("Kumulo-ClientId"), kSelfId);
  // The stored sync state of the dataset row travels in the create body.
  EXPECT_NE(creates[0].body.find("\"$syncState\":\"sync-7\""), std::string::npos);
  // The first request of an acquire does not ignore expired locks.
  EXPECT_NE(creates[0].body.find("\"ignoreExpired\":false"), std::string::npos);
  // The log says 0ms because the virtual clock does not move during the acquire.
  EXPECT_TRUE(log_.Contains("CloudLock::AcquireLock Acquired cloud lock on (" + lock.GetLockId() +
                            ", /$verb, sync-7) took 0ms in total"));

  // Held: no second request.
  EXPECT_TRUE(lock.AcquireLock());
  EXPECT_EQ(Creates(), 1u);
}

TEST_F(CloudLockTest, ClashDecidesWhetherASecondRequestIgnoresTheExpiredLock) {
  struct Case {
    const char* name;
    int selfPriority, holderPriority;
    bool expired;
    size_t requests;
    bool held;
  };
  // A second request with ignoreExpired true is made for an expired lock whose holder has level 5
  // while this client has 3 or 0. With this client at 7 above the holder's 5, or with a live lock,
  // the acquire stops after one request and fails.
  const Case cases[] = {
      {"live lock of another client", 3, 5, false, 1, false},
      {"expired, holder has the higher level", 3, 5, true, 2, true},
      {"expired, this client's level is 0", 0, 5, true, 2, true},
      {"expired, holder has the lower level", 7, 5, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewCase(30000, c.selfPriority, c.holderPriority);
    // The fake holds the other client's lock, so it answers the create with a clash built from
    // these values.
    SetServerLock("lock-of-other", kOtherId, c.expired);
    CloudLock& lock = MakeLock();
    EXPECT_EQ(lock.AcquireLock(), c.held);
    const auto creates = Requests("POST", "/locks/$service/create");
    ASSERT_EQ(creates.size(), c.requests);
    // Every row sends at least one request, so creates[0] exists here.
    EXPECT_NE(creates[0].body.find("\"ignoreExpired\":false"), std::string::npos);
    if (c.requests == 2) {
      EXPECT_NE(creates[1].body.find("\"ignoreExpired\":true"), std::string::npos);
    }
    EXPECT_EQ(lock.IsHeld(), c.held);
  }
}

TEST_F(CloudLockTest, TwoIgnorableClashesMeanExactlyTwoRequests) {
  CloudLock& lock = MakeLock();
  // A count of 2 makes both requests meet the expired clash. The call then fails after the second
  // one and sends no third.
  cloud_->Script(Answer("POST", R"(/locks/\$service/create)", 202,
                        ClashBody("held-lock", kOtherId, 5, true), 2));
  EXPECT_FALSE(lock.AcquireLock());
  const auto creates = Requests("POST", "/locks/$service/create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_NE(creates[1].body.find("\"ignoreExpired\":true"), std::string::npos);

  // The flag is kept for the next call, whose first request already ignores the expired lock.
  EXPECT_TRUE(lock.AcquireLock());
  const auto later = Requests("POST", "/locks/$service/create");
  // The third request overall is the next call's first, and it carries the kept flag.
  ASSERT_EQ(later.size(), 3u);
  EXPECT_NE(later[2].body.find("\"ignoreExpired\":true"), std::string::npos);
}

TEST_F(CloudLockTest, ALiveClashWithThisClientsOwnLockResurrectsIt) {
  CloudLock& lock = MakeLock();
  // A live clash that names this client's own id lets the lock take over that id. No further
  // request is sent.
  cloud_->Script(Answer("POST", R"(/locks/\$service/create)", 202,
                        ClashBody("my-old-lock", kSelfId, 3, false)));
  ASSERT_TRUE(lock.AcquireLock());
  EXPECT_EQ(lock.GetLockId(), "my-old-lock");
  EXPECT_EQ(Creates(), 1u);
  EXPECT_TRUE(
      log_.Contains("CloudLock::AcquireLock Resurrecting lock my-old-lock on (/$verb, sync-7)"));
  EXPECT_TRUE(log_.Contains("Acquired cloud lock on (my-old-lock, /$verb, sync-7)"));
}

TEST_F(CloudLockTest, AFailedAcquireThrowsAndLeavesNoLock) {
  CloudLock& lock = MakeLock();
  // A failing create throws rather than returning false.
  cloud_->Script(Answer("POST", R"(/locks/\$service/create)", 503));
  EXPECT_THROW(lock.AcquireLock(), KumuloClientLib::DiagnosesException);
  EXPECT_FALSE(lock.IsHeld());
}

// ---- release and the release delay ----

TEST_F(CloudLockTest, NoNewAcquireWithinTheReleaseDelayAlsoAcrossTheTickWrap) {
  struct Case {
    const char* name;
    uint32_t start;
    std::vector<std::string> registry;
    uint32_t waitMs;
    bool sent;
  };
  // The release delay is 1500 ms by default: 1000 ms is still within it, and 1600 ms is past it.
  // The wrap rows start at kNearWrap. The registry rows set the delay to 0, or to hex bb8, which
  // is 3000, so a 2000 ms wait is still inside it.
  const Case cases[] = {
      {"1000 ms after", 1000, {}, 1000, false},
      {"1600 ms after", 1000, {}, 1600, true},
      {"1000 ms after, across the wrap", kNearWrap, {}, 1000, false},
      {"1600 ms after, across the wrap", kNearWrap, {}, 1600, true},
      {"same tick", 1000, {}, 0, false},
      {"delay switched off", 1000, {"\"LockReleasePeriod\"=dword:00000000"}, 0, true},
      {"longer delay", 1000, {"\"LockReleasePeriod\"=dword:00000bb8"}, 2000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewCase(30000, 3, 5);
    WriteRegistry(c.registry);
    CloudLock& lock = MakeLock(c.start);
    ASSERT_TRUE(lock.AcquireLock());
    const std::string first = lock.GetLockId();
    // The release sends one DELETE for the first id and starts the delay.
    lock.ReleaseLock();
    EXPECT_FALSE(lock.IsHeld());
    ASSERT_EQ(Deletes(), 1u);
    EXPECT_NE(Requests("DELETE", "/locks/")[0].path.find(first), std::string::npos);
    clock_->RunFor(c.waitMs);
    EXPECT_EQ(lock.AcquireLock(), c.sent);
    // A rejected acquire sends no create request at all.
    EXPECT_EQ(Creates(), c.sent ? 2u : 1u);
    if (!c.sent) {
      EXPECT_TRUE(log_.Contains(
          "CloudLock::AcquireLock() Rejecting acquire lock within delay period [/$verb]"));
    }
  }
}

TEST_F(CloudLockTest, ReleaseWithoutALockSendsNothing) {
  CloudLock& lock = MakeLock();
  // With no id, the release only logs and sends no DELETE.
  lock.ReleaseLock();
  EXPECT_EQ(Deletes(), 0u);
  EXPECT_TRUE(log_.Contains(
      "CloudLock::ReleaseLock Attempting to release cloud lock (, /$verb) with an empty lock id"));
  // No release happened, so no delay applies.
  EXPECT_TRUE(lock.AcquireLock());
}

TEST_F(CloudLockTest, AFailedReleaseStillDropsTheLockAndStartsTheDelay) {
  CloudLock& lock = MakeLock();
  ASSERT_TRUE(lock.AcquireLock());
  const std::string id = lock.GetLockId();
  // A 403 on the DELETE still drops the lock locally and starts the delay. That is why the acquire
  // right after it is rejected without a request.
  cloud_->Script(Answer("DELETE", "/locks/", 403));
  lock.ReleaseLock();
  EXPECT_FALSE(lock.IsHeld());
  EXPECT_EQ(lock.GetLockId(), "");
  EXPECT_TRUE(log_.Contains("CloudLock::ReleaseLock Failed to release cloud lock (" + id +
                            ", /$verb, Invalid HttpStatus=403"));
  EXPECT_FALSE(lock.AcquireLock());
  EXPECT_EQ(Creates(), 1u);
}

TEST_F(CloudLockTest, DestroyingTheLockGivesItBack) {
  CloudLock& lock = StartHeldLock();
  const std::string id = lock.GetLockId();
  // Releases the clock first so that the thread can reach its stop while the destructor waits for
  // it.
  clock_->Release();
  lock_.reset();  // not stopped by its owner: the destructor stops the thread first
  const auto deletes = Requests("DELETE", "/locks/");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_NE(deletes[0].path.find(id), std::string::npos);
  // The fake no longer holds any lock for the dataset.
  EXPECT_EQ(ServerLockId(), "");
}

// ---- manual refresh ----

TEST_F(CloudLockTest, ManualRefreshOutcomes) {
  struct Case {
    const char* name;
    int status;  // 0: the stateful answer
    bool serverLockGone, otherClientHolds, throws, heldAfter, newId;
  };
  // Status 0 leaves the fake's own stateful answer. The "404" rows clear the server's lock so that
  // the refresh fails and the lock creates again. The live-clash row then meets the other client's
  // lock. A 409 keeps the lock, and a 401 is thrown with the lock still held.
  const Case cases[] = {
      {"refreshed", 0, false, false, false, true, false},
      {"409 leaves the lock as it is", 409, false, false, false, true, false},
      {"404 re-acquires", 0, true, false, false, true, true},
      {"404, re-acquire meets a live clash", 0, true, true, false, false, false},
      {"401 is passed on", 401, false, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewCase(30000, 3, 5);
    // A log capture per row keeps earlier rows' lines from matching.
    TestSupport::LogCapture log;
    CloudLock& lock = MakeLock();
    ASSERT_TRUE(lock.AcquireLock());
    const std::string id = lock.GetLockId();
    if (c.serverLockGone) ClearServerLocks();
    if (c.otherClientHolds) SetServerLock("lock-of-other", kOtherId, false);
    // A scripted answer takes precedence over the stateful one.
    if (c.status) cloud_->Script(RefreshAnswer(c.status));

    bool threw = false;
    try {
      lock.ManualRefreshLock();
    } catch (const KumuloClientLib::DiagnosesException& e) {
      threw = true;
      // Only the 401 row throws, and the exception carries the scripted status.
      EXPECT_EQ(e.GetHttpStatus(), c.status);
    }
    EXPECT_EQ(threw, c.throws);
    EXPECT_EQ(lock.IsHeld(), c.heldAfter);
    // Each row makes exactly one refresh request, and the re-acquire shows up as a second create.
    EXPECT_EQ(Refreshes(), 1u);
    if (c.heldAfter) {
      EXPECT_EQ(lock.GetLockId() != id, c.newId);
    }
    if (c.serverLockGone) {
      EXPECT_EQ(Creates(), 2u);
      EXPECT_TRUE(
          log.Contains("CloudLock::ManualRefreshLock(): Cloud lock was removed by server \r\n"));
      EXPECT_TRUE(log.Contains("CloudLock::ManualRefreshLock(): Cloud lock was re-acquired."));
    }
    if (c.throws) {
      EXPECT_TRUE(log.Contains("CloudLock::ManualRefreshLock(): failed to refresh lock " + id +
                               " with error code 0"));
    } else {
      EXPECT_TRUE(log.Contains("CloudLock::ManualRefreshLock() Manually refreshed cloud lock " +
                               lock.GetLockId()));
    }
  }
}

TEST_F(CloudLockTest, ManualRefreshWithoutALockSendsNothing) {
  CloudLock& lock = MakeLock();
  // Without a held lock, neither a request nor an exception follows.
  lock.ManualRefreshLock();
  EXPECT_EQ(Refreshes(), 0u);
}

// ---- the heartbeat thread ----

TEST_F(CloudLockTest, HeartbeatFollowsTheServersIntervalAcrossTheTickWrap) {
  // With a heartbeat of 500 ms, refreshes fall at 500, 1000, … 5500 ms of virtual time. That is 1
  // after 500 ms and 11 after 5500 ms, at either start.
  for (uint32_t start : {1000u, kNearWrap}) {
    SCOPED_TRACE(start);
    NewCase(500, 3, 5);
    StartHeldLock(start);
    EXPECT_TRUE(clock_->RunFor(450));
    EXPECT_EQ(Refreshes(), 0u);
    EXPECT_TRUE(clock_->RunFor(50));  // the tenth tick
    EXPECT_EQ(Refreshes(), 1u);
    EXPECT_TRUE(clock_->RunFor(5000));
    EXPECT_EQ(Refreshes(), 11u);
    EXPECT_TRUE(lock_->IsHeld());
    EXPECT_TRUE(log_.Contains("CloudLock::ThreadProc() Refreshed cloud lock on [" +
                              lock_->GetLockId() + ", /$verb]"));
  }
}

TEST_F(CloudLockTest, NoHeartbeatWhileNoLockIsHeld) {
  // The thread runs for a virtual minute with nothing acquired.
  CloudLock& lock = MakeLock(1000, 1);
  lock.Start();
  EXPECT_TRUE(clock_->RunFor(60000));
  EXPECT_EQ(Refreshes(), 0u);
  EXPECT_TRUE(log_.Contains("CloudLock::ThreadProc Lock thread started for (/$verb)"));
}

TEST_F(CloudLockTest, ReleaseRequestShortensTheHeartbeatButReleasesNothing) {
  for (uint32_t start : {1000u, kNearWrap}) {
    SCOPED_TRACE(start);
    NewCase(500, 3, 5);
    TestSupport::LogCapture log;
    CloudLock& lock = StartHeldLock(start);
    // The fake's refresh answers now ask for release. The interval becomes 10000 ms, so refreshes
    // fall at 500, 10500, 20500, 30500, 40500 and 50500, six in all.
    cloud_->SetState("{\"lock_release_requested\":true}");
    EXPECT_TRUE(clock_->RunFor(500));
    ASSERT_EQ(Refreshes(), 1u);
    EXPECT_TRUE(lock.MustRelease());
    EXPECT_EQ(lock.GetRefreshInterval(), 10000);
    EXPECT_TRUE(clock_->RunFor(9950));
    EXPECT_EQ(Refreshes(), 1u);
    EXPECT_TRUE(clock_->RunFor(50));
    EXPECT_EQ(Refreshes(), 2u);
    EXPECT_TRUE(clock_->RunFor(40000));
    EXPECT_EQ(Refreshes(), 6u);
    // The release request is logged once, although every answer repeats it.
    EXPECT_EQ(log.Count("CloudLock::SetMustReleaseLock Cloud lock on (" + lock.GetLockId() +
                        ", /$verb) must be released"),
              1);
    // Neither the inactivity period nor the grace period gives the lock back.
    EXPECT_TRUE(lock.IsHeld());
    EXPECT_EQ(Deletes(), 0u);
    EXPECT_FALSE(lock.HasInactivityPeriodBeenReached());

    // The pass's own release reports how long the answer to the request took (wrap-safe).
    lock.ReleaseLock();
    // 50000ms is the span from the first such answer at 500 to the release at 50500, and it holds
    // across the wrap too.
    EXPECT_TRUE(log.Contains("Response to must release lock for (") &&
                log.Contains(", /$verb) took 50000ms"));
  }
}

TEST_F(CloudLockTest, A409RefreshKeepsTheLockAndItsInterval) {
  // Seeds directly because no lock exists yet, replacing the 30000 ms heartbeat set in SetUp with
  // 500 ms.
  SeedCloud(3, 5, 500);
  CloudLock& lock = StartHeldLock();
  const std::string id = lock.GetLockId();
  // A 409 keeps the id, the interval and the open gate, so the next refresh follows one interval
  // later at 1000.
  cloud_->Script(RefreshAnswer(409));
  EXPECT_TRUE(clock_->RunFor(500));
  EXPECT_EQ(Refreshes(), 1u);
  EXPECT_TRUE(lock.IsHeld());
  EXPECT_EQ(lock.GetLockId(), id);
  EXPECT_EQ(lock.GetRefreshInterval(), 500);
  EXPECT_TRUE(GateOpen());
  EXPECT_TRUE(clock_->RunFor(500));
  EXPECT_EQ(Refreshes(), 2u);
}

TEST_F(CloudLockTest, ARefreshForAnInvalidLockDropsTheLocalState) {
  struct Case {
    const char* name;
    FakeResponse answer;
    int errorCode;
  };
  // Each row pairs an answer with the error code the lock is expected to log for it.
  const Case cases[] = {
      {"404 without a diagnosis", RefreshAnswer(404), 20011},
      {"404 invalid lock id",
       RefreshAnswer(404,
                     R"({"$diagnoses":[{"$applicationCode":"InvalidLockId","$message":"m"}]})"),
       20005},
      {"400 invalid lock",
       RefreshAnswer(400, R"({"$diagnoses":[{"$applicationCode":"InvalidLock","$message":"m"}]})"),
       20005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewCase(500, 3, 5);
    TestSupport::LogCapture log;
    CloudLock& lock = StartHeldLock();
    cloud_->Script(c.answer);
    EXPECT_TRUE(clock_->RunFor(500));
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_EQ(lock.GetLockId(), "");
    EXPECT_TRUE(GateOpen());
    // The blank after "lock" is the id, which is already cleared when this line and the later
    // failure line are written.
    EXPECT_TRUE(log.Contains("CloudLock::ThreadProc(): invalid lock , resetting state"));
    // The failure is logged after a pause of 200 ms.
    EXPECT_FALSE(log.Contains("CloudLock::ThreadProc(): failed to refresh lock"));
    // The failure line appears only after the pause of virtual time.
    EXPECT_TRUE(clock_->RunFor(CloudLock::kRefreshFailurePauseMs));
    EXPECT_TRUE(log.Contains("CloudLock::ThreadProc(): failed to refresh lock  with error code " +
                             std::to_string(c.errorCode)));
    // The next acquire makes a fresh request (a reset is no release: no delay).
    EXPECT_TRUE(lock.AcquireLock());
    EXPECT_EQ(Creates(), 2u);
  }
}

TEST_F(CloudLockTest, ARefreshAnswerTheClientCannotReadIsAFailedRefreshThatKeepsTheLock) {
  struct Case {
    const char* name;
    FakeResponse answer;
    // The lock id the failing refresh is made for ("" keeps the granted one).
    std::string lockId;
  };
  // HTML under a 200, a heartbeatInterval given as a string, and an id with a space and a percent
  // sign are each an answer the lock cannot use.
  FakeResponse html = RefreshAnswer(200);
  html.headers.push_back({"Content-Type", "text/html"});
  html.body = "<html><body>Service temporarily down for maintenance</body></html>";
  const std::string wrongKind =
      R"({"$uuid":"ID","scope":"/$verb","expiry":"x","heartbeatInterval":"soon"})";
  const std::string badId =
      R"({"$uuid":"a b%","scope":"/$verb","expiry":"x","heartbeatInterval":500})";
  const Case cases[] = {
      {"HTML body under 200", html, ""},
      {"member of the wrong kind", RefreshAnswer(200, wrongKind), ""},
      // The first refresh hands out an id that makes no valid address; the next one fails on it.
      {"lock id that makes no valid address", RefreshAnswer(200, badId), "a b%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewCase(500, 3, 5);
    TestSupport::LogCapture log;
    CloudLock& lock = StartHeldLock();
    std::string id = lock.GetLockId();
    FakeResponse answer = c.answer;
    // Only wrongKind has the "ID" placeholder, which is swapped for the granted id so that the
    // interval is the only fault.
    const size_t placeholder = answer.body.find("\"ID\"");
    if (placeholder != std::string::npos) answer.body.replace(placeholder, 4, "\"" + id + "\"");
    cloud_->Script(answer);
    EXPECT_TRUE(clock_->RunFor(500));
    EXPECT_EQ(Refreshes(), 1u);
    if (!c.lockId.empty()) {
      // That refresh succeeded; the one after it cannot even be addressed.
      id = c.lockId;
      EXPECT_EQ(lock.GetLockId(), id);
      EXPECT_TRUE(clock_->RunFor(500));
      // Still one refresh: the request for "a b%" never reaches the fake, since the id cannot form
      // its path.
      EXPECT_EQ(Refreshes(), 1u);
    }
    // The thread lives, the lock and the gate are kept, and the failure waits the 200 ms pause.
    EXPECT_TRUE(lock.IsStarted());
    EXPECT_TRUE(lock.IsHeld());
    EXPECT_EQ(lock.GetLockId(), id);
    EXPECT_TRUE(GateOpen());
    const std::string failed = "CloudLock::ThreadProc(): failed to refresh lock " + id;
    EXPECT_FALSE(log.Contains(failed));
    EXPECT_TRUE(clock_->RunFor(CloudLock::kRefreshFailurePauseMs));
    EXPECT_TRUE(log.Contains(failed + " with error code 20011"));
    EXPECT_TRUE(log.Contains("CloudLock::ThreadProc(): refresh of lock " + id + " failed: "));
    EXPECT_FALSE(log.Contains("Thread::Entry()"));
    // The heartbeat goes on at its interval.
    const size_t before = Refreshes();
    const int failuresBefore = log.Count(failed);
    // In the first two rows time is at 700, so the window to 1400 holds the refresh at 1000. In
    // the third row time is at 1200, and the attempt at 1500 plus its 200 ms pause fits before
    // 1900.
    EXPECT_TRUE(clock_->RunFor(700));
    if (c.lockId.empty()) {
      EXPECT_EQ(Refreshes(), before + 1);
      EXPECT_TRUE(log.Contains("Refreshed cloud lock on [" + id + ", /$verb]"));
    } else {
      EXPECT_EQ(log.Count(failed), failuresBefore + 1);
    }
    EXPECT_TRUE(lock.IsHeld());
  }
}

TEST_F(CloudLockTest, AFailingRefreshClosesTheGateAndTheNextAnsweredHeartbeatReopensIt) {
  struct Case {
    int status;
    int reason;
  };
  // Status 503 closes the gate with reason 20021, and 401 with 20001. The lock and its id are kept
  // either way.
  for (const Case& c : {Case{503, 20021}, Case{401, 20001}}) {
    SCOPED_TRACE(c.status);
    NewCase(500, 3, 5);
    TestSupport::LogCapture log;
    CloudLock& lock = StartHeldLock();
    const std::string id = lock.GetLockId();
    cloud_->Script(RefreshAnswer(c.status));
    EXPECT_TRUE(clock_->RunFor(500));
    EXPECT_FALSE(GateOpen());
    EXPECT_TRUE(lock.IsHeld());  // the lock state is kept
    EXPECT_EQ(lock.GetLockId(), id);
    EXPECT_TRUE(log.Contains("AuthThreadEvent::Pause, reason: " + std::to_string(c.reason)));
    EXPECT_TRUE(log.Contains("CloudLock::ThreadProc(): failed to refresh lock " + id +
                             " with error code " + std::to_string(c.reason)));
    // No 200 ms pause: the next tick goes to the gate and waits there.
    EXPECT_TRUE(clock_->RunFor(50));
    EXPECT_TRUE(log.Contains("AuthThreadEvent::Wait start"));
    EXPECT_EQ(Refreshes(), 1u);

    // One interval later the waiting heartbeat is answered and the gate opens again.
    EXPECT_TRUE(clock_->RunFor(450));
    EXPECT_EQ(Refreshes(), 2u);
    EXPECT_TRUE(GateOpen());
    const std::string text = log.Text();
    const size_t resume = text.find("AuthThreadEvent::Resume, reason=" + std::to_string(c.reason));
    ASSERT_NE(resume, std::string::npos);
    // The gate is reopened before the success line is logged.
    EXPECT_LT(resume, text.find("Refreshed cloud lock on [" + id));
    EXPECT_TRUE(log.Contains("AuthThreadEvent::Wait end"));
    EXPECT_TRUE(clock_->RunFor(500));
    EXPECT_EQ(Refreshes(), 3u);
  }
}

TEST_F(CloudLockTest, AGateClosedDuringTheRefreshIsReopenedByIt) {
  SeedCloud(3, 5, 500);
  CloudLock& lock = StartHeldLock();
  // The answer is delayed by 300 ms so that the second thread can close the gate while this
  // refresh is in flight. The answer's success must then reopen the gate.
  FakeResponse slow = RefreshAnswer(200);
  slow.body = "{\"$uuid\":\"" + lock.GetLockId() +
              "\",\"scope\":\"/$verb\",\"expiry\":\"x\",\"heartbeatInterval\":500}";
  slow.headers.push_back({"Content-Type", "application/json"});
  slow.delayMs = 300;
  cloud_->Script(slow);
  std::thread closer([&] {
    // Close the gate from another object of the same dataset while the request is in flight.
    while (Refreshes() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    AuthThreadEvent(dataPath_).Pause(20008);
  });
  EXPECT_TRUE(clock_->RunFor(500));
  closer.join();
  EXPECT_TRUE(GateOpen());
  // The dataset's one gate state carries the reason, whichever object closed it.
  EXPECT_TRUE(log_.Contains("AuthThreadEvent::Resume, reason=20008"));
}

TEST_F(CloudLockTest, StopWhileWaitingAtAClosedGateEndsWithinOneTickWithoutARefresh) {
  SeedCloud(3, 5, 500);
  AuthThreadEvent outside(dataPath_);
  CloudLock& lock = StartHeldLock();
  // The gate is closed after the thread has started, so the wait begins at one of the first ticks,
  // before any refresh is due at 500.
  outside.Pause(20001);
  EXPECT_TRUE(clock_->RunFor(100));
  EXPECT_TRUE(log_.Contains("AuthThreadEvent::Wait start"));

  // Stop runs on another thread because it blocks until the heartbeat thread ends, and that thread
  // only moves when this thread steps the clock.
  std::thread stopper([&] { lock.Stop(); });
  while (!lock.IsStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Elapsed counts virtual time without wrapping, so the difference below is the time Stop took.
  const uint64_t stopAt = clock_->Elapsed();
  EXPECT_TRUE(clock_->Step(CloudLock::kTickMs));
  stopper.join();
  EXPECT_LE(clock_->Elapsed() - stopAt, CloudLock::kTickMs);
  EXPECT_EQ(Refreshes(), 0u);
  EXPECT_TRUE(log_.Contains("AuthThreadEvent::Wait end"));
  // Reopens the dataset's gate, which this test closed through an object of its own.
  outside.Resume();
}

// The real clock, the worker's lock operations racing the heartbeat (checked by the thread
// sanitizer), and a stop that returns promptly.
TEST_F(CloudLockTest, WorkerOperationsAndHeartbeatOnTheRealClock) {
  // A release delay of 0 lets each cycle's acquire follow the previous release at once; with the
  // default 1500 ms the assertion would fail.
  WriteRegistry({"\"LockReleasePeriod\"=dword:00000000"});
  // A heartbeat of 0 makes the thread refresh at every tick.
  SeedCloud(3, 5, 0);  // refresh at every tick
  // Without a clock argument the lock runs on the real clock.
  lock_ = std::make_unique<CloudLock>(ConnectFacade(), DatabaseLib::ServerDatabase::Create(),
                                      dataPath_, "/$verb");
  lock_->Start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  int cycles = 0;
  while (std::chrono::steady_clock::now() < until) {
    // Each call follows a start or a release, so it sends nothing, but it still reads the lock
    // state the thread is using.
    lock_->ManualRefreshLock();
    ASSERT_TRUE(lock_->AcquireLock());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    lock_->ReleaseLock();
    ++cycles;
  }
  ASSERT_TRUE(lock_->AcquireLock());
  // Holding the lock for 120 ms gives the heartbeat time to refresh at least once before the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  const auto stopStart = std::chrono::steady_clock::now();
  lock_->Stop();
  // Stop must return within 2 seconds of real time.
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, std::chrono::seconds(2));
  EXPECT_GT(cycles, 0);
  EXPECT_GE(Refreshes(), 1u);
  // Stopping the thread does not give the lock back.
  EXPECT_TRUE(lock_->IsHeld());
}

}  // namespace
}  // namespace CloudLockTest
