#pragma once

#include <cpprest/http_client.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud_client/DiagnosesException.h"
#include "cloud_client/IOpStatusHandler.h"
#include "cloud_client/IOpStatusHandlerProvider.h"
#include "cloud_client/ITokenProvider.h"
#include "platform/BoundedHttpClient.h"

namespace UtilsLib {
class Clock;
}

namespace KumuloClientLib {

// Base of the cloud operation classes: holds an HTTP client bound to one base URL (made from the
// base URL and configuration of the client it is given, with redirects off and answers bounded,
// see Platform::BoundedHttpClient), the token provider and the status-handler provider, and runs
// every request through GetResponse.
//
// Thread safety: no lock; one object may run requests from several threads at once (each call
// keeps its state on its own stack). Both providers must be non-null.
class ImplBase {
 public:
  // What a request does once a stop of the service is asked for (UtilsLib::ServiceStop).
  enum class AfterStop {
    // Nothing is sent (the default): a stopping service starts no new work on the server.
    kNotSent,
    // Still sent, in one attempt whose time-out is the stop deadline: for the few requests that
    // give back what the service holds on the server (the report of a stored payload, the release
    // of a lock), so that a stop with a reachable server leaves nothing behind.
    kOneShortAttempt,
  };

  // The time-out of a kOneShortAttempt attempt during a stop (never longer than the client's).
  static constexpr std::chrono::milliseconds kDefaultStopDeadline{10000};

  ImplBase(std::shared_ptr<ITokenProvider> tokenProvider,
           std::shared_ptr<IOpStatusHandlerProvider> opStatusProvider,
           const web::http::client::http_client& client);
  ~ImplBase();

  // A response GetResponse accepted, and whether its body's JSON text holds a comment (a '/'
  // outside a string, see ScanJsonText), which the readers refuse (ReadJsonBody).
  struct Answer : web::http::http_response {
    bool holdsComment = false;
  };

  // The calling thread's status handler, from the provider.
  std::shared_ptr<IOpStatusHandler> GetOpStatusHandler();

  // Sends `request` (method and relative URI already set) with the standard headers, the token
  // and `body` (sent as JSON at every attempt), and returns the first response whose status is
  // one of `acceptedStatuses`. Every failure ends as DiagnosesException: at most four attempts,
  // waits of 300, 600 and 1200 ms between them; 403, 404, 420, 503 and a 400 with a diagnosis
  // body are final; a 401 retries only when the token provider agrees. An empty token sends
  // nothing and counts as a 401. Exceptions from GetApplicationName/OnTokenRejected pass through.
  // Once a stop of the service is asked for (UtilsLib::ServiceStop), with `afterStop` kNotSent,
  // nothing is sent: a new request fails at once (connection code 0, service error code 20011), a
  // stop that comes while the token is fetched keeps that attempt's request from being sent (same
  // failure). With kOneShortAttempt the attempt is sent all the same, through a copy of the client
  // whose time-out is the stop deadline (see SetStopDeadline). Either way the failure of the
  // attempt in flight ends the request without a retry wait or another attempt.
  // The returned response's body has fully arrived and a gzip or deflate body is already
  // inflated (its content type kept). The standard headers stay set on `request`.
  // Every attempt ends within AttemptTimeout() all told. No redirect is followed: a 3xx answer
  // is a failed answer like any other status that is not accepted. An answer whose body, as it
  // arrives or once inflated, is larger than the answer limit (or whose status line, headers and
  // framing bring more than BoundedHttpClient::kWireMargin beside it), or an accepted answer
  // holding more JSON values than JsonValueLimit allows (as ScanJsonText counts them, in the pass
  // that also finds whether the text holds a comment, which that count cannot follow: see
  // Answer), ends the request at once as a local failure (connection code 20011),
  // without another attempt: it would come back alike. The request and response dumps show at
  // most the first kilobyte of a body. A header value holding CR, LF
  // or NUL (the token, the application name, the client id, any header of `request`) is never
  // sent: the call fails at once, without a retry, with connection code 20011. A failed answer's
  // body is read as JSON whatever its content type (null when it is not JSON or is larger than
  // kFailureBodyLimit).
  Answer GetResponse(web::http::http_request& request, const std::optional<web::json::value>& body,
                     const std::vector<int32_t>& acceptedStatuses,
                     AfterStop afterStop = AfterStop::kNotSent);
  // As GetResponse, after setting "Kumulo-ClientId" (replacing any value) to `clientId`.
  Answer GetResponseWithClientId(web::http::http_request& request, const std::string& clientId,
                                 const std::optional<web::json::value>& body,
                                 const std::vector<int32_t>& acceptedStatuses,
                                 AfterStop afterStop = AfterStop::kNotSent);

