#include "notifications/DesktopConnection.h"

#include <chrono>
#include <thread>
#include <utility>

#include "foundation/Logger.h"
#include "foundation/ScopedLock.h"
#include "platform/StreamSocket.h"

namespace ServerLib {
namespace {

constexpr auto kIdlePoll = std::chrono::milliseconds(20);

}  // namespace

DesktopConnection::DesktopConnection(int socketFd, int64_t connectionId, ServeFn serve)
    : connectionId_(connectionId), serve_(std::move(serve)), socket_(socketFd) {}

DesktopConnection::~DesktopConnection() { Close(); }

bool DesktopConnection::IsOpen() const {
  UtilsLib::ScopedLock guard(lock_);
  return socket_.get() >= 0;
}

void DesktopConnection::SetErrorCallback(ErrorCallback callback) {
  UtilsLib::ScopedLock guard(lock_);
  errorCallback_ = std::move(callback);
}

void DesktopConnection::SetKey(std::unique_ptr<ConnectionKey> key) {
  UtilsLib::ScopedLock guard(lock_);
  key_ = std::move(key);
}

void DesktopConnection::SetNotificationConnection(std::shared_ptr<DesktopConnection> connection) {
  std::lock_guard<std::mutex> guard(notificationLock_);
  notificationConnection_ = std::move(connection);
}

std::shared_ptr<DesktopConnection> DesktopConnection::GetNotificationConnection() const {
  std::lock_guard<std::mutex> guard(notificationLock_);
  return notificationConnection_;
}

bool DesktopConnection::Send(std::vector<uint8_t>& buffer, size_t length, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (length > buffer.size()) return false;
  if (!LockWriting(deadline)) {
    LoggingLib::Logger::Instance().LogCategory1(
        "DesktopConnection::Send connection %d: busy with another send for %u ms, nothing sent",
        static_cast<int>(connectionId_), timeoutMs);
    return false;
  }
  int fd = -1;
  size_t toWrite = length;
  {
    UtilsLib::ScopedLock guard(lock_);
    if (key_ && !key_->Encrypt(buffer, length, &toWrite)) {
      UnlockWriting();
      return false;
    }
    fd = socket_.get();
    if (fd >= 0) ++sendsRunning_;
  }
  // The descriptor stays open while sendsRunning_ counts this send, even if Close runs meanwhile.
  size_t sent = 0;
  const bool written = fd >= 0 && Platform::SendAll(fd, buffer.data(), toWrite, deadline, &sent);
  // Part of a message went out: the peer would read the next message as the rest of this one, so
  // the connection is shut down and no later send may use it.
  const bool torn = !written && sent > 0;
  ErrorCallback onError;
  {
    UtilsLib::ScopedLock guard(lock_);
    if (torn && socket_.get() == fd) ShutDownLocked();
    if (fd >= 0 && --sendsRunning_ == 0) closeWhenIdle_.reset();
    if (!written) onError = errorCallback_;
  }
  UnlockWriting();
  if (written) return true;
  if (torn) {
    LoggingLib::Logger::Instance().LogCategory1(
        "DesktopConnection::Send connection %d: only %zu of %zu bytes written within %u ms; the "
        "connection is shut down, as the rest of its stream would be out of step",
        static_cast<int>(connectionId_), sent, toWrite, timeoutMs);
  } else if (fd >= 0) {
    LoggingLib::Logger::Instance().LogCategory1(
        "DesktopConnection::Send connection %d: %zu bytes not written within %u ms",
        static_cast<int>(connectionId_), toWrite, timeoutMs);
  } else {
    LoggingLib::Logger::Instance().LogCategory1(
        "DesktopConnection::Send connection %d: the connection is closed, nothing sent",
        static_cast<int>(connectionId_));
  }
  // Outside the locks: the callback may well close this connection.
  if (onError) onError(connectionId_);
  return false;
}

bool DesktopConnection::LockWriting(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(writeStateLock_);
  if (!writeDone_.wait_until(guard, deadline, [this] { return !writing_; })) return false;
  writing_ = true;
  return true;
}

void DesktopConnection::UnlockWriting() {
  {
    std::lock_guard<std::mutex> guard(writeStateLock_);
    writing_ = false;
  }
  writeDone_.notify_one();
}

void DesktopConnection::ShutDownLocked() {
  if (socket_.get() < 0) return;
  // The shutdown ends a send that is waiting for the peer; the last such send closes the
  // descriptor, so that it cannot be reused under it.
  Platform::ShutDownSocket(socket_.get());
  if (sendsRunning_ == 0) {
    socket_.reset();
  } else {
    closeWhenIdle_.reset(socket_.release());
  }
}

void DesktopConnection::Close() {
  {
    UtilsLib::ScopedLock guard(lock_);
    ShutDownLocked();
  }
  // The serving thread cannot wait for itself; it returns from its serve function on its own.
  if (servingThread_.load(std::memory_order_acquire) == UtilsLib::CurrentThreadId()) return;
  Stop();
}

void DesktopConnection::ThreadProc() {
  servingThread_.store(UtilsLib::CurrentThreadId(), std::memory_order_release);
  if (serve_) {
    serve_(*this);
    return;
  }
  while (!IsStopRequested()) std::this_thread::sleep_for(kIdlePoll);
}

}  // namespace ServerLib
