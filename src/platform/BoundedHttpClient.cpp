#include "platform/BoundedHttpClient.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "platform/AnswerTooLarge.h"

namespace Platform {
namespace {

// How long a timed-out exchange is given to let go of its connection once cancelled.
constexpr std::chrono::milliseconds kCancelGrace{2000};

// How long a connection that reads past the header limit waits for the response of the exchange
// it serves to be known (the request can go out a moment before the exchange holds its response).
constexpr std::chrono::milliseconds kSentWait{1000};

// Bytes of one answer read so far on a connection; the TLS engine calls back on the thread that
// drives that connection, one call at a time.
struct ConnectionCount {
  size_t read = 0;
  bool stopped = false;
};

void FreeWatch(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<BoundedHttpClient::Watch>*>(ptr);
}

void FreeCount(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ConnectionCount*>(ptr);
}

// Slots in the TLS library's per-context and per-connection data (a function-local static is
// initialised once, thread-safely).
int WatchIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeWatch);
  return index;
}

int CountIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCount);
  return index;
}

// Called by the TLS engine for every record header written or read (and, with TLS 1.3, for the
// true content type of every encrypted record). Writing application data (a request) starts a new
// answer; nothing else written does: a peer can make the client write in the middle of an answer
// (a renegotiation under TLS 1.2, a key update it asks for under TLS 1.3), and that must not let
// the answer start counting again. Each record read adds its size. Past the limit the connection
// is marked as shut down by the peer, so the engine throws away that record and every later one
// and the read fails: nothing more of the answer reaches the HTTP library's buffers.
// Past the smaller header limit the same happens when the client's only exchange in flight has not
// got its headers: every connection of the client then reads for that exchange (or for one given
// up), and the library completes the response before it asks for the body beyond what came along.
void OnRecord(int writing, int, int contentType, const void* data, size_t size, SSL* ssl, void*) {
  const bool header = contentType == SSL3_RT_HEADER && size >= 5;
  const bool innerType = writing && contentType == SSL3_RT_INNER_CONTENT_TYPE && size == 1;
  if ((!header && !innerType) || data == nullptr) return;
  auto* watch = static_cast<std::shared_ptr<BoundedHttpClient::Watch>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), WatchIndex()));
  if (watch == nullptr || !*watch) return;
  auto* count = static_cast<ConnectionCount*>(SSL_get_ex_data(ssl, CountIndex()));
  if (count == nullptr) {
    count = new (std::nothrow) ConnectionCount;
    if (count == nullptr || SSL_set_ex_data(ssl, CountIndex(), count) != 1) {
      delete count;
      // Without its count the connection cannot be watched: it reads nothing more.
      SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
      ++(*watch)->trips;
      return;
    }
  }
  if (count->stopped) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (writing) {
    // Under TLS 1.3 an encrypted record is application data on the outside whatever it holds;
    // its inner content type, reported right after its header, tells.
    const bool applicationData = bytes[0] == SSL3_RT_APPLICATION_DATA;
    if (innerType ? applicationData : applicationData && SSL_version(ssl) < TLS1_3_VERSION)
      count->read = 0;
    return;
  }
  count->read += size + ((static_cast<size_t>(bytes[3]) << 8) | bytes[4]);
  const bool overWire = count->read > (*watch)->wireLimit;
  const bool overHeaders =
      !overWire && count->read > (*watch)->headerLimit && (*watch)->SoleExchangeAwaitsHeaders();
  if (overWire || overHeaders) {
    count->stopped = true;
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    if (overHeaders) ++(*watch)->headerTrips;
    ++(*watch)->trips;
  }
}

// Where an exchange's completion is told to the thread that waits for it.
struct Completion {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

}  // namespace

bool BoundedHttpClient::Watch::SoleExchangeAwaitsHeaders() {
  std::unique_lock<std::mutex> lock(mutex);
  sent.wait_for(lock, kSentWait,
                [&] { return inFlight.size() != 1 || inFlight.begin()->second.has_value(); });
  if (inFlight.size() != 1 || !inFlight.begin()->second) return false;
  return !inFlight.begin()->second->is_done();
}

