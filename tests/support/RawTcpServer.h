#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

// A TCP listener on an ephemeral port of 127.0.0.1 for transport tests: it answers every
// connection by reading what arrives first (one read), writing `reply` and closing. Records what
// each connection sent first. Stops on destruction. Thread-safe.
class RawTcpServer {
 public:
  explicit RawTcpServer(std::string reply);
  ~RawTcpServer();
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  int Port() const { return port_; }
  std::vector<std::string> Received();

  // A port of 127.0.0.1 where nothing listens (bound, then closed).
  static int ClosedPort();

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace TestSupport
