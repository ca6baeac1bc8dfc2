// Label: threaded
#include "notifications/NotificationManager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/Logger.h"
#include "notifications/ConnectionManager.h"
#include "notifications/DesktopPeer.h"
#include "notifications/NotifyTask.h"
#include "notifications/RequestSender.h"
#include "notifications/TaskPool.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"

namespace {

using ServerLib::ConnectedClient;
using ServerLib::ConnectionManager;
using ServerLib::DesktopConnection;
using ServerLib::NotificationManager;
using ServerLib::TaskBase;
using ServerLib::TaskPool;
using UtilsLib::OpStatus;

using NotificationTest::Gate;
using NotificationTest::WaitUntil;

// Records its start in a shared log, optionally waits on a gate, and counts its deletion.
class RecordingTask : public TaskBase {
 public:
  struct Shared {
    std::mutex lock;
    std::vector<int> started;
    std::atomic<int> deleted{0};
    size_t StartedCount() {
      std::lock_guard<std::mutex> guard(lock);
      return started.size();
    }
  };
  RecordingTask(int id, Shared& shared, Gate* gate = nullptr)
      : id_(id), shared_(shared), gate_(gate) {}
  ~RecordingTask() override { ++shared_.deleted; }
  void Run() override {
    {
      std::lock_guard<std::mutex> guard(shared_.lock);
      shared_.started.push_back(id_);
    }
    if (gate_ != nullptr) gate_->Wait();
  }

 private:
  int id_;
  Shared& shared_;
  Gate* gate_;
};

TEST(TaskPoolTest, TasksStartInTheOrderTheyWereQueued) {
  RecordingTask::Shared shared;
  Gate gate;
  TaskPool pool(1);
  pool.Queue(std::make_unique<RecordingTask>(0, shared, &gate));
  ASSERT_TRUE(WaitUntil([&] { return shared.StartedCount() == 1; }));
  for (int id = 1; id <= 3; ++id) pool.Queue(std::make_unique<RecordingTask>(id, shared));
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return shared.deleted.load() == 4; }));
  EXPECT_EQ(shared.started, (std::vector<int>{0, 1, 2, 3}));
}

TEST(TaskPoolTest, TenWorkersRunTenTasksAtOnce) {
  RecordingTask::Shared shared;
  Gate gate;
  TaskPool pool(NotificationManager::kWorkerCount);
  for (int id = 0; id < 11; ++id) pool.Queue(std::make_unique<RecordingTask>(id, shared, &gate));
  ASSERT_TRUE(WaitUntil([&] { return shared.StartedCount() == 10; }));
  EXPECT_EQ(pool.QueuedCount(), 1u);  // the eleventh waits for a free worker
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return shared.deleted.load() == 11; }));
}

TEST(TaskPoolTest, StopFinishesRunningTasksAndDropsQueuedOnes) {
  RecordingTask::Shared shared;
  Gate gate;
  auto pool = std::make_unique<TaskPool>(1);
  pool->Queue(std::make_unique<RecordingTask>(0, shared, &gate));
  ASSERT_TRUE(WaitUntil([&] { return shared.StartedCount() == 1; }));
  pool->Queue(std::make_unique<RecordingTask>(1, shared));
  pool->Queue(std::make_unique<RecordingTask>(2, shared));

  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.Open();
  });
  pool->Stop();  // waits for task 0, runs neither 1 nor 2
  opener.join();
  EXPECT_EQ(shared.started, (std::vector<int>{0}));
  EXPECT_EQ(shared.deleted.load(), 3);

  pool->Queue(std::make_unique<RecordingTask>(3, shared));  // after stop: deleted unrun
  EXPECT_EQ(shared.deleted.load(), 4);
  pool.reset();
  EXPECT_EQ(shared.started.size(), 1u);
}