BoundedHttpClient::BoundedHttpClient(const web::uri& baseUri,
                                     web::http::client::http_client_config config, size_t limit)
    : limit_(limit), watch_(std::make_shared<Watch>()), client_(baseUri, [&]() {
        watch_->wireLimit = limit + kWireMargin < limit ? limit : limit + kWireMargin;
        watch_->headerLimit = std::min(watch_->wireLimit, kHeaderLimit + kWireMargin);
        config.set_max_redirects(0);
        std::function<void(boost::asio::ssl::context&)> earlier = config.get_ssl_context_callback();
        std::shared_ptr<Watch> watch = watch_;
        config.set_ssl_context_callback([earlier, watch](boost::asio::ssl::context& context) {
          if (earlier) earlier(context);
          SSL_CTX* ctx = context.native_handle();
          auto* holder = new std::shared_ptr<Watch>(watch);
          if (WatchIndex() < 0 || CountIndex() < 0 ||
              SSL_CTX_set_ex_data(ctx, WatchIndex(), holder) != 1) {
            delete holder;
            throw std::runtime_error("The answer size watch cannot be set up");
          }
          SSL_CTX_set_msg_callback(ctx, OnRecord);
        });
        return config;
      }()) {}

BoundedHttpClient::~BoundedHttpClient() = default;

BoundedHttpClient::Answer BoundedHttpClient::Exchange(web::http::http_request request,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const uint64_t headerTripsBefore = watch_->headerTrips.load();
  const uint64_t tripsBefore = watch_->trips.load();
  LimitAnswerBody(request, limit_);
  pplx::cancellation_token_source cancel;
  // In flight from before the request is handed over until this returns.
  struct InFlight {
    Watch& watch;
    uint64_t id;
    explicit InFlight(Watch& w) : watch(w) {
      std::lock_guard<std::mutex> lock(watch.mutex);
      id = watch.nextExchange++;
      watch.inFlight.emplace(id, std::nullopt);
    }
    ~InFlight() {
      std::lock_guard<std::mutex> lock(watch.mutex);
      watch.inFlight.erase(id);
      watch.sent.notify_all();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  } inFlight(*watch_);
  pplx::task<web::http::http_response> headers = client_.request(request, cancel.get_token());
  {
    std::lock_guard<std::mutex> lock(watch_->mutex);
    watch_->inFlight[inFlight.id] = headers;
    watch_->sent.notify_all();
  }
  pplx::task<Answer> exchange = headers.then([](web::http::http_response response) {
    return response.extract_vector().then([response](std::vector<unsigned char> body) {
      return Answer{response, std::move(body)};
    });
  });
  auto completion = std::make_shared<Completion>();
  exchange.then([completion](pplx::task<Answer> ended) {
    try {
      ended.wait();  // marks a failure as seen, so the task library does not report it
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(completion->mutex);
    completion->done = true;
    completion->changed.notify_all();
  });

  bool inTime;
  {
    std::unique_lock<std::mutex> lock(completion->mutex);
    inTime = completion->changed.wait_until(lock, deadline, [&] { return completion->done; });
  }
  if (!inTime) {
    cancel.cancel();
    std::unique_lock<std::mutex> lock(completion->mutex);
    completion->changed.wait_for(lock, kCancelGrace, [&] { return completion->done; });
    throw web::http::http_exception(
        std::make_error_code(std::errc::timed_out),
        "The request did not complete within " + std::to_string(timeout.count()) + " ms");
  }
  try {
    return exchange.get();
  } catch (const AnswerTooLarge&) {
    throw;
  } catch (...) {
    // Named by the limit that stopped it: an operator who reads "64 MiB" looks for a large body.
    if (watch_->headerTrips.load() != headerTripsBefore)
      throw AnswerTooLarge("The answer's header section", kHeaderLimit);
    if (watch_->trips.load() != tripsBefore) throw AnswerTooLarge("The answer", limit_);
    throw;
  }
}

}  // namespace Platform
