// Label: threaded
#include "notifications/RequestSender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AesCipher.h"
#include "foundation/Logger.h"
#include "notifications/ConnectionKey.h"
#include "notifications/DesktopConnection.h"
#include "notifications/DesktopPeer.h"
#include "notifications/UpdateConnectionStatusRequest.h"
#include "support/TempDir.h"

namespace {

using RequestLib::Reply;
using RequestLib::Request;
using RequestLib::RequestSender;
using RequestLib::UpdateConnectionStatusRequest;
using ServerLib::DesktopConnection;

using Frame = NotificationTest::ReceivedRequest;

// The client end of a desktop connection.
class Client {
 public:
  // The connection is built on the peer's service end with 5 as its number, which the log line
  // checked below shows as "Connection: 5".
  Client() : connection(std::make_shared<DesktopConnection>(peer.ServiceEnd(), 5)) {}
  ~Client() { connection->Close(); }
  // Reads one whole request from the peer's side of the connection, as the desktop would receive
  // it.
  bool ReadFrame(Frame* frame) { return peer.ReadRequest(frame); }

  // The peer must be declared before the connection: members are built in declaration order, and
  // the connection's constructor already uses peer.ServiceEnd().
  NotificationTest::DesktopPeer peer;
  std::shared_ptr<DesktopConnection> connection;
};

// Only the title is set, so every other field of the status is written with its default value.
std::shared_ptr<UpdateConnectionStatusRequest> MakeRequest(const std::string& title) {
  UtilsLib::OpStatus status;
  status.title = title;
  return std::make_shared<UpdateConnectionStatusRequest>(status);
}

// The request's buffer is larger than the request, so only the first GetLength() bytes are what
// goes on the wire.
std::vector<uint8_t> WireBytes(const Request& request) {
  return std::vector<uint8_t>(request.GetBuffer().begin(),
                              request.GetBuffer().begin() + request.GetLength());
}

TEST(RequestSenderTest, SvcCallNumbersRecordsLogsAndSendsTheRequest) {
  TestSupport::TempDir dir;
  LoggingLib::Logger& logger = LoggingLib::Logger::Instance();
  // The logger is a process-wide instance, so it is pointed at this test's own file before
  // anything is logged.
  logger.Open(dir.File("log.txt"), 1, 1);

  Client client;
  RequestSender sender;
  auto first = MakeRequest("t");
  auto second = MakeRequest("u");
  // A request has identifier 0 until a sender numbers it.
  EXPECT_EQ(first->GetRequestId(), 0);

  // SvcCall does not wait for a reply: each call numbers the request from 1 upwards, keeps it as
  // pending and writes it, so two calls leave two pending.
  sender.SvcCall(client.connection, first);
  sender.SvcCall(client.connection, second);
  EXPECT_EQ(first->GetRequestId(), 1);
  EXPECT_EQ(second->GetRequestId(), 2);
  EXPECT_EQ(sender.PendingCount(), 2u);

  Frame frame;
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.id, 1);
  // 83 is the type of UpdateConnectionStatusRequest, as the name lookup in the request tests
  // shows.
  EXPECT_EQ(frame.type, 83);
  EXPECT_EQ(frame.bytes, WireBytes(*first));
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.bytes, WireBytes(*second));

  // Without the flush the line may still be buffered and missing from the file.
  logger.Flush();
  const std::string log = TestSupport::ReadFile(dir.File("log.txt"));
  EXPECT_NE(log.find("SvcCall:: Connection: 5, RequestId: 1, Request_UpdateConnectionStatus:: "
                     "Title: t, Message: , SubMessage: \r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("RequestId: 2, "), std::string::npos);
}

TEST(RequestSenderTest, NumberingContinuesFromTheGivenIdentifierAcrossTheLowWord) {
  // The sender starts from the given identifier and numbers the next request one past it, so
  // 0xFFFFFFFF gives 0x100000000 and the count carries into the high 32 bits.
  RequestSender sender(0xFFFFFFFF);
  auto request = MakeRequest("");
  sender.SvcCall(nullptr, request);  // no connection: numbered and recorded, nothing written
  EXPECT_EQ(request->GetRequestId(), 0x100000000);
  // Header bytes 6 to 13 hold the identifier, low word first: 0x100000000 is written as 0,0,0,0
  // and then 1,0,0,0.
  const std::vector<uint8_t> id(request->GetBuffer().begin() + 6,
                                request->GetBuffer().begin() + 14);
  EXPECT_EQ(id, (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(sender.GetLastRequestId(), 0x100000000);
}

TEST(RequestSenderTest, SendAndWaitReturnsTheReplyDeliveredForItsIdentifier) {
  Client client;
  // Starting from 41, the one request sent here is numbered 42, the identifier used after the
  // reply.
  RequestSender sender(41);
  Reply reply;
  // Two header bytes and the data are set so that a returned reply can be told apart from a
  // default one.
  reply.header[0] = 0x11;
  reply.header[13] = 0x01;
  reply.data = {7, 9};

  std::atomic<bool> completed{false};
  // The responder answers with the identifier it read from the frame, which releases SendAndWait
  // on the test thread.
  std::thread responder([&] {
    Frame frame;
    if (client.ReadFrame(&frame)) completed = sender.CompleteRequest(frame.id, reply);
  });
  const Reply got = sender.SendAndWait(10000, client.connection, MakeRequest("x"));
  responder.join();

  EXPECT_TRUE(completed.load());
  EXPECT_EQ(got.header, reply.header);
  EXPECT_EQ(got.data, reply.data);
  EXPECT_EQ(sender.PendingCount(), 0u);
  // Once answered, the request is no longer pending, so a second completion for 42 is refused.
  EXPECT_FALSE(sender.CompleteRequest(42, reply));  // already answered
}

TEST(RequestSenderTest, TimedOutRequestLeavesThePendingRequests) {
  // The second constructor argument decides whether a timed-out reply carries kTimedOutReplyBit in
  // header byte 13.
  for (bool mark : {false, true}) {
    SCOPED_TRACE(mark);
    Client client;
    RequestSender sender(0, mark);
    auto request = MakeRequest("late");
    const Reply got = sender.SendAndWait(20, client.connection, request);

    // A timed-out request is removed from the pending ones, which is why the late completion below
    // returns false.
    EXPECT_EQ(sender.PendingCount(), 0u);
    EXPECT_EQ(got.header[13], mark ? Request::kTimedOutReplyBit : 0);
    EXPECT_EQ(got.data, (std::array<uint32_t, 2>{0, 0}));
    EXPECT_FALSE(sender.CompleteRequest(request->GetRequestId(), Reply{}));  // too late
  }
}

TEST(RequestSenderTest, KeyedConnectionGetsTheCipherTextAndTheRequestStaysPlain) {
  Client client;
  client.connection->SetKey(std::make_unique<ServerLib::ConnectionKey>("pass", "1234567890abcdef"));
  RequestSender sender;
  // 96 is 86 rounded up to whole 16-byte AES blocks.
  auto request = MakeRequest("");  // 86 bytes: encrypted to 96
  sender.SvcCall(client.connection, request);

  std::vector<uint8_t> received(96);
  // Exactly the cipher text arrives; NothingReceived then shows that nothing else, such as a plain
  // copy, was written.
  ASSERT_TRUE(client.peer.ReadExactly(received.data(), received.size()));
  EXPECT_TRUE(client.peer.NothingReceived());
  SecurityLib::AesCipher cipher("pass", "1234567890abcdef");
  ASSERT_TRUE(cipher.Decrypt(received));
  EXPECT_EQ(received, WireBytes(*request));
  // Encryption works on what is sent, so the request's own buffer still holds the plain bytes,
  // type 83 first.
  EXPECT_EQ(request->GetBuffer()[0], 83);
}

TEST(RequestSenderTest, ConcurrentSendsGetUniqueIdentifiersAndNeverInterleave) {
  Client client;
  RequestSender sender;
  constexpr int kThreads = 8;
  constexpr int kEach = 25;

  // Only the responder thread writes this set, and it is read only after that thread is joined.
  std::set<int64_t> seen;
  std::atomic<int> broken{0};
  std::thread responder([&] {
    Frame frame;
    // The loop stops after 8 × 25 = 200 frames, one for each request sent, or earlier if reading
    // fails.
    for (int i = 0; i < kThreads * kEach && client.ReadFrame(&frame); ++i) {
      // Every frame must be one whole request: type 83 and its own title back.
      if (frame.type != 83 || frame.title.size() != 6 || frame.title.rfind("req-", 0) != 0)
        ++broken;
      seen.insert(frame.id);
      Reply reply;
      // The reply carries the identifier it answers, so each sending thread can check it was woken
      // with its own reply.
      reply.data[0] = static_cast<uint32_t>(frame.id);
      sender.CompleteRequest(frame.id, reply);
    }
  });
  std::vector<std::thread> senders;
  std::atomic<int> wrongReplies{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread number and i % 10 are one digit each, so every title has six characters, e.g.
        // "req-37"; a frame built from parts of two requests would fail the check above.
        auto request = MakeRequest("req-" + std::to_string(t) + std::to_string(i % 10));
        const Reply reply = sender.SendAndWait(10000, client.connection, request);
        if (reply.data[0] != static_cast<uint32_t>(request->GetRequestId())) ++wrongReplies;
      }
    });
  }
  for (auto& thread : senders) thread.join();
  responder.join();

  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(wrongReplies.load(), 0);
  // Identifiers 1 to 200 each appear once: no two threads were given the same one.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), kThreads * kEach);
  EXPECT_EQ(sender.PendingCount(), 0u);
}

}  // namespace
