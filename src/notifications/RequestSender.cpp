/*
 * Gives each request a fresh identifier under one lock, keeps it in a map of pending requests,
 * then logs it and writes a padded copy of its bytes to a desktop connection. SendAndWait then
 * blocks on the request's own wait for a reply. A reply reaches its waiter through
 * CompleteRequest, which finds the request by identifier, removes it and stores the reply.
 * Whichever of CompleteRequest and a timed-out SendAndWait removes the map entry first decides the
 * outcome, so a request is never both answered and marked timed out.
 */
#include "notifications/RequestSender.h"

#include <chrono>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/ScopedLock.h"
#include "notifications/ConnectionKey.h"
#include "notifications/DesktopConnection.h"

namespace RequestLib {

RequestSender::RequestSender(int64_t lastRequestId, bool markOnTimeout)
    : lastRequestId_(lastRequestId), markOnTimeout_(markOnTimeout) {}

void RequestSender::SvcCall(const std::shared_ptr<ServerLib::DesktopConnection>& connection,
                            const std::shared_ptr<Request>& request) {
  Post(connection, request, ServerLib::DesktopConnection::kDefaultSendTimeoutMs);
}

void RequestSender::Post(const std::shared_ptr<ServerLib::DesktopConnection>& connection,
                         const std::shared_ptr<Request>& request, uint32_t sendTimeoutMs) {
  if (!request) return;
  // Clears any earlier reply before the request is stamped and becomes pending, so a reused
  // request cannot return its previous answer.
  request->ResetReply();
  int64_t requestId = 0;
  {
    UtilsLib::ScopedLock guard(lock_);
    // Pre-increment: with a starting value of 0 the first request gets 1. The identifier and the
    // map entry are set under the same lock, so CompleteRequest never finds an unnumbered entry.
    requestId = ++lastRequestId_;
    request->SetRequestId(requestId);
    pending_[requestId] = request;
  }

  // The request is logged even without a connection, with connection 0.
  const int64_t connectionId = connection ? connection->GetConnectionId() : 0;
  LoggingLib::Logger::Instance().LogCategory1(
      "SvcCall:: Connection: %d, RequestId: %d, %s", static_cast<int>(connectionId),
      static_cast<int>(requestId), request->ToString().c_str());
  // With a null connection the request stays pending; SendAndWait later removes it when its wait
  // ends, and after SvcCall only CompleteRequest removes it.
  if (!connection) return;

  // A copy, so the request stays plain, with room for the cipher's final block.
  const uint32_t length = request->GetLength();
  const std::vector<uint8_t>& source = request->GetBuffer();
  std::vector<uint8_t> buffer(source.begin(), source.begin() + length);
  // Zero padding of kBlockSize bytes follows the request's bytes: a length of 100 gives a buffer
  // of 100 + kBlockSize bytes, of which Send is told 100.
  buffer.resize(static_cast<size_t>(length) + ServerLib::ConnectionKey::kBlockSize, 0);
  connection->Send(buffer, length, sendTimeoutMs);
}

Reply RequestSender::SendAndWait(const uint32_t& timeoutMs,
                                 const std::shared_ptr<ServerLib::DesktopConnection>& connection,
                                 const std::shared_ptr<Request>& request) {
  if (!request) return Reply{};
  // The time-out bounds the whole call: the write to a peer that stops reading included.
  const auto start = std::chrono::steady_clock::now();
  Post(connection, request, timeoutMs);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // The wait gets what the write left: a 500 ms time-out after a 120 ms write leaves 380 ms; a 600
  // ms write leaves 0 instead of an unsigned wrap-around.
  const uint32_t left =
      spent.count() >= timeoutMs ? 0 : timeoutMs - static_cast<uint32_t>(spent.count());
  if (!request->WaitForReply(left)) {
    bool removed = false;
    {
      UtilsLib::ScopedLock guard(lock_);
      auto found = pending_.find(request->GetRequestId());
      // Removes the entry only if it still holds this very request; otherwise CompleteRequest
      // already took it.
      if (found != pending_.end() && found->second == request) {
        pending_.erase(found);
        removed = true;
      }
    }
    // Not removed: its reply arrived just after the wait ended and is already stored.
    if (removed && markOnTimeout_) request->MarkTimedOut();
  }
  // Returned whether or not a reply came.
  return request->GetReply();
}

bool RequestSender::CompleteRequest(int64_t requestId, const Reply& reply) {
  std::shared_ptr<Request> request;
  {
    UtilsLib::ScopedLock guard(lock_);
    auto found = pending_.find(requestId);
    if (found == pending_.end()) return false;
    request = found->second;
    pending_.erase(found);
  }
  // The reply is stored and the waiter woken after the lock is released, so the waiter never needs
  // lock_ to wake.
  request->SetReply(reply);
  return true;
}

size_t RequestSender::PendingCount() const {
  UtilsLib::ScopedLock guard(lock_);
  return pending_.size();
}

int64_t RequestSender::GetLastRequestId() const {
  UtilsLib::ScopedLock guard(lock_);
  return lastRequestId_;
}

}  // namespace RequestLib
