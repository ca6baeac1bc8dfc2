#include "cloud_client/ImplBase.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <sstream>
#include <utility>

#include "cloud_client/DiagnosesException.h"
#include "cloud_client/OperationSupport.h"
#include "cloud_client/TransportError.h"
#include "foundation/Clock.h"
#include "foundation/GzipInflate.h"
#include "foundation/Logger.h"
#include "foundation/ServiceStop.h"
#include "foundation/Utf8Cut.h"
#include "platform/AnswerTooLarge.h"

namespace KumuloClientLib {
namespace {

constexpr uint32_t kTraceProgress = 1;
constexpr uint32_t kTraceError = 4;
constexpr uint32_t kTraceDump = 8;
constexpr uint32_t kCategoryRest = 4;
constexpr const char* kMask = "********";
// The failure of a request that a stopping service does not send.
constexpr const char* kStoppingText = "The service is stopping; the request was not sent";
// How much of a body a request or response dump shows.
constexpr size_t kDumpBodyBytes = 1024;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The text form of a request or response with the "Authorization" value, and the token wherever
// else it appears, replaced by asterisks.
std::string MaskedDump(const std::string& dump, const std::string& token) {
  std::istringstream in(dump);
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    if (Lower(line.substr(0, 14)) == "authorization:") line = line.substr(0, 14) + " " + kMask;
    out += line;
    if (!in.eof()) out += '\n';
  }
  ReplaceAll(out, token, kMask);
  size_t blank = token.find(' ');
  if (blank != std::string::npos && token.size() - blank > 8)
    ReplaceAll(out, token.substr(blank + 1), kMask);
  return out;
}

// Inflate output appended to `out`, and AnswerTooLarge once it would pass `limit`.
struct BoundedAnswer {
  std::vector<unsigned char>& out;
  size_t limit;
};

void AppendAnswer(void* context, const uint8_t* chunk, uint32_t, uint32_t length, uint32_t total) {
  auto* answer = static_cast<BoundedAnswer*>(context);
  if (total > answer->limit) throw Platform::AnswerTooLarge("The inflated answer", answer->limit);
  answer->out.insert(answer->out.end(), chunk, chunk + length);
}

// The plain bytes of the body `raw` of `response`: a gzip or deflate body is inflated, within
// `limit`, and its "Content-Encoding" removed. Throws std::runtime_error for a corrupt body.
std::vector<unsigned char> ReadPlainBody(web::http::http_response& response,
                                         std::vector<unsigned char> raw, size_t limit) {
  if (raw.size() > limit) throw Platform::AnswerTooLarge("The answer's body", limit);
  std::string encoding;
  if (!response.headers().match(web::http::header_names::content_encoding, encoding)) return raw;
  encoding = Lower(encoding);
  const bool gzip = encoding.find("gzip") != std::string::npos;
  const bool deflate = encoding.find("deflate") != std::string::npos;
  if (!gzip && !deflate) return raw;
  std::vector<unsigned char> plain;
  if (!raw.empty()) {
    BoundedAnswer answer{plain, limit};
    auto inflated = [&](UtilsLib::DeflateWrapping wrapping) {
      bool complete = false;
      UtilsLib::Inflate(raw, wrapping, UtilsLib::ClearInflateOutput, &plain, AppendAnswer, &answer,
                        &complete);
      return complete;
    };
    using UtilsLib::DeflateWrapping;
    const bool ok = gzip ? inflated(DeflateWrapping::kGzip)
                         : inflated(DeflateWrapping::kZlib) || inflated(DeflateWrapping::kRaw);
    if (!ok) throw std::runtime_error("Failed to decompress the " + encoding + " response body");
  }
  response.headers().remove(web::http::header_names::content_encoding);
  return plain;
}

// What a dump shows of a body: its first kDumpBodyBytes bytes, and how long it is when longer. The
// UTF-8 character that the cut would fall in is left out whole.
std::string BodyPrefix(const unsigned char* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), std::min(size, kDumpBodyBytes));
  if (size > kDumpBodyBytes) {
    UtilsLib::DropCutCharacter(&text);
    text += "... (" + std::to_string(size) + " bytes in all)";
  }
  return text;
}

std::string HeaderLines(const web::http::http_headers& headers) {
  std::string text;
  for (const auto& header : headers) text += header.first + ": " + header.second + "\r\n";
  return text;
}

// The text forms of the request and response dumps: start line, headers, a blank line and the
// start of the body (never more than kDumpBodyBytes of it).
std::string RequestText(const web::http::http_request& request, const std::string& body) {
  return request.method() + " " + request.request_uri().to_string() + " HTTP/1.1\r\n" +
         HeaderLines(request.headers()) + "\r\n" +
         BodyPrefix(reinterpret_cast<const unsigned char*>(body.data()), body.size());
}

