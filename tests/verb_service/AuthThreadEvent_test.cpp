// Label: threaded
#include "verb_service/AuthThreadEvent.h"

#include <gtest/gtest.h>
#define _TURN_OFF_PLATFORM_STRING
#include <cpprest/json.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "cloud_client/DiagnosesException.h"
#include "foundation/ServiceStop.h"
#include "platform/NamedEvent.h"
#include "support/LogCapture.h"
#include "support/NoFreeDescriptor.h"

namespace {

using KumuloClientLib::DiagnosesException;
using TestSupport::LogCapture;

// A data path no other test run uses.
std::string UniquePath(const std::string& stem) {
  static int counter = 0;
  return "C:\\Test\\" + stem + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// The shared-memory object of a data path's gate, as the file under /dev/shm.
std::string GateFile(const std::string& path) {
  return "/dev/shm" + Platform::NamedEvent::ShmName(AuthThreadEvent::EventName(path));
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
      {12007, 0, 20000, true}, {12029, 0, 20000, true},  {12002, 0, 20000, true},
      {12152, 0, 20022, true}, {12030, 0, 12345, false},  // only the code decides here
      {0, 401, 20001, true},   {0, 403, 20010, true},    {0, 401, 0, true},
      {0, 404, 20005, false},  {0, 404, 20014, true},    {0, 404, 20025, false},
      {0, 400, 20007, false},  {0, 500, 20011, false},   {0, 409, 20011, false},
      {0, 420, 20028, true},   {0, 429, 20027, false},   {0, 502, 20022, true},
      {0, 503, 20021, true},   {0, 504, 20022, true},    {0, 0, 20026, false},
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
      {"dataset not found", DiagnosesException(404, "", DiagnosisBody("DatasetNotFound")), true,
       20014},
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

// Once a stop is asked for, the last short requests may fail against a slow cloud: that closes no
// gate (which would skip the lock's release and stay closed for the desktop product).
TEST(AuthThreadEventTest, AfterAStopNoFailureClosesTheGate) {
  struct StopMarkGuard {
    ~StopMarkGuard() { UtilsLib::ServiceStop::ClearForTests(); }
  } guard;
  UtilsLib::ServiceStop::Request();
  const DiagnosesException cases[] = {DiagnosesException("timed out", 12002),
                                      DiagnosesException("refused", 12029),
                                      DiagnosesException(401, "", web::json::value::number(0))};
  for (const auto& e : cases) {
    AuthThreadEvent gate(UniquePath("stop"));
    LogCapture log;
    EXPECT_FALSE(gate.PauseOnException(e)) << e.what();
    EXPECT_TRUE(gate.IsOpen()) << e.what();
    EXPECT_EQ(gate.GetPauseReason(), 0);
    EXPECT_TRUE(log.Contains("AuthThreadEvent::PauseOnException, shouldPause=false")) << log.Text();
  }
}

// The line that says a gate took over a closed state that another process left.
std::string FoundClosedLine(const std::string& path) {
  return "AuthThreadEvent: the gate " + AuthThreadEvent::EventName(path) +
         " was found closed by another process when its object was opened; it counts as paused "
         "for no connection (20000) until it opens";
}

// A gate that another holder keeps closed when this process first opens it (across a restart of
// the service) counts as paused for no connection, so that the connectivity watcher probes it.
TEST(AuthThreadEventTest, AGateFoundClosedCountsAsPausedForNoConnection) {
  const std::string path = UniquePath("found");
  Platform::NamedEvent other(AuthThreadEvent::EventName(path), true);
  ASSERT_TRUE(other.IsValid());
  other.Reset();
  LogCapture log;
  {
    AuthThreadEvent gate(path);
    EXPECT_FALSE(gate.IsOpen());
    EXPECT_EQ(gate.GetPauseReason(), 20000);
    EXPECT_TRUE(log.Contains(FoundClosedLine(path))) << log.Text();
    gate.Pause(20001);  // the sign-in then says what is wrong
    AuthThreadEvent second(path);
    EXPECT_EQ(second.GetPauseReason(), 20001) << "the reason is kept while the gate is in use";
  }
  other.Set();
  AuthThreadEvent open(path);
  EXPECT_EQ(open.GetPauseReason(), 0) << "an open gate has no reason";
}

// The event cannot be opened when the gate is made (no descriptor left): the first test that
// opens it and finds it closed by another holder counts it as paused for no connection, as at
// start.
TEST(AuthThreadEventTest, AGateFirstOpenedAtALaterTestAndFoundClosedCountsAsPausedForNoConnection) {
  const std::string path = UniquePath("later");
  Platform::NamedEvent other(AuthThreadEvent::EventName(path), true);
  ASSERT_TRUE(other.IsValid());
  other.Reset();
  TestSupport::NoFreeDescriptor noDescriptor;
  ASSERT_TRUE(noDescriptor.Engaged());
  auto gate = std::make_unique<AuthThreadEvent>(path);
  ASSERT_TRUE(noDescriptor.Restore());
  ASSERT_FALSE(gate->IsValid());
  EXPECT_EQ(gate->GetPauseReason(), 0);
  EXPECT_NE(gate->Wait(0), AuthThreadEvent::kWaitObject0);
  EXPECT_TRUE(gate->IsShared());
  EXPECT_EQ(gate->GetPauseReason(), 20000);
  other.Set();
  EXPECT_TRUE(gate->IsOpen());
}

// At a logout the login manager removes the gate's object; at the next login the desktop product
// makes it again, closed, and opens only the datasets it means to resume. A closed state taken over
// so counts as found closed at start: paused for no connection, which the connectivity watcher
// probes and re-opens, unless this process closed the gate itself for a reason it knows.
TEST(AuthThreadEventTest, AGateRejoinedClosedCountsAsPausedForNoConnection) {
  struct Case {
    const char* what;
    int ownReason;    // the service's own pause before the removal (0: none, the gate open)
    bool resumed;     // that pause ended before the removal (the gate seen open again)
    bool remadeOpen;  // the state the other holder makes the object again in
    bool expectOpen;
    int expectReason;
  } cases[] = {
      {"never paused, made again closed", 0, false, false, false, 20000},
      {"never paused, made again open", 0, false, true, true, 0},
      {"paused for a sign-in, made again closed", 20001, false, false, false, 20001},
      // The reason of a pause that has ended is not the reason of the state taken over.
      {"paused for a sign-in and resumed, made again closed", 20001, true, false, false, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = UniquePath("rejoin");
    AuthThreadEvent gate(path);
    ASSERT_TRUE(gate.IsShared());
    if (c.ownReason != 0) gate.Pause(c.ownReason);
    if (c.resumed) {
      // Opened by another process, as the desktop product does after a sign-in.
      Platform::NamedEvent(AuthThreadEvent::EventName(path), false).Set();
      ASSERT_TRUE(gate.IsOpen());
    }
    ASSERT_EQ(unlink(GateFile(path).c_str()), 0);  // the logout
    Platform::NamedEvent desktop(AuthThreadEvent::EventName(path), c.remadeOpen);
    ASSERT_TRUE(desktop.IsShared());
    LogCapture log;
    EXPECT_EQ(gate.IsOpen(), c.expectOpen);
    EXPECT_TRUE(log.Contains("the gate " + AuthThreadEvent::EventName(path) + " was rejoined"))
        << log.Text();
    EXPECT_EQ(gate.GetPauseReason(), c.expectReason);
    EXPECT_EQ(log.Contains(FoundClosedLine(path)), c.expectReason == 20000) << log.Text();
    // One object for both: the gate is the desktop product's again.
    gate.Resume();
    EXPECT_EQ(desktop.Wait(0), Platform::NamedEvent::WaitResult::Signaled);
  }
}

// Another process closed the gate (its own pause, which it can end), then the object is lost and
// something the service cannot remove takes the name: the gate runs on a private state that no
// other process can open. Closed there for no reason of this process, it counts as paused for no
// connection, so that the connectivity watcher opens it.
TEST(AuthThreadEventTest, AGateClosedByAnotherProcessThatGoesPrivateCountsAsPausedForNoConnection) {
  const std::string path = UniquePath("private");
  AuthThreadEvent gate(path);
  ASSERT_TRUE(gate.IsShared());
  Platform::NamedEvent desktop(AuthThreadEvent::EventName(path), true);
  ASSERT_TRUE(desktop.IsShared());
  desktop.Reset();
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_EQ(gate.GetPauseReason(), 0) << "the other process can open it";
  const std::string file = GateFile(path);
  ASSERT_EQ(unlink(file.c_str()), 0);       // the logout
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);  // cannot be removed: the gate goes private
  LogCapture log;
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_FALSE(gate.IsShared());
  EXPECT_EQ(gate.GetPauseReason(), 20000) << log.Text();
  EXPECT_TRUE(log.Contains("AuthThreadEvent: the gate " + AuthThreadEvent::EventName(path) +
                           ", closed by another process, runs on a private state"))
      << log.Text();
  gate.Resume();
  EXPECT_TRUE(gate.IsOpen());
  ASSERT_EQ(rmdir(file.c_str()), 0);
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

// An object at the gate's name that the service cannot use never pauses the dataset: it is replaced
// when the service may remove it, with a log line saying what was found; otherwise the dataset
// runs on a gate of its own, and moves to the shared gate once the name is free.
TEST(AuthThreadEventTest, AnObjectThatCannotBeUsedNeverPausesTheDataset) {
  struct Case {
    const char* what;
    std::function<int(const std::string& file)> make;  // a descriptor to hold, or -1; -2: skip
    std::string logged;
  } cases[] = {
      {"owned by another user",
       [](const std::string& file) {
         const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
         const bool given = fd >= 0 && ftruncate(fd, 8) == 0 && fchown(fd, 65534, 65534) == 0;
         if (fd >= 0) close(fd);
         return given && geteuid() != 65534 ? -1 : -2;
       },
       " was replaced: %s is owned by uid 65534"},
      {"older layout, held by a process of an earlier version",
       [](const std::string& file) {
         const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
         const uint32_t magic = 0x4F584556;  // at the end of a mutex, a condition variable, a flag
         const off_t size = sizeof(pthread_mutex_t) + sizeof(pthread_cond_t) + 8;
         EXPECT_EQ(ftruncate(fd, size), 0);
         EXPECT_EQ(pwrite(fd, &magic, 4, size - 4), 4);
         EXPECT_EQ(flock(fd, LOCK_SH), 0);
         return fd;
       },
       " was replaced: %s is an event of the older layout (a mutex and a condition variable), "
       "made by an earlier version"},
      {"a folder, which cannot be removed",
       [](const std::string& file) { return mkdir(file.c_str(), 0700) == 0 ? -1 : -3; },
       " cannot be shared: %s cannot be opened as an event (Invalid argument), and it cannot be "
       "removed (Is a directory); the dataset runs on a gate private to this process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder that can be read: the owner of what is found at the name can be told.
    char folder[] = "/tmp/auth_gate_unusable_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = folder;
    const std::string file = GateFile(path);
    const int held = c.make(file);
    if (held == -2) {
      unlink(file.c_str());
      rmdir(folder);
      std::cout << "skipped \"" << c.what << "\": cannot give a file to another user here\n";
      continue;
    }
    ASSERT_NE(held, -3);
    LogCapture log;
    AuthThreadEvent gate(path);
    EXPECT_TRUE(gate.IsValid());
    EXPECT_TRUE(gate.IsOpen()) << "the dataset is not paused";
    std::string line = "AuthThreadEvent: the gate " + AuthThreadEvent::EventName(path) + c.logged;
    line.replace(line.find("%s"), 2,
                 Platform::NamedEvent::ShmName(AuthThreadEvent::EventName(path)));
    EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();
    gate.Pause(20000);
    EXPECT_FALSE(gate.IsOpen());

    if (!gate.IsShared()) {
      // The thing at the name goes away while the dataset is paused: the gate moves to the shared
      // object (still closed), which the desktop product can then open.
      ASSERT_EQ(rmdir(file.c_str()), 0);
      EXPECT_FALSE(gate.IsOpen());
      EXPECT_TRUE(gate.IsShared());
      EXPECT_TRUE(log.Contains("AuthThreadEvent: the gate " + AuthThreadEvent::EventName(path) +
                               " is shared with other processes again"))
          << log.Text();
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      AuthThreadEvent desktop(path);
      desktop.Resume();
      _exit(desktop.IsShared() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(gate.IsOpen()) << "opened by another process";
    if (held >= 0) close(held);
    rmdir(folder);
  }
}

// The service running as root makes the gate of a dataset for the owner of the dataset's folder:
// a process of that user (the desktop product) can open and set it.
TEST(AuthThreadEventTest, TheOwnerOfTheDatasetsFolderCanOpenAndSetTheGate) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a process as another user";
  char folder[] = "/tmp/auth_gate_folder_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  ASSERT_EQ(chown(folder, 65534, 65534), 0);
  {
    AuthThreadEvent gate(folder);
    ASSERT_TRUE(gate.IsShared());
    gate.Pause(20001);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      AuthThreadEvent desktop(folder);
      if (!desktop.IsShared())
        code = 10;
      else if (desktop.IsOpen())
        code = 11;
      else
        desktop.Resume();
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    EXPECT_TRUE(gate.IsOpen()) << "opened by the folder's owner";
  }
  rmdir(folder);
}

// A name that keeps being replaced under the service (here by an object of another layout after
// each removal, as another user re-creating it would) logs each distinct finding once per cycle of
// the worker, not at every test.
TEST(AuthThreadEventTest, AFindingThatRecursIsLoggedOncePerCycle) {
  const std::string path = UniquePath("flood");
  const std::string file = GateFile(path);
  AuthThreadEvent gate(path);
  gate.Pause(20000);
  LogCapture log;
  const auto spoil = [&] {
    ASSERT_EQ(unlink(file.c_str()), 0);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, 20), 0);
    close(fd);
  };
  AuthThreadEvent::BeginCycle();
  for (int test = 0; test < 20; ++test) {
    spoil();
    EXPECT_FALSE(gate.IsOpen()) << "a closed gate stays closed";
  }
  const std::string name = AuthThreadEvent::EventName(path);
  EXPECT_EQ(log.Count("the gate " + name + " was replaced: "), 1) << log.Text();
  EXPECT_EQ(log.Count("the gate " + name + " was rejoined: "), 1) << log.Text();
  AuthThreadEvent::BeginCycle();
  spoil();
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_EQ(log.Count("the gate " + name + " was replaced: "), 2) << "again in the next cycle";
  EXPECT_EQ(log.Count("the gate " + name + " was rejoined: "), 2);
}

// The object removed again under the service after it was rejoined (a second logout, days later):
// that rejoin is logged in its cycle too, not taken for the one logged before.
TEST(AuthThreadEventTest, EachLossOfTheObjectIsLogged) {
  const std::string path = UniquePath("twice");
  const std::string name = AuthThreadEvent::EventName(path);
  AuthThreadEvent gate(path);
  gate.Pause(20001);
  LogCapture log;
  for (int loss = 1; loss <= 2; ++loss) {
    SCOPED_TRACE(loss);
    AuthThreadEvent::BeginCycle();
    ASSERT_EQ(unlink(GateFile(path).c_str()), 0);
    EXPECT_FALSE(gate.IsOpen()) << "a closed gate stays closed";
    EXPECT_EQ(log.Count("the gate " + name + " was rejoined: "), loss) << log.Text();
  }
}

// The end of a clean stop closes every gate of the process: the objects that no other process
// holds are removed, the others stay for their holders; a closed gate makes none again.
TEST(AuthThreadEventTest, CloseAllRemovesTheObjectsNoOtherProcessHolds) {
  const std::string alone = UniquePath("alone");
  const std::string held = UniquePath("held");
  AuthThreadEvent desktop(held);  // another holder of one of the gates
  desktop.Pause(20001);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Its own process: CloseAll closes every gate of the process it runs in.
    AuthThreadEvent mine(alone);
    AuthThreadEvent shared(held);
    mine.Pause(20000);
    if (access(GateFile(alone).c_str(), F_OK) != 0) _exit(10);
    AuthThreadEvent::CloseAll();
    if (access(GateFile(alone).c_str(), F_OK) == 0) _exit(11);
    if (access(GateFile(held).c_str(), F_OK) != 0) _exit(12);
    mine.Resume();
    if (mine.IsOpen() || access(GateFile(alone).c_str(), F_OK) == 0) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_FALSE(desktop.IsOpen()) << "the other holder's gate is untouched";
}

}  // namespace
