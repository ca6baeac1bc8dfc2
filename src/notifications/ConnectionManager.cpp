#include "notifications/ConnectionManager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/ScopedLock.h"

namespace ServerLib {
namespace {

// Slice of the close-event wait after which the stop flag is looked at again.
constexpr uint32_t kStopPollMs = 50;

}  // namespace

ConnectionManager::ConnectionManager(std::shared_ptr<DatabaseLib::ServerDatabase> database)
    : database_(std::move(database)) {}

ConnectionManager::~ConnectionManager() { Stop(); }

void ConnectionManager::AddClient(int64_t connectionId,
                                  const std::weak_ptr<ConnectedClient>& client) {
  UtilsLib::ScopedLock guard(lock_);
  clients_[connectionId] = client;
}

void ConnectionManager::QueueClose(int64_t connectionId) {
  {
    UtilsLib::ScopedLock guard(lock_);
    closeQueue_.push_back(connectionId);
  }
  {
    std::lock_guard<std::mutex> guard(eventLock_);
    eventSignalled_ = true;
  }
  eventChanged_.notify_one();
}

std::shared_ptr<DesktopConnection> ConnectionManager::FindConnectionByThreadId(
    uint32_t threadId) const {
  // The references taken here may turn out to be the last ones (their owner dropped them
  // meanwhile). Dropping the last reference to a client destroys its connection, which waits for
  // the connection's thread; that must never happen under the manager lock, which that thread may
  // be waiting for. So they are kept until the lock is left.
  std::vector<std::shared_ptr<ConnectedClient>> alive;
  std::shared_ptr<DesktopConnection> found;
  {
    UtilsLib::ScopedLock guard(lock_);
    alive.reserve(clients_.size());
    for (const auto& entry : clients_) {
      alive.push_back(entry.second.lock());
      const std::shared_ptr<ConnectedClient>& client = alive.back();
      if (!client || !client->connection) continue;
      if (client->connection->GetThreadId() == threadId) {
        found = client->connection;
        break;
      }
    }
  }
  return found;  // `alive` goes here, after the lock
}

size_t ConnectionManager::ClientCount() const {
  UtilsLib::ScopedLock guard(lock_);
  return clients_.size();
}

bool ConnectionManager::HasClient(int64_t connectionId) const {
  UtilsLib::ScopedLock guard(lock_);
  return clients_.count(connectionId) != 0;
}

void ConnectionManager::ThreadProc() {
  while (!IsStopRequested()) {
    if (WaitForCloseEvent()) CloseQueued();
  }
}

bool ConnectionManager::WaitForCloseEvent() {
  std::unique_lock<std::mutex> guard(eventLock_);
  uint32_t waited = 0;
  while (!eventSignalled_ && waited < kCloseWaitMs && !IsStopRequested()) {
    const uint32_t slice = std::min(kStopPollMs, kCloseWaitMs - waited);
    eventChanged_.wait_for(guard, std::chrono::milliseconds(slice));
    waited += slice;
  }
  const bool signalled = eventSignalled_;
  eventSignalled_ = false;  // auto-reset
  return signalled;
}

void ConnectionManager::CloseQueued() {
  std::vector<int64_t> taken;
  {
    UtilsLib::ScopedLock guard(lock_);
    taken.swap(closeQueue_);
  }
  for (int64_t connectionId : taken) {
    std::shared_ptr<ConnectedClient> client;
    {
      UtilsLib::ScopedLock guard(lock_);
      auto found = clients_.find(connectionId);
      if (found != clients_.end()) client = found->second.lock();
    }
    if (client && client->connection) client->connection->Close();
    {
      UtilsLib::ScopedLock guard(lock_);
      clients_.erase(connectionId);
    }
    // `client` (perhaps the last reference) goes here, without the lock.
  }
}

}  // namespace ServerLib
