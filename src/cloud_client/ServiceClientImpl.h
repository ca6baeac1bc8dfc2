#pragma once

#include <cpprest/http_client.h>

#include <memory>
#include <string>

#include "cloud_client/IOpStatusHandlerProvider.h"
#include "cloud_client/ITokenProvider.h"

namespace UtilsLib {
class Clock;
}

namespace KumuloClientLib {

class ClientImpl;
class DatasetImpl;
class LockImpl;
class PayloadImpl;
class ServiceUrls;
struct Client;
struct Dataset;
struct Lock;
struct Payload;
struct AcquireLockResult;

// Holds the two HTTP clients (service and management base URL) and the four operation objects
// built on copies of them; forwards the ServiceClient operations. Immutable after construction.
class ServiceClientImpl {
 public:
  // The HTTP client configuration for both clients: the request time-out (150 s, see
  // Platform::RequestTimeout), verification on, and the proxy of the local settings when they
  // ask for one.
  static web::http::client::http_client_config MakeClientConfig();

  // On the process-wide ServiceUrls. Throws web::uri_exception, after a log line, when a base
  // URL is not an https URL (see ServiceUrls::BaseUrlProblem): no client is built then.
  ServiceClientImpl(std::shared_ptr<ITokenProvider> tokenProvider,
                    std::shared_ptr<IOpStatusHandlerProvider> opStatusProvider,
                    const web::http::client::http_client_config& config,
                    std::shared_ptr<UtilsLib::Clock> clock);
  // The same on the base URLs of `urls` (tests); request paths still come from the process-wide
  // ServiceUrls.
  ServiceClientImpl(std::shared_ptr<ITokenProvider> tokenProvider,
                    std::shared_ptr<IOpStatusHandlerProvider> opStatusProvider,
                    const web::http::client::http_client_config& config,
                    std::shared_ptr<UtilsLib::Clock> clock, const ServiceUrls& urls);
  ~ServiceClientImpl();
  ServiceClientImpl(const ServiceClientImpl&) = delete;
  ServiceClientImpl& operator=(const ServiceClientImpl&) = delete;

  std::unique_ptr<Client> CreateClient(const Client& client);
  std::unique_ptr<Client> GetClient(const std::string& clientId);
  std::unique_ptr<Dataset> GetDataset(const std::string& datasetId, const std::string& clientId);
  std::unique_ptr<AcquireLockResult> AcquireLock(const std::string& datasetId,
                                                 const std::string& clientId,
                                                 const std::string& scope,
                                                 const std::string& syncState, bool ignoreExpired);
  std::unique_ptr<Lock> RefreshLock(const std::string& datasetId, const std::string& clientId,
                                    const std::string& lockId);
  std::unique_ptr<Payload> GetVerbPayload(const std::string& datasetId, const std::string& clientId,
                                          const std::string& syncState, const std::string& lockId);

  ClientImpl& GetClientImpl() const { return *clientImpl_; }
  DatasetImpl& GetDatasetImpl() const { return *datasetImpl_; }
  LockImpl& GetLockImpl() const { return *lockImpl_; }
  PayloadImpl& GetPayloadImpl() const { return *payloadImpl_; }

 private:
  web::http::client::http_client serviceClient_;
  web::http::client::http_client managementClient_;
  // Destroyed payload, lock, client, dataset (reverse order of declaration).
  std::unique_ptr<DatasetImpl> datasetImpl_;
  std::unique_ptr<ClientImpl> clientImpl_;
  std::unique_ptr<LockImpl> lockImpl_;
  std::unique_ptr<PayloadImpl> payloadImpl_;
};

}  // namespace KumuloClientLib
