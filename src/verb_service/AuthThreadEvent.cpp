#include "verb_service/AuthThreadEvent.h"

#include <algorithm>

#include "cloud_client/DiagnosesException.h"
#include "foundation/Constants.h"
#include "foundation/Logger.h"
#include "platform/NamedEvent.h"

namespace {

constexpr int kPauseErrorCodes[] = {20000, 20001, 20002, 20008, 20010, 20014, 20015,
                                    20016, 20017, 20019, 20021, 20022, 20028};

LoggingLib::Logger& Log() { return LoggingLib::Logger::Instance(); }

}  // namespace

std::string AuthThreadEvent::EventName(const std::string& dataPath) {
  std::string name = UtilsLib::PauseEventPrefix;
  for (char c : dataPath) name += (c == ':' || c == '\\') ? '_' : c;
  return name;
}

AuthThreadEvent::AuthThreadEvent(const std::string& dataPath)
    : event_(std::make_unique<Platform::NamedEvent>(EventName(dataPath), true)) {
  if (!event_->IsValid()) {
    Log().LogCategory2("AuthThreadEvent: the gate %s cannot be used, the dataset stays paused: %s",
                       EventName(dataPath).c_str(), event_->Error().c_str());
  }
}

AuthThreadEvent::~AuthThreadEvent() = default;

void AuthThreadEvent::Pause(int reason) {
  Log().LogCategory2("AuthThreadEvent::Pause, reason: %d", reason);
  pauseReason_.store(reason);
  event_->Reset();
}

void AuthThreadEvent::Resume() {
  Log().LogCategory2("AuthThreadEvent::Resume, reason=%d", pauseReason_.load());
  event_->Set();
}

uint32_t AuthThreadEvent::Wait(uint32_t timeoutMs) {
  if (IsOpen()) return kWaitObject0;
  Log().LogCategory2("AuthThreadEvent::Wait start");
  const auto result = event_->Wait(timeoutMs);
  Log().LogCategory2("AuthThreadEvent::Wait end");
  switch (result) {
    case Platform::NamedEvent::WaitResult::Signaled:
      return kWaitObject0;
    case Platform::NamedEvent::WaitResult::Timeout:
      return kWaitTimeout;
    default:
      return kWaitFailed;
  }
}

bool AuthThreadEvent::ShouldPause(int connectionCode, int httpStatus, int errorCode) {
  if (connectionCode == 12007 || connectionCode == 12029) return true;
  if (httpStatus == 401 || httpStatus == 403) return true;
  return std::find(std::begin(kPauseErrorCodes), std::end(kPauseErrorCodes), errorCode) !=
         std::end(kPauseErrorCodes);
}

bool AuthThreadEvent::PauseOnException(const KumuloClientLib::DiagnosesException& e) {
  const int status = e.GetHttpStatus();
  const int connection = e.GetConnectionCode();
  const int errorCode = e.GetErrorCode();
  const bool pause = ShouldPause(connection, status, errorCode);
  Log().LogCategory2(
      "AuthThreadEvent::PauseOnException, shouldPause=%s, statusCode=%d, connectionCode=%d, "
      "errorCode=%d",
      pause ? "true" : "false", status, connection, errorCode);
  // The reason is the service error code even when the connection code or status decided.
  if (pause) Pause(errorCode);
  return pause;
}

bool AuthThreadEvent::IsOpen() {
  return event_->Wait(0) == Platform::NamedEvent::WaitResult::Signaled;
}

bool AuthThreadEvent::WaitUntilOpen(uint32_t timeoutMs) {
  return event_->Wait(timeoutMs) == Platform::NamedEvent::WaitResult::Signaled;
}

int AuthThreadEvent::GetPauseReason() const { return pauseReason_.load(); }

bool AuthThreadEvent::IsValid() const { return event_->IsValid(); }
