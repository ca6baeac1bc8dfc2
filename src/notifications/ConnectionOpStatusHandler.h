#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cloud_client/IOpStatusHandler.h"
#include "cloud_client/OpStatus.h"

namespace ServerLib {

// The operation-status handler of one thread. It keeps the thread's current status, logs
// every published change and queues it, keyed by the thread identifier, as a notification for
// the desktop client served on that thread.
//
// Suppress mask: bits of fields whose changes are held back (stored in a held status, neither
// published nor logged): kSuppressTitle, kSuppressMessage, kSuppressSubMessage,
// kSuppressProgress (progress, total, progress mode), kSuppressStages (stage names, current
// stage). Getters of held-back fields read the held status.
//
// The registry value DisableNotificationSend (read once, at construction), when present and not
// 0, turns the queueing off; changes are still logged.
//
// Thread safety: none; a handler is used only by the thread it serves.
class ConnectionOpStatusHandler final : public KumuloClientLib::IOpStatusHandler {
 public:
  // Receives (thread key, status snapshot) for every published change.
  using NotifyFn = std::function<void(int64_t threadKey, const UtilsLib::OpStatus& status)>;

  static constexpr int32_t kSuppressTitle = 0x01;
  static constexpr int32_t kSuppressMessage = 0x02;
  static constexpr int32_t kSuppressSubMessage = 0x04;
  static constexpr int32_t kSuppressProgress = 0x08;
  static constexpr int32_t kSuppressStages = 0x10;

  // Serves thread `threadId`. `notify` empty = NotificationManager::Instance()->Notify (the
  // manager is then created by the first published change). Publishes operation kind 0: an
  // empty sub-message, progress 0 and "Processing, please wait..." (three notifications).
  explicit ConnectionOpStatusHandler(uint32_t threadId, NotifyFn notify = nullptr);
  ~ConnectionOpStatusHandler() = default;
  ConnectionOpStatusHandler(const ConnectionOpStatusHandler&) = delete;
  ConnectionOpStatusHandler& operator=(const ConnectionOpStatusHandler&) = delete;

  void SetTitle(const std::string& title) override;
  void SetMessage(const std::string& message) override;
  void SetSubMessage(const std::string& subMessage) override;
  // Stored lowered to the current total when that total is > 0 and the progress exceeds it.
  void SetProgress(int64_t progress) override;
  int64_t GetProgress() override;
  void SetTotal(int64_t total) override;
  int64_t GetTotal() override;
  void SetProgressMode(int32_t mode) override;
  void SetStages(std::vector<std::string> stages) override;
  void SetCurrentStage(int32_t stage) override;
  int32_t GetCurrentStage() override;
  // The current (published) status, whatever the mask.
  const UtilsLib::OpStatus& GetStatus() override;
  int32_t GetOperation() override;
  // Stores the kind, then publishes (subject to the mask) an empty sub-message, progress 0 and
  // the kind's message.
  void SetOperation(int32_t kind) override;
  // Stores the mask; no value moves between the current and the held status.
  void SetSuppressMask(int32_t mask) override;
  int32_t GetSuppressMask() override;

  uint32_t GetThreadId() const { return threadId_; }
  bool NotificationsDisabled() const { return notificationsDisabled_; }

  // The progress message for an operation kind.
  static const char* OperationMessage(int32_t kind);

 private:
  bool Held(int32_t bit) { return (GetSuppressMask() & bit) != 0; }
  // Stores `value` into `field` of the held status when `bit` is suppressed; otherwise into the
  // current status, and publishes it.
  template <typename T>
  void Store(int32_t bit, T UtilsLib::OpStatus::*field, T value) {
    if (Held(bit)) {
      held_.*field = std::move(value);
      return;
    }
    current_.*field = std::move(value);
    Notify();
  }
  void Notify();

  uint32_t threadId_;
  UtilsLib::OpStatus current_;
  int32_t operation_ = 0;
  int32_t suppressMask_ = 0;
  UtilsLib::OpStatus held_;
  bool notificationsDisabled_ = false;
  NotifyFn notify_;
};

}  // namespace ServerLib