// A task that throws costs only itself: it is logged and deleted, and its worker runs the next.
TEST(TaskPoolTest, ATaskThatThrowsIsLoggedAndTheWorkerGoesOn) {
  struct Throwing : TaskBase {
    explicit Throwing(RecordingTask::Shared& shared) : shared_(shared) {}
    ~Throwing() override { ++shared_.deleted; }
    void Run() override { throw std::runtime_error("task broke"); }
    RecordingTask::Shared& shared_;
  };
  struct ThrowingInt : Throwing {
    using Throwing::Throwing;
    void Run() override { throw 7; }
  };
  TestSupport::LogCapture log;
  RecordingTask::Shared shared;
  TaskPool pool(1);
  pool.Queue(std::make_unique<Throwing>(shared));
  pool.Queue(std::make_unique<ThrowingInt>(shared));
  pool.Queue(std::make_unique<RecordingTask>(1, shared));
  ASSERT_TRUE(WaitUntil([&] { return shared.deleted.load() == 3; }));
  EXPECT_EQ(shared.started, (std::vector<int>{1}));
  EXPECT_TRUE(log.Contains("TaskPool: a task failed: task broke"));
  EXPECT_TRUE(log.Contains("TaskPool: a task failed with an unknown exception"));
}

// A worker that cannot be started makes the pool throw; the workers already started are ended
// and joined (a joinable thread left behind would end the process).
TEST(TaskPoolTest, AWorkerThatCannotBeStartedMakesThePoolThrow) {
  TestSupport::LogCapture log;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  TaskPool::ThreadStarter starter = [&](std::function<void()> body) {
    if (started.load() == 3) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "no more threads");
    }
    ++started;
    return std::thread([&ended, body = std::move(body)] {
      body();
      ++ended;
    });
  };
  EXPECT_THROW(TaskPool pool(NotificationManager::kWorkerCount, starter), std::system_error);
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(ended.load(), 3);
  EXPECT_TRUE(log.Contains("TaskPool: cannot start worker 4 of 10: no more threads"));
}

// A manager stepped by a virtual clock, with one worker so tasks run one after another.
class NotificationManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The connection that serves the desktop client: its thread raises the statuses.
    main_ = std::make_shared<DesktopConnection>(-1, 30);
    main_->Start();
    notification_ = std::make_shared<DesktopConnection>(peer_.ServiceEnd(), 31);
    client_ = std::make_shared<ConnectedClient>();
    client_->connection = main_;
    connections_ = std::make_shared<ConnectionManager>(nullptr);
    connections_->AddClient(30, client_);
    sender_ = std::make_shared<RequestLib::RequestSender>();
    manager_ = std::make_unique<NotificationManager>(clock_, 1);
    manager_->Start();
    ASSERT_TRUE(clock_->WaitForSleepers());
  }
  void TearDown() override {
    clock_->Release();
    manager_->Shutdown();
    main_->Close();
    notification_->Close();
  }
  int64_t MainKey() const { return static_cast<int32_t>(main_->GetThreadId()); }
  // Another desktop client, registered under 40, whose notification connection ends at `peer`.
  struct SecondClient {
    SecondClient(ConnectionManager& connections, NotificationTest::DesktopPeer& peer)
        : main(std::make_shared<DesktopConnection>(-1, 40)),
          notification(std::make_shared<DesktopConnection>(peer.ServiceEnd(), 41)),
          client(std::make_shared<ConnectedClient>()) {
      main->Start();
      main->SetNotificationConnection(notification);
      client->connection = main;
      connections.AddClient(40, client);
    }
    ~SecondClient() {
      main->Close();
      notification->Close();
    }
    int64_t Key() const { return static_cast<int32_t>(main->GetThreadId()); }
    std::shared_ptr<DesktopConnection> main;
    std::shared_ptr<DesktopConnection> notification;
    std::shared_ptr<ConnectedClient> client;
  };
  static OpStatus Titled(const std::string& title) {
    OpStatus status;
    status.title = title;
    return status;
  }
  // Runs one 150 ms dispatch pass.
  void Pass() { ASSERT_TRUE(clock_->RunFor(NotificationManager::kDispatchIntervalMs)); }
  // Reads one request off the notification connection and replies to it; its title.
  std::string ReceiveTitle() {
    NotificationTest::ReceivedRequest request;
    if (!peer_.ReadRequest(&request)) return "<nothing>";
    sender_->CompleteRequest(request.id, RequestLib::Reply{});
    return request.title;
  }

  std::shared_ptr<TestSupport::ManualClock> clock_ = std::make_shared<TestSupport::ManualClock>();
  NotificationTest::DesktopPeer peer_;
  std::shared_ptr<DesktopConnection> main_;
  std::shared_ptr<DesktopConnection> notification_;
  std::shared_ptr<ConnectedClient> client_;
  std::shared_ptr<ConnectionManager> connections_;
  std::shared_ptr<RequestLib::RequestSender> sender_;
  std::unique_ptr<NotificationManager> manager_;
};

