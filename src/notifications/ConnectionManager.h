#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/CriticalSection.h"
#include "foundation/Thread.h"
#include "notifications/ConnectedClient.h"
#include "notifications/DesktopConnection.h"

namespace DatabaseLib {
class ServerDatabase;
}

namespace ServerLib {

// Keeps the connected desktop clients by connection identifier (weak references: the clients
// are owned elsewhere), finds the connection served by a given thread, and closes, on its own
// thread, the connections whose identifiers are queued for closing.
//
// Thread safety: every public member may be called from any thread. The manager lock guards the
// map and the close queue for one operation at a time and is never held while a connection is
// closed or while a reference to a client is dropped (the last one would close its connection),
// so a closing connection cannot block a lookup.
class ConnectionManager final : public UtilsLib::Thread {
 public:
  // The close loop waits at most this long on its event between looks at the stop flag.
  static constexpr uint32_t kCloseWaitMs = 1000;

  // The thread is not started (Start() runs the close loop). The database is held, not used.
  explicit ConnectionManager(std::shared_ptr<DatabaseLib::ServerDatabase> database);
  // Stops the close loop; drops the map without closing any connection.
  ~ConnectionManager() override;

  // Registers (or replaces) the client kept under `connectionId`.
  void AddClient(int64_t connectionId, const std::weak_ptr<ConnectedClient>& client);
  // Queues `connectionId` for closing and wakes the close loop.
  void QueueClose(int64_t connectionId);

  // The connection whose own thread has identifier `threadId`: the first, in ascending
  // connection-identifier order, among clients that are alive and have a connection; empty when
  // there is none.
  std::shared_ptr<DesktopConnection> FindConnectionByThreadId(uint32_t threadId) const;

  size_t ClientCount() const;
  bool HasClient(int64_t connectionId) const;

 protected:
  void ThreadProc() override;

 private:
  // Waits for the close event up to kCloseWaitMs (returning early on stop); true when signalled.
  bool WaitForCloseEvent();
  // Closes every queued connection and removes it from the map.
  void CloseQueued();

  std::shared_ptr<DatabaseLib::ServerDatabase> database_;

  mutable UtilsLib::CriticalSection lock_;  // guards clients_ and closeQueue_
  std::map<int64_t, std::weak_ptr<ConnectedClient>> clients_;
  std::vector<int64_t> closeQueue_;

  std::mutex eventLock_;  // the auto-reset close event
  std::condition_variable eventChanged_;
  bool eventSignalled_ = false;
};

}  // namespace ServerLib
