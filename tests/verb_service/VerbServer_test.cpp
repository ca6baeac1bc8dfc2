// Label: threaded
// The verb server's start settings and its stop, on a real store and registry file.

#include "verb_service/VerbServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/ServiceSettings.h"
#include "foundation/ServiceStop.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/StoreSchema.h"
#include "support/TempDir.h"

namespace {

class VerbServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestSupport::CreateStoreSchema(home_.File("Ox70Svc.sqlite3"));
    env_.push_back(std::make_unique<TestSupport::ScopedEnv>("OX70SVC_HOME", home_.path()));
    env_.push_back(std::make_unique<TestSupport::ScopedEnv>("OX70SVC_REGISTRY_FILE",
                                                            home_.File("registry.reg")));
    ResetSettings();
  }
  // A stopped server marks the process as stopping; the next test starts afresh.
  void TearDown() override { UtilsLib::ServiceStop::ClearForTests(); }

  static void ResetSettings() {
    UtilsLib::ServiceSettings settings;
    settings.servicePassPhrase = "12345,6";
    settings.serviceInitVector = "1234567890123456";
    settings.signInCredential = "0123456789abcdef0123456789abcdef";
    settings.defaultSignInScope = "built.scope";
    UtilsLib::ServiceSettings::Set(settings);
  }

  void WriteRegistry(const std::vector<std::string>& values) {
    std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70]\r\n";
    for (const std::string& v : values) text += v + "\r\n";
    home_.Write("registry.reg", text);
  }

  TestSupport::TempDir home_;
  std::vector<std::unique_ptr<TestSupport::ScopedEnv>> env_;
};

TEST_F(VerbServerTest, IntervalAndScopeComeFromTheRegistry) {
  struct Case {
    std::vector<std::string> values;
    uint32_t interval;
    std::string scope;
  };
  const std::vector<Case> cases = {
      {{}, 60000, "built.scope"},
      {{"\"ox70svc_verb_interval\"=dword:00000000", "\"ox70svc_oidscope\"=\"\""},
       60000,
       "built.scope"},
      {{"\"ox70svc_verb_interval\"=dword:00000096", "\"ox70svc_oidscope\"=\"custom.scope\""},
       150,
       "custom.scope"},
  };
  for (const Case& c : cases) {
    ResetSettings();
    WriteRegistry(c.values);
    VerbQueue::VerbServer server;
    server.Start();
    EXPECT_EQ(c.interval, server.GetVerbInterval());
    EXPECT_EQ(c.scope, UtilsLib::ServiceSettings::Get().defaultSignInScope);
    server.Stop();
  }
}

TEST_F(VerbServerTest, AStopDuringTheWaitReturnsWithinASlice) {
  WriteRegistry({});
  VerbQueue::VerbServer server;
  server.Start();
  // Let the first (empty) cycle end and the wait begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_FALSE(server.IsStarted());
}

TEST_F(VerbServerTest, TheStartPurgesVanishedDatasets) {
  const std::string db = home_.File("Ox70Svc.sqlite3");
  TestSupport::TempDir existing;
  TestSupport::InsertDataset(db, TestSupport::DatasetFixture(existing.path()));
  TestSupport::InsertDataset(db, TestSupport::DatasetFixture(home_.File("vanished")));
  WriteRegistry({});
  VerbQueue::VerbServer server;
  EXPECT_EQ(1, TestSupport::QueryInt(db, "SELECT COUNT(*) FROM Datasets"));
  EXPECT_EQ(existing.path(), TestSupport::QueryText(db, "SELECT Path FROM Datasets"));

  // The deleted row is named at the start (through ProblemReport, which logs it too; the log is
  // not looked at here, as this server's stop ends the process-wide log writer).
  testing::internal::CaptureStderr();
  server.Start();
  const std::string err = testing::internal::GetCapturedStderr();
  server.Stop();
  const std::string named = "the dataset folder \"" + home_.File("vanished") + "\" does not exist";
  EXPECT_NE(std::string::npos, err.find(named)) << err;
  EXPECT_EQ(std::string::npos, err.find(existing.path())) << err;
}

// A clock whose first wait throws, as a fault in the worker outside any dataset's step.
class FaultyClock : public UtilsLib::Clock {
 public:
  uint32_t TickCount() override { return UtilsLib::Clock::System()->TickCount(); }
  void SleepMs(uint32_t) override {
    if (sleeps_++ == 0) throw std::runtime_error("clock fault");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int Sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<int> sleeps_{0};
};

TEST_F(VerbServerTest, AnExceptionOutsideADatasetStepIsLoggedAndTheWorkerGoesOn) {
  WriteRegistry({"\"ox70svc_verb_interval\"=dword:00000064"});  // one slice per wait
  TestSupport::LogCapture log;
  auto clock = std::make_shared<FaultyClock>();
  VerbQueue::VerbServer server(clock);
  server.Start();
  // Further cycles and waits follow the failed one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (clock->Sleeps() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(clock->Sleeps(), 4);
  EXPECT_TRUE(server.IsStarted());
  server.Stop();
  EXPECT_TRUE(log.Contains("VerbServer::ThreadProc() wait failed: clock fault"));
  EXPECT_FALSE(log.Contains("Thread::Entry()"));
}

}  // namespace
