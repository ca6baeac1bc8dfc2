#pragma once

#include <cpprest/http_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Platform {

// An HTTP client whose every exchange is bounded in time, in memory and in where it goes:
// - no redirect is followed: a 3xx answer is returned like any other status;
// - every TLS connection it opens is watched as its records arrive: once more than `limit` +
//   kWireMargin bytes of one answer (status line, headers, chunk framing and body together, as
//   TLS records with their few bytes of overhead each, counted from the request's last record
//   of application data written; what a peer makes the client write in the middle of an answer,
//   a renegotiation or a key update, does not start the count again) have arrived, the
//   connection reads no more and the exchange fails with AnswerTooLarge; so no framing and no
//   header flood can make it hold more than about that much. A plain http exchange (a proxy's
//   answer to the tunnel request) is not watched;
// - the headers are held to much less: while the only exchange in flight on this client still
//   waits for its headers, its connection reads at most kHeaderLimit + kWireMargin bytes (the
//   headers and what little of the body comes with them) before the exchange fails with
//   AnswerTooLarge, however many short header lines that makes. With several exchanges in flight
//   at once only the whole limit above applies (which connection serves which is not known);
// - the body is further limited by LimitAnswerBody (AnswerTooLarge as soon as it goes over);
// - Exchange ends within its time-out all told (connecting, sending, headers and body), however
//   slowly the answer trickles in.
//
// The AnswerTooLarge of the wire watch names the limit that stopped the answer: kHeaderLimit for
// the headers, the client's limit otherwise.
//
// Thread safety: Exchange may run from several threads at once. An answer stopped by the wire
// watch is told apart from other failures by a count shared by the client's connections, so a
// failure of another exchange of the same client at the very same moment may be reported as
// AnswerTooLarge too (naming either limit); either is a failed exchange.
class BoundedHttpClient {
 public:
  // What an answer may bring beside its body before the wire watch stops it.
  static constexpr size_t kWireMargin = 256u * 1024u;
  // What the status line and headers of an answer may take, without their margin.
  static constexpr size_t kHeaderLimit = 1024u * 1024u;

  // Copies `config` (its time-out stays the limit of inactivity within an exchange), turns off
  // redirects and adds the wire watch; any ssl context callback of `config` still runs first.
  // Throws what the HTTP library throws for a bad URI.
  BoundedHttpClient(const web::uri& baseUri, web::http::client::http_client_config config,
                    size_t limit);
  ~BoundedHttpClient();
  BoundedHttpClient(const BoundedHttpClient&) = delete;
  BoundedHttpClient& operator=(const BoundedHttpClient&) = delete;

  // A whole answer: the response (its body already read) and the body's bytes as they came.
  struct Answer {
    web::http::http_response response;
    std::vector<unsigned char> body;
  };

  // Sends `request` (sent once: pass a fresh one for each exchange) and waits for its whole
  // answer, at most `timeout` from the call. Throws:
  // - AnswerTooLarge when the answer goes over the limit (body or wire);
  // - web::http::http_exception with ETIMEDOUT (std::errc::timed_out) when `timeout` passes
  //   first; the exchange is cancelled and its connection closed;
  // - whatever the HTTP library throws for other failures (transport: http_exception).
  Answer Exchange(web::http::http_request request, std::chrono::milliseconds timeout);

  size_t Limit() const { return limit_; }
  const web::http::client::http_client& Client() const { return client_; }

  // What the wire watch shares with the connections: limits, count of answers it stopped and
  // the exchanges in flight with their responses (each becomes ready, on the thread that reads
  // its connection, as soon as its headers are read and before any more of the body is asked for).
  struct Watch {
    size_t wireLimit = 0;
    size_t headerLimit = 0;
    std::atomic<uint64_t> trips{0};
    std::atomic<uint64_t> headerTrips{0};  // of trips, those stopped by the header limit
    std::mutex mutex;
    std::condition_variable sent;  // an exchange's response became known
    uint64_t nextExchange = 0;
    std::map<uint64_t, std::optional<pplx::task<web::http::http_response>>> inFlight;

    // Whether exactly one exchange is in flight and it still waits for its headers; waits a
    // little for its response to be known when the request went out before that.
    bool SoleExchangeAwaitsHeaders();
  };

 private:
  size_t limit_;
  std::shared_ptr<Watch> watch_;
  web::http::client::http_client client_;
};

}  // namespace Platform
