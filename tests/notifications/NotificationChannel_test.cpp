// Label: threaded
// The whole channel as the service wires it: a status change raised on a thread goes through
// that thread's handler, the process-wide notification manager and a pool worker to the
// notification connection of the desktop connection served by that thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_client/OpStatusScope.h"
#include "notifications/ConnectionManager.h"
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

uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// A status as decoded from a type-83 request.
struct Received {
  uint16_t type = 0;
  int64_t id = 0;
  std::string title, message, subMessage;
  int64_t progress = -1;
};

// The desktop client's notification socket: decodes requests and answers each one.
class NotificationPeer {
 public:
  explicit NotificationPeer(int64_t id) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    connection = std::make_shared<DesktopConnection>(fds[0], id);
  }
  ~NotificationPeer() {
    connection->Close();
    ::close(peer_);
  }
  Received Next(RequestLib::RequestSender& sender) {
    Received r;
    uint8_t header[14];
    if (!ReadExactly(header, sizeof(header))) return r;
    std::vector<uint8_t> body(U32(header + 2) - sizeof(header));
    if (!ReadExactly(body.data(), body.size())) return r;
    r.type = static_cast<uint16_t>(header[0] | header[1] << 8);
    r.id = static_cast<int64_t>(static_cast<uint64_t>(U32(header + 10)) << 32 | U32(header + 6));
    size_t at = 0;
    auto text = [&] {
      const uint32_t length = U32(&body[at + 4]);
      at += 8;
      std::string value;
      if (length > 0) {
        value.assign(reinterpret_cast<const char*>(&body[at + 4]), length);
        at += 4 + length;
      }
      return value;
    };
    r.title = text();
    r.message = text();
    r.subMessage = text();
    r.progress = static_cast<int64_t>(U32(&body[at + 4]) | static_cast<uint64_t>(U32(&body[at + 8])) << 32);
    sender.CompleteRequest(r.id, RequestLib::Reply{});
    return r;
  }
  bool NothingReceived() {
    uint8_t byte;
    return ::recv(peer_, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  std::shared_ptr<DesktopConnection> connection;

 private:
  bool ReadExactly(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::recv(peer_, out + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
  int peer_ = -1;
};

class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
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
  std::vector<Received> got;
  for (int i = 0; i < 8; ++i) got.push_back(peerA.Next(*sender));
  int downloads = 0, done = 0;
  for (const Received& r : got) {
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
  dir.Write("registry.reg", std::string(kRegistryHead) + "\"DisableNotificationSend\"=dword:00000001\r\n");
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
  const Received marker = peerA.Next(*sender);
  EXPECT_EQ(marker.title, "A marker");
  EXPECT_TRUE(peerB.NothingReceived());
  EXPECT_EQ(factory->HandlerCount(), 3u);

  mainA->Close();
  mainB->Close();
  manager->Shutdown();
  EXPECT_EQ(sender->PendingCount(), 0u);
}

}  // namespace
