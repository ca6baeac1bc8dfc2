/*
 * Runs one status notification on a pool worker. It maps the raising thread's key to the desktop
 * connection that thread serves, follows that connection to its notification connection, and sends
 * the status there as a request, waiting for the reply.
 */
#include "notifications/NotifyTask.h"

#include <utility>

#include "foundation/Logger.h"
#include "notifications/ConnectionManager.h"
#include "notifications/DesktopConnection.h"
#include "notifications/RequestSender.h"
#include "notifications/UpdateConnectionStatusRequest.h"

namespace ServerLib {

NotifyTask::NotifyTask(int64_t threadKey, UtilsLib::OpStatus status,
                       std::shared_ptr<ConnectionManager> connectionManager,
                       std::shared_ptr<RequestLib::RequestSender> requestSender)
    : threadKey_(threadKey),
      status_(std::move(status)),
      connectionManager_(std::move(connectionManager)),
      requestSender_(std::move(requestSender)) {}

void NotifyTask::Run() {
  // An empty reference means the manager had no live connection manager or request sender when it
  // dispatched this task.
  if (!connectionManager_ || !requestSender_) return;

  // Only the low 32 bits name the thread; for example key 0x0000000500001234 gives thread 0x1234.
  const auto threadId = static_cast<uint32_t>(static_cast<uint64_t>(threadKey_) & 0xFFFFFFFFu);
  std::shared_ptr<DesktopConnection> connection =
      connectionManager_->FindConnectionByThreadId(threadId);
  // No connection is served by that thread, so the notification is dropped.
  if (!connection) return;

  std::shared_ptr<DesktopConnection> notificationConnection =
      connection->GetNotificationConnection();
  LoggingLib::Logger& logger = LoggingLib::Logger::Instance();
  if (!notificationConnection) {
    logger.LogCategory1("NotifyTask::Run thread %d doesn't have a notification connection",
                        static_cast<int>(threadId));
    return;
  }

  logger.LogCategory1("NotifyTask::Run() Sending notification to %d",
                      static_cast<int>(notificationConnection->GetConnectionId()));
  auto request = std::make_shared<RequestLib::UpdateConnectionStatusRequest>(status_);
  // This blocks the pool worker for up to kSendTimeoutMs while it waits for the client's reply.
  requestSender_->SendAndWait(kSendTimeoutMs, notificationConnection, request);
}

}  // namespace ServerLib