TEST_F(NotificationManagerTest, PendingNotificationsWaitForTheNextPassAndAreAllTaken) {
  manager_->Notify(MainKey(), Titled("a"));
  manager_->Notify(MainKey(), Titled("b"));
  EXPECT_EQ(manager_->PendingCount(), 2u);
  ASSERT_TRUE(clock_->RunFor(NotificationManager::kDispatchIntervalMs - 1));
  EXPECT_EQ(manager_->PendingCount(), 2u);  // still sleeping
  ASSERT_TRUE(clock_->RunFor(1));
  EXPECT_EQ(manager_->PendingCount(), 0u);

  // Without a connection manager and a sender the tasks drop them; nothing grows or is sent.
  for (int i = 0; i < 5; ++i) {
    manager_->Notify(MainKey(), Titled("x"));
    Pass();
    EXPECT_EQ(manager_->PendingCount(), 0u);
  }
  main_->SetNotificationConnection(notification_);
  manager_->Notify(MainKey(), Titled("y"));
  Pass();
  clock_->Release();
  manager_->Shutdown();  // every task has run or been dropped
  EXPECT_EQ(sender_->GetLastRequestId(), 0);
  EXPECT_TRUE(peer_.NothingReceived());
}

TEST_F(NotificationManagerTest, SendsToTheNotificationConnectionOfTheRaisingThreadsConnection) {
  TestSupport::LogCapture log;  // the process-wide logger, opened once for every test here
  manager_->SetConnectionManager(connections_);
  manager_->SetRequestSender(sender_);

  // No notification connection yet: logged and dropped.
  const std::string missing = "NotifyTask::Run thread " + std::to_string(MainKey()) +
                              " doesn't have a notification connection\r\n";
  manager_->Notify(MainKey(), Titled("early"));
  Pass();
  ASSERT_TRUE(WaitUntil([&] { return log.Contains(missing); }));
  main_->SetNotificationConnection(notification_);
  // A thread that serves no connection, then the serving thread: only the latter is sent.
  manager_->Notify(MainKey() + 1, Titled("orphan"));
  manager_->Notify(MainKey(), Titled("first"));
  manager_->Notify(MainKey(), Titled("second"));
  Pass();

  EXPECT_EQ(ReceiveTitle(), "first");
  EXPECT_EQ(ReceiveTitle(), "second");  // one worker: in the order raised
  ASSERT_TRUE(WaitUntil([&] { return sender_->PendingCount() == 0; }));
  EXPECT_EQ(sender_->GetLastRequestId(), 2);

  const std::string text = log.Text();
  EXPECT_EQ(text.find(missing, text.find(missing) + 1), std::string::npos) << "logged twice";
  EXPECT_NE(text.find("NotifyTask::Run() Sending notification to 31\r\n"), std::string::npos);
  EXPECT_EQ(text.find("orphan"), text.rfind("orphan"));  // never sent, so never logged by SvcCall
}

