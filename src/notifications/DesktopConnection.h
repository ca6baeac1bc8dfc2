#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/CriticalSection.h"
#include "foundation/Thread.h"
#include "notifications/ConnectionKey.h"
#include "platform/UniqueFd.h"

namespace ServerLib {

// One socket connection to a desktop client. Its own thread serves the connection (runs the
// serve function given at construction, which must return soon after IsStopRequested() turns
// true); that thread's identifier is what ConnectionManager::FindConnectionByThreadId matches.
// Without a serve function the thread only waits for its stop.
//
// The connection owns its socket: Close (or destruction) shuts it down and closes it once.
// Thread safety: every public member may be called from any thread. A write lock is held across
// encrypting and writing one message, so messages sent from several threads never interleave on
// the socket (and are encrypted in the order they are written); a send waits for it at most until
// its own time-out. The connection lock guards the socket, the key and the error callback and is
// only held briefly, never while writing, so a peer that stops reading blocks neither Close nor any
// other member: Close shuts the socket down at once (which ends a running send) and the
// descriptor is closed when the last running send has let go of it.
class DesktopConnection final : public UtilsLib::Thread {
 public:
  using ServeFn = std::function<void(DesktopConnection& connection)>;
  // Called with the connection identifier when a send fails.
  using ErrorCallback = std::function<void(int64_t connectionId)>;

  // Takes ownership of `socketFd` (a connected stream socket; -1 = already closed).
  DesktopConnection(int socketFd, int64_t connectionId, ServeFn serve = nullptr);
  // Close().
  ~DesktopConnection() override;

  int64_t GetConnectionId() const { return connectionId_; }
  bool IsOpen() const;

  void SetErrorCallback(ErrorCallback callback);
  // Gives the connection a key: everything sent afterwards is encrypted with it. Empty = none.
  void SetKey(std::unique_ptr<ConnectionKey> key);
  void SetNotificationConnection(std::shared_ptr<DesktopConnection> connection);
  // The client's connection for status notifications; empty when there is none.
  std::shared_ptr<DesktopConnection> GetNotificationConnection() const;

  // How long a send may take when its caller gives no time-out.
  static constexpr uint32_t kDefaultSendTimeoutMs = 3000;

  // Writes the first `length` bytes of `buffer` to the socket, encrypted in place first when the
  // connection has a key (the buffer must then hold `length` + ConnectionKey::kBlockSize bytes).
  // Returns true when every byte was written within `timeoutMs`. A send that cannot start within
  // the time-out (another send holds the connection) returns false having written nothing and
  // without the error callback; so does a failed encryption. A failed write, a closed socket, or a
  // peer that took too little within the time-out is logged, calls the error callback (when set)
  // with the connection identifier and returns false. When part of the message was written, the
  // stream is out of step with its framing: the socket is then shut down and closed as by Close
  // (the serving thread is left to end on its own), so every later send fails.
  bool Send(std::vector<uint8_t>& buffer, size_t length,
            uint32_t timeoutMs = kDefaultSendTimeoutMs);

  // Shuts the socket down in both directions and closes it (once; later calls make no socket
  // call; a send still running closes it when it ends, soon, as the shutdown ends its write),
  // then stops the connection's thread and waits for it. Called on the connection's own
  // thread (from its serve function) it only closes the socket; the serve function must then
  // return.
  void Close();

 protected:
  void ThreadProc() override;

 private:
  // Under lock_: shuts the socket down and closes it (or leaves that to the last running send)
  // and marks the connection closed; nothing when it is closed already.
  void ShutDownLocked();

  const int64_t connectionId_;
  const ServeFn serve_;
  std::atomic<uint32_t> servingThread_{0};  // kernel id of the thread running ThreadProc

  // The write lock, held across encrypting and writing one message; taken with a deadline.
  bool LockWriting(std::chrono::steady_clock::time_point deadline);
  void UnlockWriting();
  std::mutex writeStateLock_;  // guards writing_
  std::condition_variable writeDone_;
  bool writing_ = false;

  mutable UtilsLib::CriticalSection lock_;  // guards the five members below
  Platform::UniqueFd socket_;
  int sendsRunning_ = 0;              // sends using the descriptor outside lock_
  Platform::UniqueFd closeWhenIdle_;  // a descriptor shut down by Close while sends still use it
  std::unique_ptr<ConnectionKey> key_;
  ErrorCallback errorCallback_;

  mutable std::mutex notificationLock_;  // guards notificationConnection_
  std::shared_ptr<DesktopConnection> notificationConnection_;
};

}  // namespace ServerLib