std::string ResponseText(const web::http::http_response& response,
                         const std::vector<unsigned char>& body) {
  return "HTTP/1.1 " + std::to_string(response.status_code()) + " " + response.reason_phrase() +
         "\r\n" + HeaderLines(response.headers()) + "\r\n" + BodyPrefix(body.data(), body.size());
}

// The body of a failed answer read as JSON whatever its content type (as accepted answers are
// read), or null when it is not JSON text or longer than `limit` bytes (a diagnosis is short; a
// long body is not worth the memory its JSON would take).
web::json::value FailureBody(web::http::http_response& response, size_t size, size_t limit) {
  if (size > limit) {
    LoggingLib::Logger::Instance().Log(
        kTraceError, kCategoryRest,
        "ImplBase::GetResponse(), the failure body of %zu bytes is not read, it is longer than %zu "
        "bytes",
        size, limit);
    return web::json::value::null();
  }
  try {
    // Comments and all: a diagnosis is short, whatever the parser makes of it.
    return web::json::value::parse(ReadBodyText(response));
  } catch (...) {
    return web::json::value::null();
  }
}

// A header value that must not reach the wire (see IsSafeHeaderValue); what() names the header.
class RefusedHeader : public std::runtime_error {
 public:
  explicit RefusedHeader(const std::string& name)
      : std::runtime_error("Refused to send a request whose " + name +
                           " header holds a line break or NUL character") {}
};

// Throws RefusedHeader for the first header whose value is not safe to send.
void CheckHeaderValues(const web::http::http_headers& headers) {
  for (const auto& header : headers)
    if (!IsSafeHeaderValue(header.second)) throw RefusedHeader(header.first);
}

// A refused header ends the call at once, as a local failure: nothing is sent, and no later
// attempt would send anything else.
DiagnosesException RefusalFailure(const RefusedHeader& refusal) {
  LoggingLib::Logger::Instance().Log(kTraceError, kCategoryRest, "ImplBase::GetResponse(), %s",
                                     refusal.what());
  return DiagnosesException(refusal.what(), 20011);
}

// An answer that a repeated request would bring back alike ends the request at once, as a local
// failure, with the reason and `outcome` in the log.
DiagnosesException FinalAnswerFailure(const std::exception& e, const char* outcome) {
  auto& log = LoggingLib::Logger::Instance();
  log.Log(kTraceError, kCategoryRest,
          "ImplBase::GetResponse(), Exception thrown during web request, %s", e.what());
  log.Log(kTraceError, kCategoryRest, "ImplBase::GetResponse(), %s", outcome);
  return DiagnosesException(e.what(), 20011);
}

bool HasMembers(const web::json::value& body) {
  return (body.is_object() || body.is_array()) && body.size() > 0;
}

}  // namespace

ImplBase::ImplBase(std::shared_ptr<ITokenProvider> tokenProvider,
                   std::shared_ptr<IOpStatusHandlerProvider> opStatusProvider,
                   const web::http::client::http_client& client)
    : http_(std::make_shared<Platform::BoundedHttpClient>(client.base_uri(), client.client_config(),
                                                          kDefaultAnswerLimit)),
      tokenProvider_(std::move(tokenProvider)),
      opStatusProvider_(std::move(opStatusProvider)),
      clock_(UtilsLib::Clock::System()) {}

ImplBase::~ImplBase() = default;

size_t ImplBase::JsonValueLimit(size_t bodyBytes) {
  return kJsonValuesAlways + bodyBytes / kJsonBytesPerValue;
}

void ImplBase::SetAnswerLimit(size_t limit) {
  answerLimit_ = limit;
  http_ = std::make_shared<Platform::BoundedHttpClient>(http_->Client().base_uri(),
                                                        http_->Client().client_config(), limit);
}

std::chrono::milliseconds ImplBase::AttemptTimeout() const {
  return http_->Client().client_config().timeout<std::chrono::milliseconds>();
}

void ImplBase::SetStopDeadline(std::chrono::milliseconds deadline) { stopDeadline_ = deadline; }

void ImplBase::SetClock(std::shared_ptr<UtilsLib::Clock> clock) {
  clock_ = clock ? std::move(clock) : UtilsLib::Clock::System();
}

std::shared_ptr<IOpStatusHandler> ImplBase::GetOpStatusHandler() {
  std::shared_ptr<IOpStatusHandlerProvider> provider = opStatusProvider_;
  return provider->GetOpStatusHandler();
}

