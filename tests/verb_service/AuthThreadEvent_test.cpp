// Label: threaded
#include "verb_service/AuthThreadEvent.h"

#include <gtest/gtest.h>
#define _TURN_OFF_PLATFORM_STRING
#include <cpprest/json.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "cloud_client/DiagnosesException.h"
#include "support/LogCapture.h"

namespace {

using KumuloClientLib::DiagnosesException;
using TestSupport::LogCapture;

// A data path no other test run uses.
std::string UniquePath(const std::string& stem) {
  static int counter = 0;
  return "C:\\Test\\" + stem + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

web::json::value DiagnosisBody(const std::string& applicationCode) {
  auto entry = web::json::value::object();
  entry["$applicationCode"] = web::json::value::string(applicationCode);
  entry["$message"] = web::json::value::string("m");
  auto body = web::json::value::object();
  body["$diagnoses"] = web::json::value::array({entry});
  return body;
}

TEST(AuthThreadEventTest, EventNames) {
  EXPECT_EQ(AuthThreadEvent::EventName("C:\\Data\\Company1"), "OIDPEC__Data_Company1");
  EXPECT_EQ(AuthThreadEvent::EventName("C:/x"), "OIDPEC_/x");
  EXPECT_EQ(AuthThreadEvent::EventName("/srv/ledger/Acme Ltd"), "OIDPE/srv/ledger/Acme Ltd");
  EXPECT_EQ(AuthThreadEvent::EventName(""), "OIDPE");
}

TEST(AuthThreadEventTest, ShouldPauseTable) {
  struct Case {
    int connection, status, errorCode;
    bool pause;
  } cases[] = {
      {12007, 0, 20000, true},   {12029, 0, 20000, true},  {12002, 0, 20000, true},
      {12152, 0, 20022, true},   {12030, 0, 12345, false},  // only the code decides here
      {0, 401, 20001, true},     {0, 403, 20010, true},    {0, 401, 0, true},
      {0, 404, 20005, false},    {0, 404, 20014, true},    {0, 404, 20025, false},
      {0, 400, 20007, false},    {0, 500, 20011, false},   {0, 409, 20011, false},
      {0, 420, 20028, true},     {0, 429, 20027, false},   {0, 502, 20022, true},
      {0, 503, 20021, true},     {0, 504, 20022, true},    {0, 0, 20026, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AuthThreadEvent::ShouldPause(c.connection, c.status, c.errorCode), c.pause)
        << c.connection << " " << c.status << " " << c.errorCode;
  }
  for (int code = 19990; code <= 20040; ++code) {
    const bool listed = code == 20000 || code == 20001 || code == 20002 || code == 20008 ||
                        code == 20010 || (code >= 20014 && code <= 20017) || code == 20019 ||
                        code == 20021 || code == 20022 || code == 20028;
    EXPECT_EQ(AuthThreadEvent::ShouldPause(0, 0, code), listed) << code;
  }
}

TEST(AuthThreadEventTest, PauseOnExceptionClosesForTheListedFailures) {
  struct Case {
    const char* what;
    DiagnosesException e;
    bool pause;
    int reason;
  } cases[] = {
      {"no connection", DiagnosesException("refused", 12029), true, 20000},
      {"name not resolved", DiagnosesException("dns", 12007), true, 20000},
      {"401", DiagnosesException(401, "", web::json::value::number(0)), true, 20001},
      {"403", DiagnosesException(403, "", web::json::value::null()), true, 20010},
      {"invalid lock", DiagnosesException(404, "", DiagnosisBody("InvalidLockId")), false, 0},
      {"dataset not found", DiagnosesException(404, "", DiagnosisBody("DatasetNotFound")), true, 20014},
      {"500 unknown", DiagnosesException(500, "", DiagnosisBody("Other")), false, 0},
      {"503", DiagnosesException(503, "", web::json::value::null()), true, 20021},
      {"420", DiagnosesException(420, "", web::json::value::null()), true, 20028},
      {"409", DiagnosesException(409, "", web::json::value::null()), false, 0},
  };
  for (const auto& c : cases) {
    AuthThreadEvent gate(UniquePath("pause"));
    LogCapture log;
    EXPECT_EQ(gate.PauseOnException(c.e), c.pause) << c.what;
    EXPECT_EQ(gate.IsOpen(), !c.pause) << c.what;
    EXPECT_EQ(gate.GetPauseReason(), c.reason) << c.what;
    const std::string line = std::string("AuthThreadEvent::PauseOnException, shouldPause=") +
                             (c.pause ? "true" : "false") +
                             ", statusCode=" + std::to_string(c.e.GetHttpStatus()) +
                             ", connectionCode=" + std::to_string(c.e.GetConnectionCode()) +
                             ", errorCode=" + std::to_string(c.e.GetErrorCode());
    EXPECT_TRUE(log.Contains(line)) << c.what << "\n" << log.Text();
    EXPECT_EQ(log.Contains("AuthThreadEvent::Pause, reason: " + std::to_string(c.reason)), c.pause)
        << c.what;
  }
}

TEST(AuthThreadEventTest, WaitLogsOnlyWhenTheGateIsClosed) {
  AuthThreadEvent gate(UniquePath("wait"));
  {
    LogCapture log;
    EXPECT_EQ(gate.Wait(0), AuthThreadEvent::kWaitObject0);
    EXPECT_EQ(log.Text(), "");
  }
  gate.Pause(20001);
  {
    LogCapture log;
    EXPECT_EQ(gate.Wait(0), AuthThreadEvent::kWaitTimeout);
    EXPECT_EQ(log.Count("AuthThreadEvent::Wait start"), 1);
    EXPECT_EQ(log.Count("AuthThreadEvent::Wait end"), 1);
  }
  LogCapture log;
  gate.Resume();
  EXPECT_TRUE(log.Contains("AuthThreadEvent::Resume, reason=20001"));
  EXPECT_EQ(gate.GetPauseReason(), 20001) << "Resume keeps the reason";
  EXPECT_EQ(gate.Wait(0), AuthThreadEvent::kWaitObject0);
}

// One dataset has one gate state in the process: whoever closed it, every gate of the path sees the
// reason (the connectivity watcher relies on it to find the gates closed for lack of a connection).
TEST(AuthThreadEventTest, TwoGatesOfOnePathShareTheEventAndTheReason) {
  const std::string path = UniquePath("share");
  AuthThreadEvent client(path);
  AuthThreadEvent lock(path);
  AuthThreadEvent other(path + "x");
  client.Pause(20000);
  EXPECT_FALSE(lock.IsOpen());
  EXPECT_TRUE(other.IsOpen());
  EXPECT_EQ(lock.GetPauseReason(), 20000);
  EXPECT_EQ(other.GetPauseReason(), 0);
  // A waiter on one gate is released when the other opens it.
  uint32_t result = AuthThreadEvent::kWaitFailed;
  std::thread waiter([&] { result = client.Wait(10000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  lock.Resume();
  waiter.join();
  EXPECT_EQ(result, AuthThreadEvent::kWaitObject0);
  EXPECT_TRUE(client.IsOpen());
}

TEST(AuthThreadEventTest, GateIsSharedWithAnotherProcess) {
  const std::string path = UniquePath("fork");
  AuthThreadEvent gate(path);
  int toParent[2];
  ASSERT_EQ(pipe(toParent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    AuthThreadEvent childGate(path);
    childGate.Pause(20021);
    char done = 'd';
    _exit(write(toParent[1], &done, 1) == 1 ? 0 : 1);
  }
  char done;
  ASSERT_EQ(read(toParent[0], &done, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(gate.IsOpen()) << "the other process closed it";
  EXPECT_EQ(gate.GetPauseReason(), 0) << "the reason stays in the process that paused";
  close(toParent[0]);
  close(toParent[1]);
}

TEST(AuthThreadEventTest, NewGateStartsOpenAndAnExistingOneKeepsItsState) {
  const std::string path = UniquePath("state");
  {
    AuthThreadEvent first(path);
    EXPECT_TRUE(first.IsOpen());
    first.Pause(20001);
    AuthThreadEvent second(path);
    EXPECT_FALSE(second.IsOpen());
  }
  AuthThreadEvent fresh(path);
  EXPECT_TRUE(fresh.IsOpen());
}

TEST(AuthThreadEventTest, UnusableEventReadsClosedAndNeverBlocks) {
  LogCapture log;
  AuthThreadEvent gate(std::string(400, 'p'));
  EXPECT_TRUE(log.Contains("AuthThreadEvent: the gate OIDPEppp"));
  EXPECT_FALSE(gate.IsValid());
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_EQ(gate.Wait(AuthThreadEvent::kInfinite), AuthThreadEvent::kWaitFailed);
  gate.Resume();
  EXPECT_FALSE(gate.IsOpen());
}

// A gate whose shared object belongs to another user is not used, and the log names it.
TEST(AuthThreadEventTest, AGateOwnedByAnotherUserIsRefusedWithALogLine) {
  const std::string path = UniquePath("foreign");
  const std::string shm = "/" + AuthThreadEvent::EventName(path);
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  if (fchown(fd, 65534, 65534) != 0 || geteuid() == 65534) {
    close(fd);
    shm_unlink(shm.c_str());
    GTEST_SKIP() << "cannot give an object to another user here (not root)";
  }
  close(fd);
  LogCapture log;
  {
    AuthThreadEvent gate(path);
    EXPECT_FALSE(gate.IsValid());
    EXPECT_FALSE(gate.IsOpen());
  }
  EXPECT_TRUE(log.Contains("AuthThreadEvent: the gate " + AuthThreadEvent::EventName(path) +
                           " cannot be used, the dataset stays paused: " + shm +
                           " is owned by another user (uid 65534)"))
      << log.Text();
  shm_unlink(shm.c_str());
}

}  // namespace
