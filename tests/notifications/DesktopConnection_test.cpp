// Label: threaded
#include "notifications/DesktopConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AesCipher.h"
#include "foundation/Thread.h"
#include "notifications/ConnectionKey.h"
#include "notifications/DesktopPeer.h"

namespace {

using NotificationTest::DesktopPeer;
using ServerLib::ConnectionKey;
using ServerLib::DesktopConnection;

constexpr const char* kPass = "connection pass phrase";
constexpr const char* kIv = "0123456789abcdefIGNORED";

// Returns `length` bytes of the pattern i * 7 + 1, kept to 8 bits (index 40 gives 281, stored as
// 25), then `room` bytes of 0xEE. The room is spare space after the message that an encrypted send
// may use for its padding.
std::vector<uint8_t> Pattern(size_t length, size_t room) {
  std::vector<uint8_t> buffer(length + room, 0xEE);
  for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 1);
  return buffer;
}

TEST(DesktopConnectionTest, SendWithoutKeyWritesExactlyTheGivenLength) {
  DesktopPeer pair;
  auto connection = std::make_shared<DesktopConnection>(pair.ServiceEnd(), 5);
  // 86 message bytes plus 16 spare, 102 in all; only the first 86 are handed to Send.
  std::vector<uint8_t> buffer = Pattern(86, 16);
  const std::vector<uint8_t> original = buffer;

  EXPECT_TRUE(connection->Send(buffer, 86));
  // ReadToEnd stops only when recv returns 0 or less, so the service end has to be closed before
  // it is called.
  connection->Close();  // the peer then sees the end of the stream

  EXPECT_EQ(pair.ReadToEnd(), std::vector<uint8_t>(original.begin(), original.begin() + 86));
  // The whole 102-byte buffer is compared, spare room included, so any write past byte 86 would
  // show here.
  EXPECT_EQ(buffer, original);  // plain sends leave the caller's bytes alone
}

TEST(DesktopConnectionTest, SendWithKeyWritesWhatTheServiceCipherDecrypts) {
  // These cover an empty message, less than one block, exactly one block and several blocks with a
  // remainder.
  const size_t lengths[] = {0, 1, 15, 16, 86, 300};
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    DesktopPeer pair;
    auto connection = std::make_shared<DesktopConnection>(pair.ServiceEnd(), 6);
    connection->SetKey(std::make_unique<ConnectionKey>(kPass, kIv));
    // One spare block, since the padding adds between 1 and 16 bytes after the message.
    std::vector<uint8_t> buffer = Pattern(length, ConnectionKey::kBlockSize);
    const std::vector<uint8_t> plain(buffer.begin(), buffer.begin() + length);

    ASSERT_TRUE(connection->Send(buffer, length));
    connection->Close();

    std::vector<uint8_t> received = pair.ReadToEnd();
    // For example, 0 bytes give 16, 16 give 32, 86 give 96 and 300 give 304.
    EXPECT_EQ(received.size(), (length / 16 + 1) * 16);  // PKCS #7 always pads
    SecurityLib::AesCipher cipher(kPass, kIv);
    // Decrypt works in place and must leave exactly the plain bytes, with the padding removed.
    ASSERT_TRUE(cipher.Decrypt(received));
    EXPECT_EQ(received, plain);
  }
}

// Two equal 20-byte messages each encrypt to 32 bytes. The halves can only match if the second
// send does not continue the cipher state of the first.
TEST(DesktopConnectionTest, EveryEncryptedMessageStartsFromTheKeysVector) {
  DesktopPeer pair;
  auto connection = std::make_shared<DesktopConnection>(pair.ServiceEnd(), 6);
  connection->SetKey(std::make_unique<ConnectionKey>(kPass, kIv));
  std::vector<uint8_t> first = Pattern(20, 16);
  std::vector<uint8_t> second = Pattern(20, 16);
  ASSERT_TRUE(connection->Send(first, 20));
  ASSERT_TRUE(connection->Send(second, 20));
  connection->Close();

  const std::vector<uint8_t> received = pair.ReadToEnd();
  ASSERT_EQ(received.size(), 64u);
  EXPECT_EQ(std::vector<uint8_t>(received.begin(), received.begin() + 32),
            std::vector<uint8_t>(received.begin() + 32, received.end()));
}

