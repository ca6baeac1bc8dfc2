// Label: threaded
#include "notifications/ConnectionManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "notifications/DesktopPeer.h"

namespace {

using ServerLib::ConnectedClient;
using ServerLib::ConnectionManager;
using ServerLib::DesktopConnection;

// A desktop client over a socket pair; the test holds the peer end.
struct FakeClient {
  explicit FakeClient(int64_t id) : record(std::make_shared<ConnectedClient>()) {
    record->connection = std::make_shared<DesktopConnection>(peer.ServiceEnd(), id);
  }
  NotificationTest::DesktopPeer peer;
  std::shared_ptr<ConnectedClient> record;
};

using NotificationTest::WaitUntil;

TEST(ConnectionManagerTest, FindsTheConnectionServedByAThread) {
  ConnectionManager manager(nullptr);
  EXPECT_EQ(manager.FindConnectionByThreadId(0), nullptr);
  EXPECT_EQ(manager.FindConnectionByThreadId(1234), nullptr);

  FakeClient served(20);
  served.record->connection->Start();
  const uint32_t servingThread = served.record->connection->GetThreadId();
  // Not started, so their threads both read 0: the lower connection identifier wins.
  FakeClient high(9);
  FakeClient low(4);
  auto gone = std::make_shared<ConnectedClient>();
  gone->connection = std::make_shared<DesktopConnection>(-1, 1);
  auto empty = std::make_shared<ConnectedClient>();

  manager.AddClient(1, gone);
  manager.AddClient(2, empty);
  manager.AddClient(9, high.record);
  manager.AddClient(4, low.record);
  manager.AddClient(20, served.record);
  gone.reset();  // its record expires; the map keeps only a weak reference

  EXPECT_EQ(manager.FindConnectionByThreadId(servingThread), served.record->connection);
  EXPECT_EQ(manager.FindConnectionByThreadId(0), low.record->connection);
  EXPECT_EQ(manager.FindConnectionByThreadId(servingThread + 1), nullptr);
  EXPECT_EQ(manager.ClientCount(), 5u);

  served.record->connection->Close();
  // A stopped connection no longer has a serving thread.
  EXPECT_EQ(manager.FindConnectionByThreadId(servingThread), nullptr);
}

TEST(ConnectionManagerTest, CloseQueueClosesQueuedConnectionsAndRemovesThem) {
  ConnectionManager manager(nullptr);
  FakeClient first(1);
  FakeClient kept(2);
  first.record->connection->Start();
  auto expired = std::make_shared<ConnectedClient>();
  manager.AddClient(1, first.record);
  manager.AddClient(2, kept.record);
  manager.AddClient(3, expired);
  expired.reset();

  manager.QueueClose(1);  // queued before the loop runs: handled once it does
  manager.Start();
  manager.QueueClose(3);
  manager.QueueClose(1);   // twice: the second finds nothing
  manager.QueueClose(42);  // never registered

  ASSERT_TRUE(WaitUntil([&] { return !manager.HasClient(1) && !manager.HasClient(3); }));
  EXPECT_FALSE(first.record->connection->IsOpen());
  EXPECT_FALSE(first.record->connection->IsStarted());
  EXPECT_TRUE(first.peer.SeesEnd());
  EXPECT_TRUE(manager.HasClient(2));
  EXPECT_TRUE(kept.record->connection->IsOpen());
  EXPECT_FALSE(kept.peer.SeesEnd());
  EXPECT_EQ(manager.ClientCount(), 1u);
  manager.Stop();
}

TEST(ConnectionManagerTest, StopsPromptlyAndLeavesConnectionsOpenWhenDropped) {
  FakeClient client(7);
  {
    ConnectionManager manager(nullptr);
    manager.AddClient(7, client.record);
    manager.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the loop start waiting
    const auto before = std::chrono::steady_clock::now();
    manager.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(800));
  }
  EXPECT_TRUE(client.record->connection->IsOpen());
  EXPECT_FALSE(client.peer.SeesEnd());
}

// True when the manager's lock can be taken from another thread within `limit`. The helper
// thread is left to finish on its own (counted in `outstanding`) when it cannot.
bool LockFreeWithin(ConnectionManager& manager, std::chrono::milliseconds limit,
                    std::atomic<int>& outstanding) {
  auto taken = std::make_shared<std::promise<void>>();
  std::future<void> done = taken->get_future();
  ++outstanding;
  std::thread([&manager, taken, &outstanding] {
    manager.ClientCount();
    taken->set_value();
    --outstanding;
  }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

// A lookup may hold the last reference to a client whose owner has just dropped it. Dropping it
// destroys the connection, which waits for the connection's thread; when that thread needs the
// manager (here: it asks for the client count as it ends), the lookup must have left the manager
// lock first, or both wait for each other.
TEST(ConnectionManagerTest, ALookupThatDropsTheLastReferenceDoesSoOutsideTheLock) {
  ConnectionManager manager(nullptr);
  std::atomic<int> outstanding{0};
  std::atomic<int> blocked{0};
  std::atomic<int> droppedByLookup{0};
  std::atomic<bool> stop{false};
  // Other clients make each lookup walk a while, so that it often holds the reference it took.
  std::vector<std::shared_ptr<ConnectedClient>> others;
  for (int64_t id = 2; id < 100; ++id) {
    others.push_back(std::make_shared<ConnectedClient>());
    others.back()->connection = std::make_shared<DesktopConnection>(-1, id);
    manager.AddClient(id, others.back());
  }
  std::atomic<std::thread::id> lookupThread{};
  std::thread lookups([&] {
    lookupThread = std::this_thread::get_id();
    while (!stop) manager.FindConnectionByThreadId(12345);
  });
  while (lookupThread.load() == std::thread::id()) std::this_thread::yield();

  DesktopConnection::ServeFn serve = [&](DesktopConnection& connection) {
    while (!connection.IsStopRequested())
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!LockFreeWithin(manager, std::chrono::seconds(2), outstanding)) ++blocked;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0;
       droppedByLookup < 2 && blocked == 0 && std::chrono::steady_clock::now() < deadline;
       ++round) {
    std::shared_ptr<ConnectedClient> record(new ConnectedClient, [&](ConnectedClient* client) {
      if (std::this_thread::get_id() == lookupThread.load()) ++droppedByLookup;
      delete client;  // destroys the connection: stops and waits for its thread
    });
    record->connection = std::make_shared<DesktopConnection>(-1, round, serve);
    record->connection->Start();
    manager.AddClient(1, record);
    // The owner lets go once a lookup holds a reference too, which is then often the last one.
    while (record.use_count() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    record.reset();
  }
  stop = true;
  lookups.join();
  ASSERT_TRUE(WaitUntil([&] { return outstanding.load() == 0; }));
  EXPECT_EQ(blocked.load(), 0) << "a connection's thread found the manager locked while it ended";
  EXPECT_GT(droppedByLookup.load(), 0) << "no lookup ever held the last reference (try again)";
}

}  // namespace
