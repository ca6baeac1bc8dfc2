/*
 * Holds one thread's operation status and sends each field setter through Store. Store either
 * parks the value in the held status when its suppress bit is set, or writes it to the current
 * status and calls Notify. Notify logs the change, then, unless the registry disabled sending,
 * passes the thread key and current status to the injected callback or to the notification
 * manager. SetOperation resets the sub-message and progress and sets the kind's message; the
 * constructor runs it for kind 0.
 */
#include "notifications/ConnectionOpStatusHandler.h"

#include <exception>

#include <utility>

#include "foundation/Logger.h"
#include "foundation/Registry.h"
#include "foundation/Thread.h"
#include "notifications/NotificationManager.h"

namespace ServerLib {
namespace {

constexpr const char* kDisableNotificationSend = "DisableNotificationSend";

}  // namespace

ConnectionOpStatusHandler::ConnectionOpStatusHandler(uint32_t threadId, NotifyFn notify)
    : threadId_(threadId), notify_(std::move(notify)) {
  uint32_t disabled = 0;
  // A missing or unreadable value leaves sending on; only a nonzero value that was read turns it
  // off.
  if (UtilsLib::ReadRegistryDword(kDisableNotificationSend, &disabled) && disabled != 0) {
    notificationsDisabled_ = true;
  }
  // Runs after the flag is set, so a disabled handler logs these first three changes but never
  // sends them.
  SetOperation(0);
}

const char* ConnectionOpStatusHandler::OperationMessage(int32_t kind) {
  switch (kind) {
    case 1:
    case 5:
      return "Please wait while your upload to Oxlo Vault is prepared...";
    case 2:
    case 6:
      return "Please wait while your data uploads to Oxlo Vault...";
    case 3:
    case 7:
    case 9:
      return "Please wait while your data downloads from Oxlo Vault...";
    case 4:
    case 8:
      return "Please wait while your data from Oxlo Vault is saved...";
    default:
      return "Processing, please wait...";
  }
}

void ConnectionOpStatusHandler::SetTitle(const std::string& title) {
  Store(kSuppressTitle, &UtilsLib::OpStatus::title, title);
}

void ConnectionOpStatusHandler::SetMessage(const std::string& message) {
  Store(kSuppressMessage, &UtilsLib::OpStatus::message, message);
}

void ConnectionOpStatusHandler::SetSubMessage(const std::string& subMessage) {
  Store(kSuppressSubMessage, &UtilsLib::OpStatus::subMessage, subMessage);
}

void ConnectionOpStatusHandler::SetProgress(int64_t progress) {
  // The clamp applies only when progress is published: e.g. total 100 and progress 150 store 100,
  // while a held progress keeps 150.
  if (!Held(kSuppressProgress) && current_.total > 0 && progress > current_.total) {
    progress = current_.total;
  }
  Store(kSuppressProgress, &UtilsLib::OpStatus::progress, progress);
}

int64_t ConnectionOpStatusHandler::GetProgress() {
  return Held(kSuppressProgress) ? held_.progress : current_.progress;
}

void ConnectionOpStatusHandler::SetTotal(int64_t total) {
  Store(kSuppressProgress, &UtilsLib::OpStatus::total, total);
}

int64_t ConnectionOpStatusHandler::GetTotal() {
  return Held(kSuppressProgress) ? held_.total : current_.total;
}

void ConnectionOpStatusHandler::SetProgressMode(int32_t mode) {
  Store(kSuppressProgress, &UtilsLib::OpStatus::progressMode, mode);
}

void ConnectionOpStatusHandler::SetStages(std::vector<std::string> stages) {
  Store(kSuppressStages, &UtilsLib::OpStatus::stages, std::move(stages));
}

void ConnectionOpStatusHandler::SetCurrentStage(int32_t stage) {
  Store(kSuppressStages, &UtilsLib::OpStatus::currentStage, stage);
}

int32_t ConnectionOpStatusHandler::GetCurrentStage() {
  return Held(kSuppressStages) ? held_.currentStage : current_.currentStage;
}

const UtilsLib::OpStatus& ConnectionOpStatusHandler::GetStatus() { return current_; }

int32_t ConnectionOpStatusHandler::GetOperation() { return operation_; }

void ConnectionOpStatusHandler::SetOperation(int32_t kind) {
  operation_ = kind;
  // Sub-message and progress go first, so the kind's message is the last change published; the
  // mask is checked for each step on its own.
  SetSubMessage(std::string());
  SetProgress(0);
  SetMessage(OperationMessage(kind));
}

void ConnectionOpStatusHandler::SetSuppressMask(int32_t mask) { suppressMask_ = mask; }

int32_t ConnectionOpStatusHandler::GetSuppressMask() { return suppressMask_; }

void ConnectionOpStatusHandler::Notify() {
  LoggingLib::Logger::Instance().LogCategory2(
      "ConnectionOpStatusHandler::Notify() called by thread %d, %s, stage %d of %d",
      static_cast<int>(UtilsLib::CurrentThreadId()), current_.message.c_str(),
      current_.currentStage, static_cast<int>(current_.stages.size()));
  // Logging comes before this check, so changes are logged even when sending is off.
  if (notificationsDisabled_) return;

  // Sign-extend the 32-bit identifier, as the key has always been formed.
  const int64_t key = static_cast<int64_t>(static_cast<int32_t>(threadId_));
  // An injected callback replaces the manager entirely, and its exceptions are not caught here.
  if (notify_) {
    notify_(key, current_);
    return;
  }
  // A status notification is best effort: when the manager cannot start (its pool's threads cannot
  // be created), the notification is dropped with a log line rather than failing the cloud
  // operation that reported it.
  try {
    NotificationManager::Instance()->Notify(key, current_);
  } catch (const std::exception& e) {
    LoggingLib::Logger::Instance().LogCategory1(
        "ConnectionOpStatusHandler::Notify() dropped a notification: %s", e.what());
  }
}

}  // namespace ServerLib