// In the first case, 32 bytes need a full extra block of padding (48 in all), but only 15 spare
// bytes are given. In the second case, the vector is shorter than a block.
TEST(DesktopConnectionTest, FailedEncryptionWritesNothingAndSkipsTheErrorCallback) {
  struct Case {
    const char* name;
    std::string iv;
    size_t room;
  } cases[] = {
      {"no room for the final block", kIv, 15},
      {"key without a full vector", "short", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopPeer pair;
    auto connection = std::make_shared<DesktopConnection>(pair.ServiceEnd(), 8);
    std::atomic<int> errors{0};
    connection->SetErrorCallback([&](int64_t) { ++errors; });
    connection->SetKey(std::make_unique<ConnectionKey>(kPass, c.iv));
    std::vector<uint8_t> buffer = Pattern(32, c.room);

    EXPECT_FALSE(connection->Send(buffer, 32));
    connection->Close();
    EXPECT_TRUE(pair.ReadToEnd().empty());
    // A failed encryption is reported only through Send's result, not as a connection error.
    EXPECT_EQ(errors.load(), 0);
  }
}

TEST(DesktopConnectionTest, FailedWriteReportsTheConnectionToTheErrorCallback) {
  DesktopPeer pair;
  // The id needs more than 32 bits, so the expected reports below show that it reaches the
  // callback whole.
  auto connection = std::make_shared<DesktopConnection>(pair.ServiceEnd(), 0x700000009);
  std::vector<int64_t> reported;
  connection->SetErrorCallback([&](int64_t id) { reported.push_back(id); });
  pair.ClosePeer();  // the client went away: writing must fail, not kill the process

  std::vector<uint8_t> buffer = Pattern(10, 16);
  EXPECT_FALSE(connection->Send(buffer, 10));
  connection->Close();
  EXPECT_FALSE(connection->Send(buffer, 10));  // closed: fails the same way
  // Both the failed write and the send after Close are reported, each with the connection's id.
  EXPECT_EQ(reported, (std::vector<int64_t>{0x700000009, 0x700000009}));

  // A null callback is accepted, and later failures then call nothing.
  connection->SetErrorCallback(nullptr);
  EXPECT_FALSE(connection->Send(buffer, 10));  // no callback: just false
}

// A desktop client that stops reading holds a send only until its time-out, and never holds up
// Close or any other member of the connection; a send still running when the connection is closed
// ends at once, and only then is the descriptor closed.
TEST(DesktopConnectionTest, APeerThatStopsReadingHoldsASendOnlyUntilItsTimeOut) {
  DesktopPeer pair;
  // After this, the peer reads nothing and the next write on the service end would block.
  pair.FillServiceEnd();
  const int fd = pair.ServiceEnd();
  auto connection = std::make_shared<DesktopConnection>(fd, 5);
  std::atomic<int> errors{0};
  connection->SetErrorCallback([&](int64_t) { ++errors; });
  std::vector<uint8_t> buffer = Pattern(200, 16);

  const auto start = std::chrono::steady_clock::now();
  // The third argument is the send's time-out in milliseconds.
  auto timed = std::async(std::launch::async, [&] { return connection->Send(buffer, 200, 300); });
  // The destructor of a std::async future waits for its task. On failure the peer is drained so
  // that the blocked send can finish, rather than hang the test.
  if (timed.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the send ignored its time-out";
    while (timed.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      pair.DrainPeer();
  }
  EXPECT_FALSE(timed.get());
  const auto took = std::chrono::steady_clock::now() - start;
  // This is 10 ms below the 300 ms time-out, to allow for clock granularity.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(3));
  // Running out of time counts as one connection error.
  EXPECT_EQ(errors.load(), 1);

  // A send that would wait a minute: the connection stays usable and Close does not wait for it.
  std::vector<uint8_t> other = Pattern(200, 16);
  auto stuck = std::async(std::launch::async, [&] { return connection->Send(other, 200, 60000); });
  // This gives the second send time to reach the blocked write before the assertion below checks
  // that it is still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection->IsOpen());
  std::vector<uint8_t> third = Pattern(10, 16);
  EXPECT_FALSE(connection->Send(third, 10, 100)) << "busy: gives up at its own time-out";
  connection->Close();
  // Close must return well before the 60-second time-out of the send still running.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(1));
  if (stuck.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    ADD_FAILURE() << "closing did not end the running send";
    while (stuck.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      pair.DrainPeer();
  }
  EXPECT_FALSE(stuck.get());
  // F_GETFD fails on a descriptor that is no longer open.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed once the send let go of it";
}

// A send that ends part-way leaves the peer inside a message: whatever came next would be read as
// its rest. The connection is shut down then, so the peer gets the part and then the end of the
// stream, and nothing of any later send.
TEST(DesktopConnectionTest, ASendThatEndsPartWayShutsTheConnectionDown) {
  DesktopPeer pair;
  const int small = 4096;
  // The send buffer stays far below 200000 bytes, so without a reader the large send cannot
  // complete within its 200 ms.
  ASSERT_EQ(::setsockopt(pair.ServiceEnd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  auto connection = std::make_shared<DesktopConnection>(pair.ServiceEnd(), 12);
  std::atomic<int> errors{0};
  connection->SetErrorCallback([&](int64_t) { ++errors; });
  std::vector<uint8_t> large = Pattern(200000, 16);

  EXPECT_FALSE(connection->Send(large, 200000, 200)) << "the peer reads nothing meanwhile";
  EXPECT_EQ(errors.load(), 1);
  // The part-way failure closes the connection as well as reporting it.
  EXPECT_FALSE(connection->IsOpen());

  // The peer reads again: it gets the start of the message and then the end of the stream.
  bool ended = false;
  // This returns on the end of the stream, or after 300 ms with nothing more arriving.
  std::vector<uint8_t> received = pair.ReadUntilEndOrQuiet(300, &ended);
  EXPECT_TRUE(ended) << "the connection was left open";
  ASSERT_GT(received.size(), 0u) << "the message never started";
  ASSERT_LT(received.size(), 200000u);
  // What arrived must be an unbroken prefix of the message.
  EXPECT_EQ(received, std::vector<uint8_t>(large.begin(), large.begin() + received.size()));

  std::vector<uint8_t> next = Pattern(10, 16);
  // A send after the shutdown fails, and is reported again as a second error.
  EXPECT_FALSE(connection->Send(next, 10, 200));
  EXPECT_EQ(errors.load(), 2);
  received = pair.ReadUntilEndOrQuiet(300, &ended);
  // Anything read here after the end of the stream would mean that the later send wrote to the
  // peer.
  EXPECT_TRUE(received.empty()) << received.size() << " bytes of a later message followed";
  connection->Close();
}

TEST(DesktopConnectionTest, SecondCloseLeavesAReusedDescriptorAlone) {
  DesktopPeer pair;
  auto connection = std::make_shared<DesktopConnection>(pair.ServiceEnd(), 1);
  const int number = pair.ServiceEnd();
  connection->Close();
  EXPECT_FALSE(connection->IsOpen());

  // The freed descriptor number is handed out again to an unrelated file.
  const int reused = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(reused, number);
  connection->Close();
  // The second Close must see that the connection is already closed, and not close the number
  // again.
  EXPECT_NE(::fcntl(reused, F_GETFD), -1) << "Close closed a descriptor it no longer owned";
  ::close(reused);
}

TEST(DesktopConnectionTest, CloseStopsTheServingThreadFromOutsideAndFromInside) {
  {
    DesktopPeer pair;
    std::atomic<bool> served{false};
    std::atomic<bool> left{false};
    auto connection =
        std::make_shared<DesktopConnection>(pair.ServiceEnd(), 2, [&](DesktopConnection& self) {
          served = true;
          while (!self.IsStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          left = true;
        });
    connection->Start();
    EXPECT_NE(connection->GetThreadId(), 0u);
    while (!served) std::this_thread::yield();
    connection->Close();
    // `left` is already true when Close returns, so Close waited for the serving thread to finish.
    EXPECT_TRUE(left.load());
    EXPECT_FALSE(connection->IsStarted());
  }
  {
    DesktopPeer pair;
    std::atomic<bool> closedInside{false};
    auto connection =
        std::make_shared<DesktopConnection>(pair.ServiceEnd(), 3, [&](DesktopConnection& self) {
          self.Close();  // must not wait for its own thread
          closedInside = !self.IsOpen();
        });
    connection->Start();
    while (!closedInside) std::this_thread::yield();
    // A second Close from outside, after the one made inside the thread, must still return.
    connection->Close();
    // The inner Close ended the stream without writing anything.
    EXPECT_TRUE(pair.ReadToEnd().empty());
  }
  {
    DesktopPeer pair;
    auto idle = std::make_shared<DesktopConnection>(pair.ServiceEnd(), 4);  // no serve function
    idle->Start();
    idle->Close();
    // Without a serve function, Start and Close still leave the connection not started.
    EXPECT_FALSE(idle->IsStarted());
  }
}

TEST(DesktopConnectionTest, NotificationConnectionIsEmptyUntilGiven) {
  DesktopPeer one;
  DesktopPeer two;
  auto main = std::make_shared<DesktopConnection>(one.ServiceEnd(), 10);
  auto notifications = std::make_shared<DesktopConnection>(two.ServiceEnd(), 11);
  // No notification connection is set by the constructor.
  EXPECT_EQ(main->GetNotificationConnection(), nullptr);
  main->SetNotificationConnection(notifications);
  // Get returns the same shared object that was given.
  EXPECT_EQ(main->GetNotificationConnection(), notifications);
}

}  // namespace
