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
// on; while it is reset (closed) the dataset pauses. Every AuthThreadEvent of the same data path,
// in this process or in any other process of the same user, shares one event: closing it through
// one object closes it for all. A new event starts open; an existing one is opened in its current
// state.
//
// Within one process a dataset has one gate state: every AuthThreadEvent of the same data path
// shares the event and the pause reason (the service error code of the last Pause through any of
// them), so whoever closed the gate, the verb client, its cloud lock or the connectivity watcher
// see why. The reason is not shared with other processes: a gate that takes over the closed state
// of an event object that another holder made - when the process first opens it (another holder
// kept it closed, across a restart too), when a test first opens the name that could not be
// opened before, or when it is rejoined after its object was removed (a logout) - or that keeps
// another holder's closed state on a private stand-in (the object lost and its name unusable, so
// that no other process can open it) gets the reason 20000 (no connection) unless this process
// paused it and has not seen it open since, so that the connectivity watcher probes it.
//
// The event is shared with the owner of the data path's folder (Platform::NamedEvent): an event
// object of that user or of the service's own user is used, and a service running as root gives
// the objects it sets up to that user, so that the desktop product, signed in as that user, can
// open and set the gate. An object of anyone else, or of an older layout, is replaced when the
// service may remove it; otherwise the dataset runs on a gate private to this process. An object
// removed or replaced under the service (a logout, a clearing of /dev/shm) is rejoined at the
// next test: the gate takes the state of an object that the desktop product made meanwhile, or
// makes it again in its own state. Each distinct finding is logged once per gate and cycle of the
// worker (BeginCycle), naming the gate and what was found. When the event can be neither
// opened nor stood in for, a log line says why, every gate test fails (the gate reads as closed),
// waits return kWaitFailed at once and Pause/Resume only log; every later test tries the event
// again, so the gate works as soon as it can be opened. Nothing here throws.
//
// Thread safety: all operations may be called from any thread; the pause reason is an atomic value
// written only by Pause.
class AuthThreadEvent {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;    // wait without a time limit
  static constexpr uint32_t kWaitObject0 = 0;           // the gate is (or became) open
  static constexpr uint32_t kWaitTimeout = 258;         // the time ran out with the gate closed
  static constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;  // the event is unusable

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
  // ShouldPause's list, unless a stop of the service has been asked for (UtilsLib::ServiceStop):
  // then no failure closes the gate. Logs the decision whatever it is, and returns it.
  bool PauseOnException(const KumuloClientLib::DiagnosesException& e);
  // The decision of PauseOnException from the three codes.
  static bool ShouldPause(int connectionCode, int httpStatus, int errorCode);

  // Non-blocking gate test without a log line: true when the gate is open.
  bool IsOpen();
  // Waits without a log line until the gate opens or timeoutMs ran out; true when it is open. For
  // callers that log the wait themselves and poll a stop flag between short waits.
  bool WaitUntilOpen(uint32_t timeoutMs);
  // The service error code of the last Pause of this data path in this process (0 before any).
  int GetPauseReason() const;
  // False while the named event can be neither opened nor stood in for.
  bool IsValid() const;
  // True when the gate is the named event other processes see (not a private stand-in).
  bool IsShared() const;

  // Marks the start of a cycle of the worker: each gate logs each distinct finding about its event
  // once per cycle.
  static void BeginCycle();
  // For the end of a clean stop: closes every gate of this process, removing the event objects
  // that no other process holds. Afterwards those gates read as closed and change nothing.
  static void CloseAll();

 private:
  // The event and the pause reason of one data path, shared by the process's gates of that path.
  struct SharedGate;
  struct Registry;
  static Registry& Gates();
  static std::shared_ptr<SharedGate> GateFor(const std::string& eventName,
                                             const std::string& dataPath);

  std::shared_ptr<SharedGate> gate_;
  Platform::NamedEvent* event_;  // gate_'s event
};