  // The largest answer body accepted, as it arrives and once inflated.
  static constexpr size_t kDefaultAnswerLimit = 64u * 1024u * 1024u;
  // The largest failure body read for its diagnosis; a longer one counts as no JSON.
  static constexpr size_t kFailureBodyLimit = 64u * 1024u;
  // The most JSON values (objects, arrays, members and elements) an accepted answer of
  // `bodyBytes` bytes may hold: kJsonValuesAlways, plus one for every kJsonBytesPerValue bytes.
  // Each value read costs up to about 120 bytes however few bytes it takes in the text, so this
  // keeps what reading an answer as JSON costs to a few times its size. A page of verbs holds
  // about ten values per verb, and a verb takes far more than ten times kJsonBytesPerValue bytes
  // (its checksum alone 32, its content at least 44).
  static size_t JsonValueLimit(size_t bodyBytes);
  static constexpr size_t kJsonValuesAlways = 65536;
  static constexpr size_t kJsonBytesPerValue = 16;
  // Replaces the answer limit (tests). Set it before the object is shared between threads.
  void SetAnswerLimit(size_t limit);

  // How long one attempt may take all told, from connecting to the body's last byte: the time-out
  // of the HTTP client this object was given. An answer that trickles in fails its attempt when
  // this has passed (a transport time-out, 12002).
  std::chrono::milliseconds AttemptTimeout() const;

  // The clock that times the waits between attempts; the system clock unless replaced, null
  // restores it. Set it before the object is shared between threads.
  void SetClock(std::shared_ptr<UtilsLib::Clock> clock);

  // Replaces the stop deadline (tests). Set it before the object is shared between threads.
  void SetStopDeadline(std::chrono::milliseconds deadline);

 private:
  // The steps of GetResponse, in the order it takes them.

  // Sets "Kumulo-Application", "Connection" and "Accept-Encoding" on `headers` (replacing any
  // value), then throws DiagnosesException (20011) if any header value may not be sent.
  void SetStandardHeaders(web::http::http_headers& headers);
  // One attempt: asks for the token (kept in `token`, empty when the provider fails), sends the
  // request and reads its answer into `result`. Returns the attempt's failure, none when `result`
  // holds an accepted answer. Throws DiagnosesException for a failure that ends the request at
  // once (a refused header, an answer over its limit).
  std::optional<DiagnosesException> RunAttempt(web::http::http_request& request,
                                               const std::optional<web::json::value>& body,
                                               const std::vector<int32_t>& acceptedStatuses,
                                               bool sentAfterStop, int32_t retry,
                                               std::string& token, Answer& result);
  // Sets "Authorization" to `token` and "Content-Type" on `request`, sends a copy of it with
  // `body`, logging the method line and the request dump, and returns the whole answer. Throws
  // for a token that may not be sent and for a failed exchange; RunAttempt decides what each ends.
  Platform::BoundedHttpClient::Answer SendAttempt(web::http::http_request& request,
                                                  const std::optional<web::json::value>& body,
                                                  bool sentAfterStop, int32_t retry,
                                                  const std::string& token);
  // AttemptTimeout(), or at most the stop deadline (logged) for the one attempt a stop allows.
  std::chrono::milliseconds TimeoutOfAttempt(bool sentAfterStop) const;
  // Inflates the answer's body, logs the response dump and copies the answer into `result`.
  // Returns the failure when its status is not one of `acceptedStatuses`; throws AnswerTooLarge
  // when its body, or an accepted answer's JSON value count, is over its limit.
  std::optional<DiagnosesException> ReadAnswer(Platform::BoundedHttpClient::Answer answer,
                                               const std::vector<int32_t>& acceptedStatuses,
                                               int32_t retry, const std::string& token,
                                               Answer& result);
  // Whether `failure` may be retried: a 401 as the token provider decides (given `token`, the
  // token of the failed attempt), never 403, 404, 420 or 503, a 400 only without a diagnosis body,
  // any other failure always.
  bool MayRetry(const DiagnosesException& failure, const std::string& token);

  std::shared_ptr<Platform::BoundedHttpClient> http_;
  std::shared_ptr<ITokenProvider> tokenProvider_;
  std::shared_ptr<IOpStatusHandlerProvider> opStatusProvider_;
  std::shared_ptr<UtilsLib::Clock> clock_;
  size_t answerLimit_ = kDefaultAnswerLimit;
  std::chrono::milliseconds stopDeadline_ = kDefaultStopDeadline;
};

}  // namespace KumuloClientLib
