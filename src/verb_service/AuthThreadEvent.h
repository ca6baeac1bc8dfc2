#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Platform {
class NamedEvent;
}
namespace KumuloClientLib {
class DiagnosesException;
}

// The gate of one dataset: a named manual-reset event, "OIDPE" followed by the data path with
// every ':' and '\' replaced by '_'. While the event is set (open) cloud work on the dataset may go
// on; while it is reset (closed) the dataset pauses. Every AuthThreadEvent of the same data path, in
// this process or in any other process of the same user, shares one event: closing it through one
// object closes it for all. A new event starts open; an existing one is opened in its current state.
//
// The pause reason (the service error code of this object's last Pause) belongs to the object and
// is not shared. When the event cannot be created or opened, every gate test fails (the gate reads as
// closed), waits return kWaitFailed at once, and Pause/Resume only log. Nothing here throws.
//
// Thread safety: all operations may be called from any thread; the pause reason is an atomic value
// written only by Pause.
class AuthThreadEvent {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;     // wait without a time limit
  static constexpr uint32_t kWaitObject0 = 0;            // the gate is (or became) open
  static constexpr uint32_t kWaitTimeout = 258;          // the time ran out with the gate closed
  static constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;   // the event is unusable

  explicit AuthThreadEvent(const std::string& dataPath);
  ~AuthThreadEvent();
  AuthThreadEvent(const AuthThreadEvent&) = delete;
  AuthThreadEvent& operator=(const AuthThreadEvent&) = delete;

  // "OIDPE" + dataPath with ':' and '\' replaced by '_' (other characters, '/' included, kept).
  static std::string EventName(const std::string& dataPath);

  // Logs "AuthThreadEvent::Pause, reason: %d", stores the reason and closes the gate.
  void Pause(int reason);
  // Logs "AuthThreadEvent::Resume, reason=%d" with the stored reason (kept) and opens the gate.
  void Resume();
  // Returns 0 at once, without logging, when the gate is open; otherwise logs
  // "AuthThreadEvent::Wait start", waits up to timeoutMs (kInfinite allowed), logs
  // "AuthThreadEvent::Wait end" and returns kWaitObject0, kWaitTimeout or kWaitFailed.
  uint32_t Wait(uint32_t timeoutMs);
  // Closes the gate (through Pause with the exception's service error code) when the connection
  // code is 12007 or 12029, the HTTP status is 401 or 403, or the service error code is one of
  // ShouldPause's list; logs the decision whatever it is, and returns it.
  bool PauseOnException(const KumuloClientLib::DiagnosesException& e);
  // The decision of PauseOnException from the three codes.
  static bool ShouldPause(int connectionCode, int httpStatus, int errorCode);

  // Non-blocking gate test without a log line: true when the gate is open.
  bool IsOpen();
  // Waits without a log line until the gate opens or timeoutMs ran out; true when it is open. For
  // callers that log the wait themselves and poll a stop flag between short waits.
  bool WaitUntilOpen(uint32_t timeoutMs);
  // The service error code of this object's last Pause (0 before any).
  int GetPauseReason() const;
  // False when the named event could not be created or opened.
  bool IsValid() const;

 private:
  std::unique_ptr<Platform::NamedEvent> event_;
  std::atomic<int> pauseReason_{0};
};
