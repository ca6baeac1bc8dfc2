// Label: threaded
#include "notifications/ConnectionOpStatusHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/Thread.h"
#include "notifications/OpStatusHandlerFactory.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using ServerLib::ConnectionOpStatusHandler;
using ServerLib::OpStatusHandlerFactory;
using UtilsLib::OpStatus;

// The message a new handler starts with, and the one that any operation kind without its own text
// falls back to, as the cases below show.
constexpr const char* kWait = "Processing, please wait...";

// Collects what a handler publishes.
struct Sink {
  // Records each published key and status under the lock, because handlers from the factory may
  // publish from several threads at once.
  ConnectionOpStatusHandler::NotifyFn Fn() {
    return [this](int64_t key, const OpStatus& status) {
      std::lock_guard<std::mutex> guard(lock);
      published.emplace_back(key, status);
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return published.size();
  }
  std::mutex lock;
  std::vector<std::pair<int64_t, OpStatus>> published;
};

// A registry file for the test, named by OX70SVC_REGISTRY_FILE; nullopt = no file at all.
class RegistryFixture {
 public:
  // The variable always names the file; with nullopt the file is just never written, so the
  // readers find it missing.
  explicit RegistryFixture(const std::optional<std::string>& values)
      : env_("OX70SVC_REGISTRY_FILE", dir_.File("missing.reg")) {
    if (values) {
      dir_.Write("missing.reg",
                 "Windows Registry Editor Version 5.00\r\n\r\n"
                 "[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70]\r\n" +
                     *values + "\r\n");
    }
  }

 private:
  TestSupport::TempDir dir_;
  TestSupport::ScopedEnv env_;
};

TEST(ConnectionOpStatusHandlerTest,
     ConstructionPublishesTheStartingStatusKeyedBySignExtendedThread) {
  RegistryFixture registry(std::nullopt);
  Sink sink;
  // The 32-bit thread identifier 0x80000001 is taken as signed before widening to the 64-bit key,
  // which gives -2147483647 instead of 2147483649.
  ConnectionOpStatusHandler handler(0x80000001u, sink.Fn());

  // Construction publishes three times: first with the message still empty, then with progress 0,
  // and last with the waiting message.
  ASSERT_EQ(sink.published.size(), 3u);
  for (const auto& entry : sink.published) EXPECT_EQ(entry.first, -2147483647);
  EXPECT_EQ(sink.published[0].second.message, "");
  EXPECT_EQ(sink.published[1].second.progress, 0);
  EXPECT_EQ(sink.published[2].second.message, kWait);
  EXPECT_EQ(handler.GetOperation(), 0);
  EXPECT_EQ(handler.GetSuppressMask(), 0);
}

TEST(ConnectionOpStatusHandlerTest, OperationKindsSetTheirMessageAndResetSubMessageAndProgress) {
  const std::string prepared = "Please wait while your upload to Oxlo Vault is prepared...";
  const std::string uploads = "Please wait while your data uploads to Oxlo Vault...";
  const std::string downloads = "Please wait while your data downloads from Oxlo Vault...";
  const std::string saved = "Please wait while your data from Oxlo Vault is saved...";
  // Kinds 1 and 5, 2 and 6, 3, 7 and 9, and 4 and 8 share a message; 0, 10, 14, 15 and -1 get the
  // waiting text.
  const struct {
    int32_t kind;
    std::string message;
  } cases[] = {{1, prepared},  {5, prepared},  {2, uploads}, {6, uploads}, {3, downloads},
               {7, downloads}, {9, downloads}, {4, saved},   {8, saved},   {0, kWait},
               {10, kWait},    {14, kWait},    {15, kWait},  {-1, kWait}};

  RegistryFixture registry(std::nullopt);
  Sink sink;
  ConnectionOpStatusHandler handler(7, sink.Fn());
  handler.SetTitle("title");
  handler.SetTotal(100);
  handler.SetStages({"a", "b"});
  handler.SetCurrentStage(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Set before each operation so the checks below show that SetOperation clears them.
    handler.SetSubMessage("left over");
    handler.SetProgress(40);
    const size_t before = sink.Count();
    handler.SetOperation(c.kind);
    // Three publications per operation: sub-message, message and progress, as the masked case
    // further down separates them.
    EXPECT_EQ(sink.Count() - before, 3u);
    EXPECT_EQ(handler.GetOperation(), c.kind);
    const OpStatus& status = handler.GetStatus();
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.subMessage, "");
    EXPECT_EQ(status.progress, 0);
    // What an operation does not own is left alone.
    EXPECT_EQ(status.title, "title");
    EXPECT_EQ(status.total, 100);
    EXPECT_EQ(status.stages, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(status.currentStage, 1);
  }
}

TEST(ConnectionOpStatusHandlerTest, ProgressIsLoweredToAPositiveTotalOnly) {
  // Progress above a positive total is clamped, so 150 with total 100 stores 100. A total of zero
  // or less leaves progress as given, and negative progress is not raised.
  const struct {
    int64_t total;
    int64_t progress;
    int64_t stored;
  } cases[] = {{100, 150, 100}, {100, 100, 100}, {100, 99, 99},
               {0, 150, 150},   {-5, 150, 150},  {100, -3, -3}};
  RegistryFixture registry(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " " << c.progress);
    Sink sink;
    ConnectionOpStatusHandler handler(1, sink.Fn());
    handler.SetTotal(c.total);
    handler.SetProgress(c.progress);
    EXPECT_EQ(handler.GetProgress(), c.stored);
    EXPECT_EQ(sink.published.back().second.progress, c.stored);
  }

