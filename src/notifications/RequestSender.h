#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "foundation/CriticalSection.h"
#include "notifications/Request.h"

namespace ServerLib {
class DesktopConnection;
}

namespace RequestLib {

// Numbers requests, keeps each one until its reply (or its wait's end), logs it, writes it to a
// desktop connection and waits for its reply.
// Thread safety: every member may be called from any thread; identifiers are unique and
// increase by one per request. No lock is held while waiting or writing.
class RequestSender {
 public:
  // `lastRequestId` is the identifier before the first request (the first gets one more).
  // `markOnTimeout`: a request whose wait times out gets Request::kTimedOutReplyBit in its reply.
  explicit RequestSender(int64_t lastRequestId = 0, bool markOnTimeout = false);
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;

  // Clears the request's reply, stamps it with the next identifier, records it as pending, logs
  // it and writes a copy of its bytes (with room for the connection's cipher) to `connection`.
  // Whether the write succeeded is not reported: the reply simply never comes. The write gives up
  // after DesktopConnection::kDefaultSendTimeoutMs. A null connection is not written to; a null
  // request does nothing.
  void SvcCall(const std::shared_ptr<ServerLib::DesktopConnection>& connection,
               const std::shared_ptr<Request>& request);

  // SvcCall, then waits for the reply; `timeoutMs` bounds both together (a write to a peer that
  // stops reading gives up at the time-out, and the reply is awaited for what is left). A request
  // whose wait times out leaves the pending requests (and is marked when configured). Returns the
  // request's reply (all zero when none came).
  Reply SendAndWait(const uint32_t& timeoutMs,
                    const std::shared_ptr<ServerLib::DesktopConnection>& connection,
                    const std::shared_ptr<Request>& request);

  // Hands a received reply to the pending request with identifier `requestId`: stores the
  // reply, wakes its waiter and removes it from the pending requests. False when no such
  // request is pending (already answered, timed out or never sent).
  bool CompleteRequest(int64_t requestId, const Reply& reply);

  size_t PendingCount() const;
  int64_t GetLastRequestId() const;

 private:
  // SvcCall with a bound on the write.
  void Post(const std::shared_ptr<ServerLib::DesktopConnection>& connection,
            const std::shared_ptr<Request>& request, uint32_t sendTimeoutMs);

  mutable UtilsLib::CriticalSection lock_;  // guards lastRequestId_ and pending_
  int64_t lastRequestId_;
  std::map<int64_t, std::shared_ptr<Request>> pending_;
  const bool markOnTimeout_;
};

}  // namespace RequestLib
