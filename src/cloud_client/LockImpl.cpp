/*
 * Sends the lock requests of one dataset: acquire, refresh and release. Each method opens an
 * OpStatusScope for its operation kind and builds the path from ServiceUrls. Inside
 * RunLoggingFailure it sends the request through GetResponseWithClientId with the status codes it
 * accepts, then reads the answer with ReadJsonBody and the Lock or LockClash readers.
 */
#include "cloud_client/LockImpl.h"

#include "cloud_client/OpStatusScope.h"
#include "cloud_client/OperationSupport.h"
#include "cloud_client/ServiceUrls.h"

namespace KumuloClientLib {

std::unique_ptr<AcquireLockResult> LockImpl::AcquireLock(const std::string& datasetId,
                                                         const std::string& clientId,
                                                         const std::string& scope,
                                                         const std::string& syncState,
                                                         bool ignoreExpired) {
  // The scope lives until the method returns, so the handler is given the operation kind and a
  // progress reset before the request goes out.
  OpStatusScope status(OperationAcquireLock, GetOpStatusHandler());
  auto result = std::make_unique<AcquireLockResult>();
  const ServiceUrls& urls = ServiceUrls::Instance();
  web::http::http_request request =
      MakeRequest(web::http::methods::POST, urls.CreateLockPath(urls.DatasetPath(datasetId)));
  const web::json::value body = LockAcquireBody(scope, syncState, ignoreExpired);
  // 202 is accepted as an answer, not a failure, so meeting another client's lock comes back as a
  // Clashed result instead of an exception.
  const std::vector<int32_t> accepted{201, 202};
  return RunLoggingFailure("LockImpl::AcquireLock", [&] {
    LoggingLib::Logger& log = LoggingLib::Logger::Instance();
    log.Log(1, 4, "LockImpl::AcquireLock  scope=%s, syncState=%s, ignoreExpired=%s", scope.c_str(),
            syncState.c_str(), TrueFalse(ignoreExpired));
    Answer response = GetResponseWithClientId(request, clientId, body, accepted);
    // With only 201 and 202 accepted, the else branch handles the 202 clash.
    if (response.status_code() == 201) {
      result->state = AcquireLockResult::Granted;
      result->lock = Lock::FromJson(ReadJsonBody(response));
    } else {
      result->state = AcquireLockResult::Clashed;
      result->clash = LockClash::FromJson(ReadJsonBody(response));
      // LockClash::FromJson never returns null, so clash can be dereferenced; only its client may
      // be empty.
      const Client* holder = result->clash->client.get();
      // A clash without a client record names no holder: "(unknown)" and priority 0.
      log.Log(1, 4, "LockImpl::AcquireLock, LockClash, hasExpired=%s, client=%s, priorityLevel=%d",
              TrueFalse(result->clash->hasExpired), holder ? holder->title.c_str() : "(unknown)",
              holder ? holder->priorityLevel : 0);
    }
    // result was made before the lambda and is captured by reference. Moving it out hands
    // ownership to the caller through RunLoggingFailure's return value.
    return std::move(result);
  });
}

std::unique_ptr<Lock> LockImpl::RefreshLock(const std::string& datasetId,
                                            const std::string& clientId,
                                            const std::string& lockId) {
  OpStatusScope status(OperationRefreshLock, GetOpStatusHandler());
  std::unique_ptr<Lock> result;
  const ServiceUrls& urls = ServiceUrls::Instance();
  web::http::http_request request = MakeRequest(
      web::http::methods::POST, urls.RefreshLockPath(urls.DatasetPath(datasetId), lockId));
  // Accepting 409 means losing the lock to another holder returns null instead of throwing.
  const std::vector<int32_t> accepted{200, 409};
  return RunLoggingFailure("LockImpl::RefreshLock", [&] {
    Answer response = GetResponseWithClientId(request, clientId, std::nullopt, accepted);
    if (response.status_code() == 200) {
      // Only the 200 path reads and logs the body. For example, an answer with releaseLock true
      // tells the caller to let the lock go.
      result = Lock::FromJson(ReadJsonBody(response));
      LoggingLib::Logger::Instance().Log(
          1, 4, "LockImpl::RefreshLock, OK, releaseLock=%s, expiry=%s, heartbeatInterval=%d",
          TrueFalse(result->releaseLock), result->expiry.c_str(), result->heartbeatInterval);
    }
    return std::move(result);  // empty on 409: another holder; nothing read
  });
}

void LockImpl::ReleaseLock(const std::string& datasetId, const std::string& clientId,
                           const std::string& lockId) {
  OpStatusScope status(OperationReleaseLock, GetOpStatusHandler());
  const ServiceUrls& urls = ServiceUrls::Instance();
  web::http::http_request request =
      MakeRequest(web::http::methods::DEL, urls.LockPath(urls.DatasetPath(datasetId), lockId));
  // A held lock is given back even while the service stops.
  RunLoggingFailure("LockImpl::ReleaseLock", [&] {
    // The answer is discarded unread. The lambda returns nothing, so neither does
    // RunLoggingFailure here.
    GetResponseWithClientId(request, clientId, std::nullopt, {204}, AfterStop::kOneShortAttempt);
  });
}

}  // namespace KumuloClientLib