  Sink sink;
  ConnectionOpStatusHandler handler(1, sink.Fn());
  // Clamping happens only when progress is set: lowering the total afterwards leaves progress 100
  // above a total of 50.
  handler.SetProgress(100);
  handler.SetTotal(50);
  EXPECT_EQ(handler.GetStatus().progress, 100);
  EXPECT_EQ(handler.GetTotal(), 50);
}

TEST(ConnectionOpStatusHandlerTest, SuppressedFieldsAreHeldBackWithoutPublishing) {
  using H = ConnectionOpStatusHandler;
  // Progress, total and progress mode share kSuppressProgress, and stages and current stage share
  // kSuppressStages.
  const struct {
    const char* name;
    int32_t bit;
    std::function<void(H&)> set;
    std::function<bool(const OpStatus&)> changed;
  } cases[] = {
      {"title", H::kSuppressTitle, [](H& h) { h.SetTitle("T"); },
       [](const OpStatus& s) { return s.title == "T"; }},
      {"message", H::kSuppressMessage, [](H& h) { h.SetMessage("M"); },
       [](const OpStatus& s) { return s.message == "M"; }},
      {"sub-message", H::kSuppressSubMessage, [](H& h) { h.SetSubMessage("S"); },
       [](const OpStatus& s) { return s.subMessage == "S"; }},
      {"progress", H::kSuppressProgress, [](H& h) { h.SetProgress(5); },
       [](const OpStatus& s) { return s.progress == 5; }},
      {"total", H::kSuppressProgress, [](H& h) { h.SetTotal(9); },
       [](const OpStatus& s) { return s.total == 9; }},
      {"progress mode", H::kSuppressProgress, [](H& h) { h.SetProgressMode(2); },
       [](const OpStatus& s) { return s.progressMode == 2; }},
      {"stages", H::kSuppressStages, [](H& h) { h.SetStages({"x"}); },
       [](const OpStatus& s) { return s.stages.size() == 1; }},
      {"current stage", H::kSuppressStages, [](H& h) { h.SetCurrentStage(4); },
       [](const OpStatus& s) { return s.currentStage == 4; }},
  };
  RegistryFixture registry(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    ConnectionOpStatusHandler handler(1, sink.Fn());
    handler.SetSuppressMask(c.bit);
    c.set(handler);
    // These three come from construction; the masked setter neither published nor changed the
    // visible status.
    EXPECT_EQ(sink.Count(), 3u);  // only the construction's
    EXPECT_FALSE(c.changed(handler.GetStatus()));

    // Every other bit lets the change through.
    handler.SetSuppressMask(0x1F & ~c.bit);
    c.set(handler);
    EXPECT_EQ(sink.Count(), 4u);
    EXPECT_TRUE(c.changed(handler.GetStatus()));
    EXPECT_TRUE(c.changed(sink.published.back().second));
  }
}

TEST(ConnectionOpStatusHandlerTest, GettersReadTheHeldValuesOnlyWhileMasked) {
  RegistryFixture registry(std::nullopt);
  Sink sink;
  ConnectionOpStatusHandler handler(1, sink.Fn());
  handler.SetProgress(2);
  handler.SetCurrentStage(1);
  // While masked, setters store held values that the getters return, but GetStatus still shows the
  // last published progress, 2.
  handler.SetSuppressMask(ConnectionOpStatusHandler::kSuppressProgress |
                          ConnectionOpStatusHandler::kSuppressStages);
  handler.SetProgress(5);
  handler.SetTotal(8);
  handler.SetCurrentStage(3);
  EXPECT_EQ(handler.GetProgress(), 5);
  EXPECT_EQ(handler.GetTotal(), 8);
  EXPECT_EQ(handler.GetCurrentStage(), 3);
  EXPECT_EQ(handler.GetStatus().progress, 2);

  // A masked operation still records its kind but publishes only what is not held back.
  const size_t before = sink.Count();
  // Operation 9 resets the held progress to 0 without publishing it, so only two notifications go
  // out.
  handler.SetOperation(9);
  EXPECT_EQ(sink.Count() - before, 2u);  // sub-message and message; progress is held
  EXPECT_EQ(handler.GetOperation(), 9);
  EXPECT_EQ(handler.GetProgress(), 0);

  // Clearing the mask drops the held values: getters fall back to the published status, which
  // never saw total 8 or stage 3.
  handler.SetSuppressMask(0);  // nothing carries over
  EXPECT_EQ(handler.GetProgress(), 2);
  EXPECT_EQ(handler.GetTotal(), 0);
  EXPECT_EQ(handler.GetCurrentStage(), 1);
}

