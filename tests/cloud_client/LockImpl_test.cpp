// The lock operations over real HTTPS against the fake cloud.
#include "OperationFixture.h"

#include "cloud_client/AcquireLockResult.h"
#include "cloud_client/DiagnosesException.h"
#include "cloud_client/LockImpl.h"

namespace KumuloClientLib {
namespace {

// Each lock test starts with kClientId and kDatasetId registered, so lock requests address a
// dataset the fake knows.
class LockImplTest : public OperationTest {
 protected:
  // The base SetUp resets the shared fake and builds service_ first. Seeding has to come after it,
  // because the reset would otherwise wipe the seeded state.
  void SetUp() override {
    OperationTest::SetUp();
    SeedClientAndDataset();
  }
  // Reaches the LockImpl inside the service, so tests can call the lock operations directly.
  // service_->AcquireLock goes through the ServiceClient front instead.
  LockImpl& Locks() { return Impl().GetLockImpl(); }
  // With kDatasetId "ds-42" this gives "/api/quorum/ds-42/". Request paths are compared as this
  // prefix plus the operation's suffix.
  std::string DatasetPath() const { return std::string("/api/quorum/") + kDatasetId + "/"; }
  // Another registered client holds the dataset's lock.
  void LockHeldByOther(bool expired, bool holderKnown = true) {
    // Adds a lock "held-1" on the dataset, with the expired flag taken from the argument. Its
    // holder is either the registered client "other" (title "Front desk", priority 6) or
    // "stranger", who is not in the clients map, so a clash can be tested with and without a
    // holder record.
    cloud_->SetState(std::string(R"({"clients":{"other":{"$uuid":"other","$title":"Front desk",
        "priorityLevel":6}},"locks":{")") +
                     kDatasetId + R"(":{"$uuid":"held-1","scope":"/$verb",
        "clientId":")" +
                     (holderKnown ? "other" : "stranger") + R"(","expired":)" +
                     (expired ? "true" : "false") + "}}}");
  }
};

// A granted acquire returns a lock with a 30000 heartbeat interval and no clash. It sends
// syncState "12" as a string and the flag as a JSON false, and it announces operation kind 10 and
// then progress 0.
TEST_F(LockImplTest, AcquireGrantedYieldsTheLock) {
  const auto result = Locks().AcquireLock(kDatasetId, kClientId, "/$verb", "12", false);
  ASSERT_NE(nullptr, result);
  EXPECT_EQ(AcquireLockResult::Granted, result->state);
  ASSERT_NE(nullptr, result->lock);
  EXPECT_EQ(nullptr, result->clash);
  EXPECT_FALSE(result->lock->uuid.empty());
  EXPECT_EQ("/$verb", result->lock->scope);
  EXPECT_EQ(30000, result->lock->heartbeatInterval);
  EXPECT_FALSE(result->lock->releaseLock);

  // OnlyRequest also asserts that this was the single request, so acquiring costs exactly one HTTP
  // call.
  const auto request = OnlyRequest();
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ(DatasetPath() + "locks/$service/create", request.path);
  EXPECT_EQ(kClientId, request.Header("Kumulo-ClientId"));
  EXPECT_EQ(R"({"scope":"/$verb","$syncState":"12","ignoreExpired":false})", request.body);
  EXPECT_EQ((std::vector<std::string>{"SetOperation 10", "SetProgress 0"}), StatusCalls());
  EXPECT_TRUE(
      log_.Contains("LockImpl::AcquireLock  scope=/$verb, syncState=12, ignoreExpired=false"));
  EXPECT_FALSE(log_.Contains("LockClash"));
}

// In a clash the lock is null and the clash carries the held lock's uuid, its expired flag and the
// holder's client record. The log line names the holder's title and priority 6.
TEST_F(LockImplTest, AcquireClashYieldsTheClashAndLogsTheHolder) {
  LockHeldByOther(/*expired=*/true);
  const auto result = service_->AcquireLock(kDatasetId, kClientId, "/$verb", "", false);
  EXPECT_EQ(AcquireLockResult::Clashed, result->state);
  EXPECT_EQ(nullptr, result->lock);
  ASSERT_NE(nullptr, result->clash);
  EXPECT_EQ("held-1", result->clash->uuid);
  EXPECT_TRUE(result->clash->hasExpired);
  ASSERT_NE(nullptr, result->clash->client);
  EXPECT_EQ("Front desk", result->clash->client->title);
  EXPECT_TRUE(log_.Contains(
      "LockImpl::AcquireLock, LockClash, hasExpired=true, client=Front desk, priorityLevel=6"));

  // The same request with ignoreExpired takes over the expired lock; the flag goes out as a
  // JSON boolean and is logged as "true".
  const auto taken = service_->AcquireLock(kDatasetId, kClientId, "/$verb", "", true);
  EXPECT_EQ(AcquireLockResult::Granted, taken->state);
  EXPECT_EQ(R"({"scope":"/$verb","$syncState":"","ignoreExpired":true})", Requests().back().body);
  EXPECT_TRUE(log_.Contains("LockImpl::AcquireLock  scope=/$verb, syncState=, ignoreExpired=true"));
}

// When the holder is not among the clients, clash->client is null. The log line then shows
// "(unknown)" and priority 0 instead of failing.
TEST_F(LockImplTest, ClashWithoutAClientRecordStillLogsItsLine) {
  LockHeldByOther(/*expired=*/false, /*holderKnown=*/false);
  const auto result = service_->AcquireLock(kDatasetId, kClientId, "/$verb", "", false);
  ASSERT_NE(nullptr, result->clash);
  EXPECT_EQ(nullptr, result->clash->client);
  EXPECT_TRUE(log_.Contains(
      "LockImpl::AcquireLock, LockClash, hasExpired=false, client=(unknown), priorityLevel=0"));
}

// After the acquire, the fake is told to ask for release and to use a 10000 ms heartbeat on the
// next refresh. Clearing the handler calls leaves StatusCalls with only the refresh's kind 11.
TEST_F(LockImplTest, RefreshReturnsTheLockAndLogsIt) {
  const auto granted = service_->AcquireLock(kDatasetId, kClientId, "/$verb", "", false);
  const std::string lockId = granted->lock->uuid;
  cloud_->SetState(R"({"lock_release_requested":true,"lock_heartbeat_ms":10000})");
  status_->handler->calls.clear();

  const auto lock = Locks().RefreshLock(kDatasetId, kClientId, lockId);
  ASSERT_NE(nullptr, lock);
  EXPECT_EQ(lockId, lock->uuid);
  EXPECT_TRUE(lock->releaseLock);
  EXPECT_EQ(10000, lock->heartbeatInterval);
  const auto request = Requests().back();
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ(DatasetPath() + "locks/" + lockId + "/$service/refresh", request.path);
  EXPECT_EQ(kClientId, request.Header("Kumulo-ClientId"));
  // The lock id travels in the path, so the refresh sends an empty body.
  EXPECT_EQ("", request.body);
  EXPECT_EQ((std::vector<std::string>{"SetOperation 11", "SetProgress 0"}), StatusCalls());
  EXPECT_TRUE(log_.Contains("LockImpl::RefreshLock, OK, releaseLock=true, expiry=" + lock->expiry +
                            ", heartbeatInterval=10000"));
}

// A 409 refresh returns null. If the body were parsed, its diagnosis would raise and be logged as
// a DiagnosesException, so the absence of both log lines shows the body is never read.
TEST_F(LockImplTest, RefreshAnswered409IsEmptyWithoutReadingOrLogging) {
  // The body would fail any reader: it is never read.
  Script("POST", "/refresh$", 409, R"({"$diagnoses":[{"$message":"taken"}]})");
  EXPECT_EQ(nullptr, Locks().RefreshLock(kDatasetId, kClientId, "L1"));
  EXPECT_FALSE(log_.Contains("LockImpl::RefreshLock"));
  EXPECT_FALSE(log_.Contains("DiagnosesException"));
}

// The local LogCapture starts after the acquire, so it sees only what the release logs, and a
// successful release logs nothing. State("locks") being "{}" shows the fake removed the lock.
TEST_F(LockImplTest, ReleaseDeletesTheLockSilently) {
  const auto granted = service_->AcquireLock(kDatasetId, kClientId, "/$verb", "", false);
  const std::string lockId = granted->lock->uuid;
  status_->handler->calls.clear();
  TestSupport::LogCapture log;

  Locks().ReleaseLock(kDatasetId, kClientId, lockId);
  const auto request = Requests().back();
  EXPECT_EQ("DELETE", request.method);
  EXPECT_EQ(DatasetPath() + "locks/" + lockId, request.path);
  EXPECT_EQ(kClientId, request.Header("Kumulo-ClientId"));
  EXPECT_EQ((std::vector<std::string>{"SetOperation 12", "SetProgress 0"}), StatusCalls());
  EXPECT_FALSE(log.Contains("LockImpl::"));
  EXPECT_EQ("{}", State("locks").serialize());

  // The service no longer knows it: a second release fails with the invalid-lock code.
  try {
    // Releasing a lock the service has already dropped raises 404 with code 20005, and the failure
    // is logged under ReleaseLock.
    Locks().ReleaseLock(kDatasetId, kClientId, lockId);
    FAIL() << "no exception";
  } catch (const DiagnosesException& e) {
    EXPECT_EQ(404, e.GetHttpStatus());
    EXPECT_EQ(20005, e.GetErrorCode());
  }
  EXPECT_TRUE(log.Contains("LockImpl::ReleaseLock, Error: Invalid HttpStatus=404"));
}

// Each case is an answer the operation must refuse: a release answered 200, an acquire with a
// top-level diagnosis, a clash whose diagnosis sits inside its client record, and a refresh
// carrying a diagnosis. Every case must throw DiagnosesException and log an "Error: " line for
// that operation.
TEST_F(LockImplTest, UnacceptedStatusesAndDiagnosesFailEachOperation) {
  struct Case {
    const char* name;
    const char* method;
    const char* pathPattern;
    int status;
    const char* body;
    const char* logged;
  } const cases[] = {
      {"release answered 200", "DELETE", "/locks/", 200, "", "LockImpl::ReleaseLock, Error: "},
      {"acquire 201 with a diagnosis", "POST", "/create$", 201,
       R"({"$uuid":"L","$diagnoses":[{"$message":"no"}]})", "LockImpl::AcquireLock, Error: "},
      {"clash 202 with a diagnosis in its client", "POST", "/create$", 202,
       R"({"$uuid":"L","client":{"$diagnoses":[{"$message":"no"}]}})",
       "LockImpl::AcquireLock, Error: "},
      {"refresh 200 with a diagnosis", "POST", "/refresh$", 200,
       R"({"$diagnoses":[{"$message":"no"}]})", "LockImpl::RefreshLock, Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::LogCapture log;
    Script(c.method, c.pathPattern, c.status, c.body, /*count=*/-1);
    // The case's method and path pattern choose which operation to call.
    if (std::string(c.method) == "DELETE") {
      EXPECT_THROW(Locks().ReleaseLock(kDatasetId, kClientId, "L1"), DiagnosesException);
    } else if (std::string(c.pathPattern) == "/create$") {
      EXPECT_THROW(Locks().AcquireLock(kDatasetId, kClientId, "/$verb", "", false),
                   DiagnosesException);
    } else {
      EXPECT_THROW(Locks().RefreshLock(kDatasetId, kClientId, "L1"), DiagnosesException);
    }
    EXPECT_TRUE(log.Contains(c.logged));
    // Resetting and reseeding gives each case the same starting state on the shared fake.
    cloud_->Reset();
    SeedClientAndDataset();
  }
}

}  // namespace
}  // namespace KumuloClientLib
