#pragma once

#include <cstdint>
#include <memory>

#include "cloud_client/OpStatus.h"
#include "notifications/TaskBase.h"

namespace RequestLib {
class RequestSender;
}

namespace ServerLib {

class ConnectionManager;

// Sends one status notification to the desktop client whose connection is served by the thread
// that raised it: as a type-83 request on that connection's notification connection, waiting up
// to kSendTimeoutMs for the reply. Drops the notification silently when a reference is empty or
// no connection is served by that thread; logs and drops it when the connection has no
// notification connection.
class NotifyTask final : public TaskBase {
 public:
  static constexpr uint32_t kSendTimeoutMs = 3000;

  NotifyTask(int64_t threadKey, UtilsLib::OpStatus status,
             std::shared_ptr<ConnectionManager> connectionManager,
             std::shared_ptr<RequestLib::RequestSender> requestSender);
  ~NotifyTask() override = default;

  void Run() override;

  int64_t GetThreadKey() const { return threadKey_; }
  const UtilsLib::OpStatus& GetStatus() const { return status_; }

 private:
  int64_t threadKey_;
  UtilsLib::OpStatus status_;
  std::shared_ptr<ConnectionManager> connectionManager_;
  std::shared_ptr<RequestLib::RequestSender> requestSender_;
};

}  // namespace ServerLib
