#pragma once
// Helpers of the notification tests: the desktop client's end of a socket pair, a decoder of
// the requests it receives, a gate for test threads and a bounded real-time wait.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace NotificationTest {

inline uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Polls `done` until it holds; false after 10 s of real time.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Threads wait on it until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

// One request as the desktop client receives it; the status fields are decoded for type 83.
struct ReceivedRequest {
  uint16_t type = 0;
  int64_t id = 0;
  std::vector<uint8_t> bytes;
  std::string title, message, subMessage;
  int64_t progress = 0;
};

// A connected socket pair: ServiceEnd() goes to a DesktopConnection (which then owns it), the
// test reads the peer end.
class DesktopPeer {
 public:
  DesktopPeer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    service_ = fds[0];
    peer_ = fds[1];
  }
  ~DesktopPeer() { ClosePeer(); }
  DesktopPeer(const DesktopPeer&) = delete;
  DesktopPeer& operator=(const DesktopPeer&) = delete;

  int ServiceEnd() const { return service_; }
  void ClosePeer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

  // Reads exactly `n` bytes; false at the end of the stream.
  bool ReadExactly(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::recv(peer_, out + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  // Reads one whole request (by its length field) and decodes it.
  bool ReadRequest(ReceivedRequest* request) {
    uint8_t header[14];
    if (!ReadExactly(header, sizeof(header))) return false;
    const uint32_t length = ReadU32(header + 2);
    if (length < sizeof(header)) return false;
    request->type = static_cast<uint16_t>(header[0] | header[1] << 8);
    request->id = static_cast<int64_t>(static_cast<uint64_t>(ReadU32(header + 10)) << 32 |
                                       ReadU32(header + 6));
    request->bytes.assign(header, header + sizeof(header));
    request->bytes.resize(length);
    if (!ReadExactly(request->bytes.data() + sizeof(header), length - sizeof(header))) return false;
    if (request->type == 83) DecodeStatus(request);
    return true;
  }

  // Everything received until the service side shuts down.
  std::vector<uint8_t> ReadToEnd() {
    std::vector<uint8_t> bytes;
    uint8_t chunk[512];
    for (;;) {
      const ssize_t got = ::recv(peer_, chunk, sizeof(chunk), 0);
      if (got <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
  }

  // Makes the service end's send buffer small and fills it (the peer reads nothing), so that the
  // next write on the service end would block: a desktop client that stopped reading. Returns the
  // number of bytes put in the way.
  size_t FillServiceEnd() {
    const int small = 4096;
    EXPECT_EQ(::setsockopt(service_, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    EXPECT_EQ(::setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    size_t filled = 0;
    const std::vector<uint8_t> chunk(512, 0xEE);
    for (size_t size : {chunk.size(), size_t{1}}) {
      for (;;) {
        const ssize_t sent = ::send(service_, chunk.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0) break;
        filled += static_cast<size_t>(sent);
      }
    }
    return filled;
  }
  // Everything received until the service side shuts down (`*ended` true) or nothing more arrives
  // for `quietMs` milliseconds (`*ended` false).
  std::vector<uint8_t> ReadUntilEndOrQuiet(int quietMs, bool* ended) {
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    *ended = false;
    while (WaitReadable(quietMs)) {
      const ssize_t got = ::recv(peer_, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (got == 0) {
        *ended = true;
        break;
      }
      if (got < 0 && errno != EAGAIN && errno != EINTR) break;
      if (got > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
  }
  // Reads whatever is waiting without blocking (lets a stuck writer go on); the byte count.
  size_t DrainPeer() {
    size_t total = 0;
    uint8_t chunk[4096];
    for (;;) {
      const ssize_t got = ::recv(peer_, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (got <= 0) break;
      total += static_cast<size_t>(got);
    }
    return total;
  }
  // True when something can be read within `ms` milliseconds.
  bool WaitReadable(int ms) {
    pollfd ready{peer_, POLLIN, 0};
    return ::poll(&ready, 1, ms) == 1;
  }

  // True when nothing is waiting to be read (and the stream is still open).
  bool NothingReceived() {
    uint8_t byte;
    return ::recv(peer_, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  // True when the service side closed its end and nothing is left to read.
  bool SeesEnd() {
    uint8_t byte;
    return ::recv(peer_, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  static void DecodeStatus(ReceivedRequest* request) {
    const std::vector<uint8_t>& b = request->bytes;
    size_t at = 14;
    auto text = [&] {
      const uint32_t length = ReadU32(&b[at + 4]);
      at += 8;
      std::string value;
      if (length > 0) {
        value.assign(reinterpret_cast<const char*>(&b[at + 4]), length);
        at += 4 + length;
      }
      return value;
    };
    request->title = text();
    request->message = text();
    request->subMessage = text();
    request->progress = static_cast<int64_t>(static_cast<uint64_t>(ReadU32(&b[at + 8])) << 32 |
                                             ReadU32(&b[at + 4]));
  }

  int service_ = -1;
  int peer_ = -1;
};

}  // namespace NotificationTest
