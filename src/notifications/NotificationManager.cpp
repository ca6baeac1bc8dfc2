/*
 * Implements the manager's hand-off of statuses from raising threads to the worker pool. Notify
 * appends to pending_ under pendingLock_. The dispatch loop swaps the whole list out every
 * kDispatchIntervalMs and queues one NotifyTask per entry, each carrying strong references taken
 * once per batch. Shutdown stops the dispatch thread, then the pool, and then clears whatever is
 * still pending.
 */
#include "notifications/NotificationManager.h"

#include <utility>

#include "foundation/Logger.h"
#include "foundation/ScopedLock.h"
#include "notifications/ConnectionManager.h"
#include "notifications/NotifyTask.h"
#include "notifications/RequestSender.h"

namespace ServerLib {

std::shared_ptr<NotificationManager> NotificationManager::Instance() {
  // Never destroyed: the threads that raise statuses, the dispatch thread and the pool's workers
  // use it until the process ends, so no exit-time destructor may take it away under them.
  static const std::shared_ptr<NotificationManager>* const manager = [] {
    auto made = std::make_shared<NotificationManager>();
    // Start runs inside the static's initialiser, which the language runs once even when several
    // threads make the first call together, so the dispatch thread is started only once.
    made->Start();
    return new std::shared_ptr<NotificationManager>(std::move(made));
  }();
  return *manager;
}

// An explicit null clock also falls back to the system clock, not only an omitted one.
NotificationManager::NotificationManager(std::shared_ptr<UtilsLib::Clock> clock, size_t workerCount)
    : clock_(clock ? std::move(clock) : UtilsLib::Clock::System()), pool_(workerCount) {}

NotificationManager::~NotificationManager() { Shutdown(); }

void NotificationManager::Notify(int64_t threadKey, const UtilsLib::OpStatus& status) {
  if (IsStopRequested()) return;  // shut down: nothing would ever take it
  UtilsLib::ScopedLock guard(pendingLock_);
  pending_.emplace_back(threadKey, status);
}

void NotificationManager::SetConnectionManager(
    const std::weak_ptr<ConnectionManager>& connectionManager) {
  UtilsLib::ScopedLock guard(referencesLock_);
  connectionManager_ = connectionManager;
}

void NotificationManager::SetRequestSender(
    const std::weak_ptr<RequestLib::RequestSender>& requestSender) {
  UtilsLib::ScopedLock guard(referencesLock_);
  requestSender_ = requestSender;
}

void NotificationManager::Shutdown() {
  // The dispatch thread is stopped before the pool, and the pending list is cleared last under its
  // own lock.
  Stop();
  pool_.Stop();
  UtilsLib::ScopedLock guard(pendingLock_);
  pending_.clear();
}

size_t NotificationManager::PendingCount() const {
  UtilsLib::ScopedLock guard(pendingLock_);
  return pending_.size();
}

void NotificationManager::ThreadProc() {
  while (!IsStopRequested()) {
    DispatchPending();
    // Checking again after a dispatch lets a stop that arrived meanwhile end the loop without
    // sleeping another interval.
    if (IsStopRequested()) break;
    clock_->SleepMs(kDispatchIntervalMs);
  }
  // The pool is also stopped when the loop ends on its own; the header documents Shutdown's pool
  // stop as idempotent, so the two calls can both happen.
  pool_.Stop();
}

void NotificationManager::DispatchPending() {
  Pending taken;
  {
    UtilsLib::ScopedLock guard(pendingLock_);
    // The swap takes the whole list and leaves pending_ empty, so Notify waits only for the swap,
    // never while tasks are built.
    taken.swap(pending_);
  }
  if (taken.empty()) return;

  std::shared_ptr<ConnectionManager> connectionManager;
  std::shared_ptr<RequestLib::RequestSender> requestSender;
  {
    UtilsLib::ScopedLock guard(referencesLock_);
    // Both references are locked once per batch; an unset or expired one stays empty, and every
    // task in the batch then drops its notification.
    connectionManager = connectionManager_.lock();
    requestSender = requestSender_.lock();
  }
  for (auto& entry : taken) {
    // The status is moved out of the taken list, which is discarded afterwards.
    pool_.Queue(std::make_unique<NotifyTask>(entry.first, std::move(entry.second),
                                             connectionManager, requestSender));
  }
}

}  // namespace ServerLib
