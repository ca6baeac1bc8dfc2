#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "cloud_client/OpStatus.h"
#include "foundation/Clock.h"
#include "foundation/CriticalSection.h"
#include "foundation/Thread.h"
#include "notifications/TaskPool.h"

namespace RequestLib {
class RequestSender;
}

namespace ServerLib {

class ConnectionManager;

// Carries operation-status changes from the threads that raise them to desktop clients without
// making those threads wait: Notify only appends to a pending list; the manager's own thread
// turns the list, every 150 ms, into NotifyTasks for a pool of worker threads, and each task
// sends its status to the notification connection of the desktop connection served by the
// raising thread. Until both a connection manager and a request sender are given (and alive),
// every task drops its notification.
//
// Thread safety: every public member may be called from any thread. Notify holds the pending
// lock only to append; the dispatch thread never holds the pending lock and the pool lock at once.
class NotificationManager final : public UtilsLib::Thread {
 public:
  static constexpr uint32_t kDispatchIntervalMs = 150;
  static constexpr size_t kWorkerCount = 10;

  // The process-wide manager, created (and its thread started) on the first call; creation is
  // safe when several threads call at once. Never destroyed: it lives until the process ends,
  // so threads that raise statuses while the process exits never reach a destroyed manager.
  static std::shared_ptr<NotificationManager> Instance();

  // A manager with its pool running and its dispatch thread not yet started (Start()).
  explicit NotificationManager(std::shared_ptr<UtilsLib::Clock> clock = UtilsLib::Clock::System(),
                               size_t workerCount = kWorkerCount);
  // Shutdown().
  ~NotificationManager() override;

  // Appends (threadKey, copy of status) to the pending notifications; returns at once. After
  // Shutdown the notification is dropped.
  void Notify(int64_t threadKey, const UtilsLib::OpStatus& status);

  // Where tasks look up connections and how they send; weak references, empty until given.
  void SetConnectionManager(const std::weak_ptr<ConnectionManager>& connectionManager);
  void SetRequestSender(const std::weak_ptr<RequestLib::RequestSender>& requestSender);

  // Stops the dispatch thread, then the pool: pending and queued notifications are dropped,
  // running tasks finish (a task waits at most its send time-out for a reply) and nothing is
  // sent afterwards. Idempotent; not to be called from a pool worker.
  void Shutdown();

  size_t PendingCount() const;

 protected:
  void ThreadProc() override;

 private:
  using Pending = std::vector<std::pair<int64_t, UtilsLib::OpStatus>>;

  // Takes the whole pending list and queues one task per entry, in arrival order.
  void DispatchPending();

  std::shared_ptr<UtilsLib::Clock> clock_;

  mutable UtilsLib::CriticalSection referencesLock_;  // guards the two references
  std::weak_ptr<ConnectionManager> connectionManager_;
  std::weak_ptr<RequestLib::RequestSender> requestSender_;

  mutable UtilsLib::CriticalSection pendingLock_;  // guards pending_
  Pending pending_;

  TaskPool pool_;
};

}  // namespace ServerLib