TEST(ConnectionOpStatusHandlerTest, DisableNotificationSendStopsQueueingButNotLogging) {
  TestSupport::TempDir logDir;
  LoggingLib::Logger& logger = LoggingLib::Logger::Instance();
  // The log is checked after the loop to show that a disabled handler still writes its lines.
  logger.Open(logDir.File("log.txt"), 1, 2);

  const struct {
    const char* name;
    std::optional<std::string> values;
    // Any non-zero four-byte value disables sending, and the name matches without regard to case.
    // A value too long for a dword fails to read and counts as absent, so sending stays on.
    bool queued;
  } cases[] = {
      {"no registry file", std::nullopt, true},
      {"value absent", std::string("\"Other\"=dword:00000001"), true},
      {"value 0", std::string("\"DisableNotificationSend\"=dword:00000000"), true},
      {"value 1", std::string("\"DisableNotificationSend\"=dword:00000001"), false},
      {"any non-zero value", std::string("\"disablenotificationsend\"=dword:00010000"), false},
      {"too long for a number",
       std::string("\"DisableNotificationSend\"=hex(b):01,00,00,00,00,00,00,00"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryFixture registry(c.values);
    Sink sink;
    ConnectionOpStatusHandler handler(1, sink.Fn());
    handler.SetStages({"one", "two"});
    handler.SetMessage(std::string("marker ") + c.name);
    EXPECT_EQ(handler.NotificationsDisabled(), !c.queued);
    // Five when enabled: three from construction, one for the stages and one for the message.
    EXPECT_EQ(sink.Count(), c.queued ? 5u : 0u);
  }

  logger.Flush();
  const std::string log = TestSupport::ReadFile(logDir.File("log.txt"));
  // Notify logs the calling thread, the message and the stage position even when sending is
  // disabled. This line comes from the "value 1" case, which queued nothing.
  const std::string line = "ConnectionOpStatusHandler::Notify() called by thread " +
                           std::to_string(UtilsLib::CurrentThreadId()) +
                           ", marker value 1, stage 0 of 2\r\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST(OpStatusHandlerFactoryTest, KeepsOneHandlerPerThreadAndReusesIt) {
  RegistryFixture registry(std::nullopt);
  Sink sink;
  OpStatusHandlerFactory factory(sink.Fn());

  auto first = factory.GetOpStatusHandler();
  ASSERT_NE(first, nullptr);
  // The first call on a thread builds a handler, which publishes its three starting notifications;
  // a repeat call on that thread publishes nothing.
  EXPECT_EQ(sink.Count(), 3u);
  EXPECT_EQ(first->GetStatus().message, kWait);
  first->SetSuppressMask(0x08);

  auto again = factory.GetOpStatusHandler();
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->GetSuppressMask(), 0x08);  // the same handler, state kept
  EXPECT_EQ(sink.Count(), 3u);

  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<KumuloClientLib::IOpStatusHandler>> others(kThreads);
  std::vector<int64_t> ids(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> arrived{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      others[i] = factory.GetOpStatusHandler();
      // Cast to signed 32 bits and then widened, matching the key the handler publishes under.
      ids[i] = static_cast<int32_t>(UtilsLib::CurrentThreadId());
      EXPECT_EQ(factory.GetOpStatusHandler(), others[i]);
      // Stay alive until all have asked, so no thread identifier is reused among them.
      ++arrived;
      while (arrived.load() < kThreads) std::this_thread::yield();
    });
  }
  for (auto& thread : threads) thread.join();

  // One handler for the main thread plus one per worker, each new one with a clear mask and three
  // starting notifications.
  EXPECT_EQ(factory.HandlerCount(), 1u + kThreads);
  EXPECT_EQ(sink.Count(), 3u * (1 + kThreads));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_NE(others[i], first);
    EXPECT_EQ(others[i]->GetSuppressMask(), 0);
  }
  // Each thread's notifications carry its own identifier.
  std::lock_guard<std::mutex> guard(sink.lock);
  // Each published key is the main thread's identifier or one of the workers', so every handler
  // publishes under its own thread.
  for (const auto& entry : sink.published) {
    EXPECT_TRUE(entry.first == static_cast<int32_t>(UtilsLib::CurrentThreadId()) ||
                std::find(ids.begin(), ids.end(), entry.first) != ids.end());
  }
}

TEST(OpStatusHandlerFactoryTest, InstanceIsOneProcessWideFactory) {
  // Instance hands back the same factory object on every call.
  auto one = OpStatusHandlerFactory::Instance();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(OpStatusHandlerFactory::Instance(), one);
}

}  // namespace
