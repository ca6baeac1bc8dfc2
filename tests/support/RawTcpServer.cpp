/*
 * Runs the listener's accept loop on its own thread and records each connection's first read under
 * mutex_.
 */
#include "support/RawTcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace TestSupport {
namespace {

// A TCP socket bound to an ephemeral port of 127.0.0.1; the port goes to *port.
int BoundLoopbackSocket(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("RawTcpServer: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose a free port, and getsockname reads back which one it chose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("RawTcpServer: bind failed");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

RawTcpServer::RawTcpServer(std::string reply) : reply_(std::move(reply)) {
  fd_ = BoundLoopbackSocket(&port_);
  listen(fd_, 16);
  thread_ = std::thread([this] {
    for (;;) {
      int client = accept(fd_, nullptr, nullptr);
      // accept fails once the destructor shuts the socket down, which ends the thread.
      if (client < 0) return;
      char buffer[4096];
      // Only one read of up to 4096 bytes is made, so a longer request is cut off. A read that
      // fails or finds the connection closed records an empty string.
      ssize_t n = recv(client, buffer, sizeof buffer, 0);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.emplace_back(buffer, n > 0 ? size_t(n) : 0);
      }
      (void)!send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      close(client);
    }
  });
}

RawTcpServer::~RawTcpServer() {
  shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
  close(fd_);
  thread_.join();
}

std::vector<std::string> RawTcpServer::Received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

int RawTcpServer::ClosedPort() {
  int port = 0;
  // The port was free a moment ago, and nothing listens on it once the socket is closed.
  close(BoundLoopbackSocket(&port));
  return port;
}

}  // namespace TestSupport