ImplBase::Answer ImplBase::GetResponseWithClientId(web::http::http_request& request,
                                                   const std::string& clientId,
                                                   const std::optional<web::json::value>& body,
                                                   const std::vector<int32_t>& acceptedStatuses,
                                                   AfterStop afterStop) {
  request.headers()["Kumulo-ClientId"] = clientId;
  return GetResponse(request, body, acceptedStatuses, afterStop);
}

ImplBase::Answer ImplBase::GetResponse(web::http::http_request& request,
                                       const std::optional<web::json::value>& body,
                                       const std::vector<int32_t>& acceptedStatuses,
                                       AfterStop afterStop) {
  auto& log = LoggingLib::Logger::Instance();
  Answer result;
  int32_t retry = 0;
  const int32_t retryLimit = 3;
  uint32_t delay = 300;
  std::string token;

  // A stopping service sends nothing new but what gives back its hold on the server. The failure
  // carries no connection code and no status, so it closes no dataset's gate.
  const bool sentAfterStop = afterStop == AfterStop::kOneShortAttempt;
  if (!sentAfterStop && UtilsLib::ServiceStop::IsRequested())
    throw DiagnosesException(kStoppingText, 0);

  SetStandardHeaders(request.headers());

  for (;;) {
    const std::optional<DiagnosesException> pending =
        RunAttempt(request, body, acceptedStatuses, sentAfterStop, retry, token, result);
    if (!pending) {
      log.Log(kTraceProgress, kCategoryRest, "ImplBase::GetResponse()}");
      return result;
    }

    // Once the service is stopping, the failure of the attempt in flight is the request's result:
    // no retry wait and no further attempt.
    if (!MayRetry(*pending, token) || retry >= retryLimit || UtilsLib::ServiceStop::IsRequested())
      throw DiagnosesException(*pending);

    log.Log(kTraceProgress, kCategoryRest, "ImplBase::GetResponse(), Retrying");
    clock_->SleepMs(delay);
    if (UtilsLib::ServiceStop::IsRequested()) throw DiagnosesException(*pending);
    ++retry;
    delay *= 2;
  }
}

void ImplBase::SetStandardHeaders(web::http::http_headers& headers) {
  headers["Kumulo-Application"] = tokenProvider_->GetApplicationName();
  headers["Connection"] = "keep-alive";
  headers["Accept-Encoding"] = "gzip,deflate";
  try {
    CheckHeaderValues(headers);  // the application name, the client id and the operation's own
  } catch (const RefusedHeader& refusal) {
    throw RefusalFailure(refusal);
  }
}

std::optional<DiagnosesException> ImplBase::RunAttempt(web::http::http_request& request,
                                                       const std::optional<web::json::value>& body,
                                                       const std::vector<int32_t>& acceptedStatuses,
                                                       bool sentAfterStop, int32_t retry,
                                                       std::string& token, Answer& result) {
  auto& log = LoggingLib::Logger::Instance();
  std::optional<DiagnosesException> pending;
  token.clear();
  try {
    token = tokenProvider_->GetToken();
    if (token.empty()) {
      log.Log(
          kTraceError, kCategoryRest,
          "ImplBase::GetResponse(), Skipped requires user input, retry=%d, Invalid HttpStatus=%d",
          retry, 401);
      pending.emplace(401, "", web::json::value::number(0));
    } else if (!sentAfterStop && UtilsLib::ServiceStop::IsRequested()) {
      // The stop came while the token was fetched (a sign-in renewal may take a while).
      pending.emplace(kStoppingText, 0);
    } else {
      Platform::BoundedHttpClient::Answer answer =
          SendAttempt(request, body, sentAfterStop, retry, token);
      pending = ReadAnswer(std::move(answer), acceptedStatuses, retry, token, result);
    }
  } catch (const web::http::http_exception& e) {
    const int32_t code = MapTransportError(e.error_code().value(), e.what());
    log.Log(kTraceError, kCategoryRest,
            "ImplBase::GetResponse(), Web Exception thrown during web request, %s, error code %d",
            e.what(), code);
    pending.emplace(e.what(), code);
  } catch (const RefusedHeader& refusal) {
    throw RefusalFailure(refusal);
  } catch (const Platform::AnswerTooLarge& e) {
    // An answer over the limit would be as large again: the request ends here.
    throw FinalAnswerFailure(e, "the answer is over the limit, the request is not repeated");
  } catch (const std::exception& e) {
    log.Log(kTraceError, kCategoryRest,
            "ImplBase::GetResponse(), Exception thrown during web request, %s", e.what());
    pending.emplace(e.what(), 20011);
  } catch (...) {
    log.Log(kTraceError, kCategoryRest,
            "ImplBase::GetResponse(), Unknown exception thrown during web request");
    pending.emplace("Unknown exception thrown during web request", 20011);
  }
  return pending;
}

