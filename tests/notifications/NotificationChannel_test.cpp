// Label: threaded
// The whole channel as the service wires it: a status change raised on a thread goes through
// that thread's handler, the process-wide notification manager and a pool worker to the
// notification connection of the desktop connection served by that thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_client/OpStatusScope.h"
#include "notifications/ConnectionManager.h"
#include "notifications/DesktopPeer.h"
#include "notifications/NotificationManager.h"
#include "notifications/OpStatusHandlerFactory.h"
#include "notifications/RequestSender.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using ServerLib::ConnectedClient;
using ServerLib::ConnectionManager;
using ServerLib::DesktopConnection;
using ServerLib::NotificationManager;
using ServerLib::OpStatusHandlerFactory;

using NotificationTest::Gate;
using NotificationTest::ReceivedRequest;

// The desktop client's notification connection: the test reads and answers its requests.
class NotificationPeer {
 public:
  explicit NotificationPeer(int64_t id)
      : connection(std::make_shared<DesktopConnection>(peer.ServiceEnd(), id)) {}
  ~NotificationPeer() { connection->Close(); }
  ReceivedRequest Next(RequestLib::RequestSender& sender) {
    ReceivedRequest request;
    if (peer.ReadRequest(&request)) sender.CompleteRequest(request.id, RequestLib::Reply{});
    return request;
  }

  NotificationTest::DesktopPeer peer;
  std::shared_ptr<DesktopConnection> connection;
};

void WaitForStop(DesktopConnection& self) {
  while (!self.IsStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

const char* const kRegistryHead =
    "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70]\r\n";

TEST(NotificationChannelTest, StatusReachesTheNotificationConnectionOfTheRaisingThread) {
  TestSupport::TempDir dir;
  const std::string registry = dir.Write("registry.reg", kRegistryHead);
  TestSupport::ScopedEnv env("OX70SVC_REGISTRY_FILE", registry);

  auto connections = std::make_shared<ConnectionManager>(nullptr);
  auto sender = std::make_shared<RequestLib::RequestSender>();
  auto factory = OpStatusHandlerFactory::Instance();

  // Client A: its main connection's thread runs a cloud operation of kind 9, then a marker.
  NotificationPeer peerA(101);
  Gate markerGate;
  std::atomic<bool> reused{false};
  auto mainA = std::make_shared<DesktopConnection>(-1, 100, [&](DesktopConnection& self) {
    auto handler = factory->GetOpStatusHandler();
    reused = factory->GetOpStatusHandler() == handler;
    { KumuloClientLib::OpStatusScope scope(9, handler); }
    handler->SetTitle("A done");
    markerGate.Wait();
    handler->SetTitle("A marker");
    WaitForStop(self);
  });
  mainA->SetNotificationConnection(peerA.connection);
  auto clientA = std::make_shared<ConnectedClient>();
  clientA->connection = mainA;
  connections->AddClient(100, clientA);

  // The manager is made by the first status change; it is given its references up front here.
  auto manager = NotificationManager::Instance();
  manager->SetConnectionManager(connections);
  manager->SetRequestSender(sender);
  mainA->Start();

  // Three from the new handler, four from the operation (the scope's SetProgress(0) included),
  // one title; up to ten workers send them, so they may arrive in any order.
  std::vector<ReceivedRequest> got;
  for (int i = 0; i < 8; ++i) got.push_back(peerA.Next(*sender));
  int downloads = 0, done = 0;
  for (const ReceivedRequest& r : got) {
    EXPECT_EQ(r.type, 83);
    if (r.message == "Please wait while your data downloads from Oxlo Vault...") ++downloads;
    if (r.title == "A done") {
      ++done;
      EXPECT_EQ(r.message, "Please wait while your data downloads from Oxlo Vault...");
      EXPECT_EQ(r.subMessage, "");
      EXPECT_EQ(r.progress, 0);
    }
  }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(downloads, 3);  // the kind's message, the scope's progress 0, the title
  EXPECT_TRUE(reused.load());

  // Client B's thread has notifications switched off when its handler is made.
  dir.Write("registry.reg",
            std::string(kRegistryHead) + "\"DisableNotificationSend\"=dword:00000001\r\n");
  NotificationPeer peerB(201);
  std::atomic<bool> raisedB{false};
  auto mainB = std::make_shared<DesktopConnection>(-1, 200, [&](DesktopConnection& self) {
    factory->GetOpStatusHandler()->SetTitle("B hidden");
    raisedB = true;
    WaitForStop(self);
  });
  mainB->SetNotificationConnection(peerB.connection);
  auto clientB = std::make_shared<ConnectedClient>();
  clientB->connection = mainB;
  connections->AddClient(200, clientB);
  mainB->Start();
  while (!raisedB) std::this_thread::yield();
  dir.Write("registry.reg", kRegistryHead);

  // A thread that serves no connection.
  std::thread orphan([&] { factory->GetOpStatusHandler()->SetTitle("orphan"); });
  orphan.join();

  // Raised after everything above: the next thing A's client sees is the marker, and B's
  // client has seen nothing at all.
  markerGate.Open();
  const ReceivedRequest marker = peerA.Next(*sender);
  EXPECT_EQ(marker.title, "A marker");
  EXPECT_TRUE(peerB.peer.NothingReceived());
  EXPECT_EQ(factory->HandlerCount(), 3u);

  mainA->Close();
  mainB->Close();
  manager->Shutdown();
  EXPECT_EQ(sender->PendingCount(), 0u);
}

}  // namespace
