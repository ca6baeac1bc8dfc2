/*
 * Sends a buffer without ever blocking in send: each send is non-blocking, and only while the
 * socket buffer is full does SendAll poll for room, up to the deadline.
 */
#include "platform/StreamSocket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace Platform {

bool SendAll(int fd, const uint8_t* bytes, size_t length,
             std::chrono::steady_clock::time_point deadline, size_t* sent) {
  size_t& done = *sent;
  done = 0;
  while (done < length) {
    const ssize_t n = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLOUT, 0};
    // A poll timeout or interrupt goes back to send, which either makes progress or lands here
    // again with the deadline checked.
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

void ShutDownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace Platform