Platform::BoundedHttpClient::Answer ImplBase::SendAttempt(
    web::http::http_request& request, const std::optional<web::json::value>& body,
    bool sentAfterStop, int32_t retry, const std::string& token) {
  auto& log = LoggingLib::Logger::Instance();
  if (!IsSafeHeaderValue(token)) throw RefusedHeader("Authorization");
  web::http::http_headers& headers = request.headers();
  headers["Authorization"] = token;
  headers["Content-Type"] = "application/json";
  // Each attempt sends a fresh copy (same method, URI, headers and body): a request object
  // of the HTTP library is sent once.
  web::http::http_request attempt(request.method());
  attempt.set_request_uri(request.request_uri());
  for (const auto& header : headers) attempt.headers().add(header.first, header.second);
  const std::string json = body ? body->serialize() : std::string();
  if (body) {
    // Bytes, not text: the Content-Type set above stays, and the library's text overload
    // would reinterpret its buffer type.
    attempt.set_body(std::vector<unsigned char>(json.begin(), json.end()));
  }

  if (log.IsEnabled(kTraceProgress, kCategoryRest))
    log.Log(kTraceProgress, kCategoryRest, "ImplBase::GetResponse(), method=%s, retry=%d, uri=%s",
            request.method().c_str(), retry, request.request_uri().to_string().c_str());
  if (log.IsEnabled(kTraceDump, kCategoryRest))
    log.Log(kTraceDump, kCategoryRest, "ImplBase::GetResponse() HTTP Request: %s",
            MaskedDump(RequestText(attempt, json), token).c_str());

  const std::chrono::milliseconds timeout = TimeoutOfAttempt(sentAfterStop);
  return http_->Exchange(std::move(attempt), timeout);
}

std::chrono::milliseconds ImplBase::TimeoutOfAttempt(bool sentAfterStop) const {
  // The whole answer within the attempt's time-out, so that its failures count for this
  // attempt. The one attempt a stop allows has the stop deadline as its time-out.
  std::chrono::milliseconds timeout = AttemptTimeout();
  if (sentAfterStop && UtilsLib::ServiceStop::IsRequested()) {
    timeout = std::min(stopDeadline_, timeout);
    LoggingLib::Logger::Instance().Log(
        kTraceProgress, kCategoryRest,
        "ImplBase::GetResponse(), the service is stopping, one attempt of at most %lld ms",
        static_cast<long long>(timeout.count()));
  }
  return timeout;
}

std::optional<DiagnosesException> ImplBase::ReadAnswer(Platform::BoundedHttpClient::Answer answer,
                                                       const std::vector<int32_t>& acceptedStatuses,
                                                       int32_t retry, const std::string& token,
                                                       Answer& result) {
  auto& log = LoggingLib::Logger::Instance();
  web::http::http_response response = answer.response;
  std::vector<unsigned char> plain = ReadPlainBody(response, std::move(answer.body), answerLimit_);
  if (log.IsEnabled(kTraceDump, kCategoryRest))
    log.Log(kTraceDump, kCategoryRest, "ImplBase::GetResponse() HTTP Response: %s",
            MaskedDump(ResponseText(response, plain), token).c_str());
  const size_t size = plain.size();
  const int32_t status = response.status_code();
  const bool accepted =
      std::find(acceptedStatuses.begin(), acceptedStatuses.end(), status) != acceptedStatuses.end();
  if (accepted) {
    const size_t valueLimit = JsonValueLimit(size);
    const JsonTextShape shape = ScanJsonText(plain.data(), plain.size());
    if (shape.values > valueLimit)
      throw Platform::AnswerTooLarge("The answer's JSON", valueLimit, "values");
    result.holdsComment = shape.comment;
  }
  response.set_body(std::move(plain));  // moved, not copied; the content type stays
  static_cast<web::http::http_response&>(result) = response;

  if (!accepted) {
    log.Log(kTraceError, kCategoryRest, "ImplBase::GetResponse(), retry=%d, Invalid HttpStatus=%d",
            retry, status);
    return DiagnosesException(status, "", FailureBody(response, size, kFailureBodyLimit));
  }
  return std::nullopt;
}

bool ImplBase::MayRetry(const DiagnosesException& failure, const std::string& token) {
  switch (failure.GetHttpStatus()) {
    case 401:
      return tokenProvider_->OnTokenRejected(token);
    case 403:
    case 404:
    case 420:
    case 503:
      return false;
    case 400:
      return !HasMembers(failure.GetDiagnosesBody());
    default:
      return true;
  }
}

}  // namespace KumuloClientLib
