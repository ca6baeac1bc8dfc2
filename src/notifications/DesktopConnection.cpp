#include "notifications/DesktopConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "foundation/ScopedLock.h"

namespace ServerLib {
namespace {

constexpr auto kIdlePoll = std::chrono::milliseconds(20);

}  // namespace

DesktopConnection::DesktopConnection(int socketFd, int64_t connectionId, ServeFn serve)
    : connectionId_(connectionId), serve_(std::move(serve)), socket_(socketFd) {}

DesktopConnection::~DesktopConnection() { Close(); }

bool DesktopConnection::IsOpen() const {
  UtilsLib::ScopedLock guard(lock_);
  return socket_ >= 0;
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

bool DesktopConnection::Send(std::vector<uint8_t>& buffer, size_t length) {
  ErrorCallback onError;
  {
    UtilsLib::ScopedLock guard(lock_);
    if (length > buffer.size()) return false;
    size_t toWrite = length;
    if (key_ && !key_->Encrypt(buffer, length, &toWrite)) return false;
    if (socket_ >= 0 && WriteAll(buffer.data(), toWrite)) return true;
    onError = errorCallback_;
  }
  // Outside the lock: the callback may well close this connection.
  if (onError) onError(connectionId_);
  return false;
}

bool DesktopConnection::WriteAll(const uint8_t* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    // MSG_NOSIGNAL: a client that went away must not raise SIGPIPE in the service.
    const ssize_t sent = ::send(socket_, bytes + done, length - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(sent);
  }
  return true;
}

void DesktopConnection::Close() {
  {
    UtilsLib::ScopedLock guard(lock_);
    if (socket_ >= 0) {
      ::shutdown(socket_, SHUT_RDWR);
      ::close(socket_);
      socket_ = -1;
    }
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