// A desktop client that stops reading costs each of its notifications no more than the request's
// time-out: the one worker then goes on, and another client still gets its notification.
TEST_F(NotificationManagerTest, AClientThatStopsReadingDelaysOthersOnlyUntilTheTimeOut) {
  manager_->SetConnectionManager(connections_);
  manager_->SetRequestSender(sender_);
  main_->SetNotificationConnection(notification_);
  peer_.FillServiceEnd();  // client A stopped reading

  NotificationTest::DesktopPeer peerB;
  SecondClient clientB(*connections_, peerB);

  manager_->Notify(MainKey(), Titled("to A"));
  manager_->Notify(clientB.Key(), Titled("to B"));
  const auto start = std::chrono::steady_clock::now();
  Pass();
  const bool arrived = peerB.WaitReadable(10000);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!arrived) {
    ADD_FAILURE() << "client B never got its notification";
    // Let A's send go on so that the worker can be stopped.
    ASSERT_TRUE(WaitUntil([&] { return peer_.DrainPeer() == 0 && sender_->PendingCount() <= 1; }));
  } else {
    NotificationTest::ReceivedRequest request;
    ASSERT_TRUE(peerB.ReadRequest(&request));
    EXPECT_EQ(request.title, "to B");
    sender_->CompleteRequest(request.id, RequestLib::Reply{});
    // A's task ended near its 3000 ms time-out, sending included.
    EXPECT_GE(took, std::chrono::milliseconds(ServerLib::NotifyTask::kSendTimeoutMs - 100));
    EXPECT_LT(took, std::chrono::milliseconds(ServerLib::NotifyTask::kSendTimeoutMs + 2000));
  }
}

// A desktop client that stops reading in the middle of a request is cut off: it gets the start of
// that request and then the end of the stream, never the bytes of a later request (which it would
// read as the rest of the first), and another client still gets its notifications.
TEST_F(NotificationManagerTest, AClientThatStopsReadingMidRequestIsCutOffAndOthersGoOn) {
  manager_->SetConnectionManager(connections_);
  manager_->SetRequestSender(sender_);
  main_->SetNotificationConnection(notification_);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(peer_.ServiceEnd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);

  NotificationTest::DesktopPeer peerB;
  SecondClient clientB(*connections_, peerB);
  const int64_t keyB = clientB.Key();
  auto receiveB = [&] {
    NotificationTest::ReceivedRequest request;
    if (!peerB.WaitReadable(10000) || !peerB.ReadRequest(&request)) return std::string("<nothing>");
    sender_->CompleteRequest(request.id, RequestLib::Reply{});
    return request.title;
  };

  // One worker: A's requests and B's run in the order raised.
  manager_->Notify(MainKey(), Titled(std::string(200000, 'a')));  // A reads none of it
  manager_->Notify(keyB, Titled("to B"));
  Pass();
  EXPECT_EQ(receiveB(), "to B");
  manager_->Notify(MainKey(), Titled("after"));
  manager_->Notify(keyB, Titled("to B again"));
  Pass();
  EXPECT_EQ(receiveB(), "to B again");

  bool ended = false;
  const std::vector<uint8_t> received = peer_.ReadUntilEndOrQuiet(300, &ended);
  EXPECT_TRUE(ended) << "A's connection was left open";
  ASSERT_GE(received.size(), 14u) << "the request never started";
  EXPECT_LT(received.size(), NotificationTest::ReadU32(&received[2]))
      << "A got more than the start of its first request";
  EXPECT_EQ(std::string(received.begin() + 14, received.end()).find("after"), std::string::npos);
}

TEST_F(NotificationManagerTest, DeadReferencesDropNotificationsAndShutdownSendsNothingMore) {
  main_->SetNotificationConnection(notification_);
  {
    auto goneSender = std::make_shared<RequestLib::RequestSender>();
    manager_->SetConnectionManager(connections_);
    manager_->SetRequestSender(goneSender);
  }
  manager_->Notify(MainKey(), Titled("dropped"));
  Pass();

  manager_->SetRequestSender(sender_);
  manager_->Notify(MainKey(), Titled("late"));
  // Stop while the dispatch thread sleeps: it must leave without another pass.
  std::thread stopper([&] { manager_->Shutdown(); });
  ASSERT_TRUE(WaitUntil([&] { return manager_->IsStopRequested(); }));
  clock_->Release();
  stopper.join();
  manager_->Notify(MainKey(), Titled("after"));
  EXPECT_EQ(manager_->PendingCount(), 0u);
  EXPECT_EQ(sender_->GetLastRequestId(), 0);
  EXPECT_TRUE(peer_.NothingReceived());
}

}  // namespace
