/*
 * Builds the cloud client's HTTP plumbing and forwards its operations. MakeClientConfig produces
 * one shared configuration from the request time-out and the locally stored proxy settings. The
 * constructors check the base URLs before any HTTP client exists. They then give each of the four
 * operation objects the token and status providers and one HTTP client: the management client for
 * datasets, and the service client for clients, locks and payloads. Each forwarding method passes
 * its arguments unchanged to one operation object and returns that object's result, so exceptions
 * and empty results come from there.
 */
#include "cloud_client/ServiceClientImpl.h"

#include <openssl/crypto.h>

#include <chrono>
#include <utility>

#include "cloud_client/ClientImpl.h"
#include "cloud_client/DatasetImpl.h"
#include "cloud_client/LockImpl.h"
#include "cloud_client/PayloadImpl.h"
#include "cloud_client/ServiceUrls.h"
#include "foundation/Constants.h"
#include "foundation/Logger.h"
#include "platform/HttpThreadPool.h"
#include "platform/RequestTimeout.h"
#include "store/ServerDatabase.h"

namespace KumuloClientLib {
namespace {

// The base URLs once they have been found usable; before that, the HTTP library's pool is sized
// (it must be before the first HTTP client exists). Logs and throws web::uri_exception for a base
// URL that is not https: the bearer token must never travel in clear.
const ServiceUrls& UsableBaseUrls(const ServiceUrls& urls) {
  Platform::EnsureHttpThreadPool();
  const std::string problem = urls.BaseUrlProblem();
  if (!problem.empty()) {
    LoggingLib::Logger::Instance().Log(4, 4, "ServiceClient: %s; the cloud client is not built",
                                       problem.c_str());
    throw web::uri_exception(problem);
  }
  return urls;
}

}  // namespace

web::http::client::http_client_config ServiceClientImpl::MakeClientConfig() {
  web::http::client::http_client_config config;
  config.set_timeout(Platform::RequestTimeout());
  config.set_validate_certificates(true);

  // Value-initialised so the struct holds defined values even when the read fails; `read` alone
  // then decides whether the proxy fields are used.
  DatabaseLib::ProxySettings settings{};
  bool read;
  {
    DatabaseLib::ServerDatabase store(false);
    read = store.GetProxySettings(settings);
  }
  // A proxy is set only when the settings were read and ask for one; otherwise the configuration
  // gets no proxy from this function.
  if (read && settings.useProxy) {
    // An unusable proxy address makes web::uri throw here, and the exception leaves through
    // ServiceClient's constructor.
    web::web_proxy proxy{web::uri(UtilsLib::AnsiToWide(settings.address))};
    // Credentials are attached whenever a proxy is used, even when the stored user or password is
    // empty.
    proxy.set_credentials(web::credentials(UtilsLib::AnsiToWide(settings.user),
                                           UtilsLib::AnsiToWide(settings.password)));
    config.set_proxy(proxy);
  }
  OPENSSL_cleanse(&settings, sizeof settings);  // the decrypted proxy password
  return config;
}

ServiceClientImpl::ServiceClientImpl(std::shared_ptr<ITokenProvider> tokenProvider,
                                     std::shared_ptr<IOpStatusHandlerProvider> opStatusProvider,
                                     const web::http::client::http_client_config& config,
                                     std::shared_ptr<UtilsLib::Clock> clock)
    : ServiceClientImpl(std::move(tokenProvider), std::move(opStatusProvider), config,
                        std::move(clock), ServiceUrls::Instance()) {}

// serviceClient_ is declared before managementClient_, so its initialiser runs first.
// UsableBaseUrls therefore validates both base URLs and sizes the thread pool before either HTTP
// client is constructed, and a throw there leaves nothing built.
ServiceClientImpl::ServiceClientImpl(std::shared_ptr<ITokenProvider> tokenProvider,
                                     std::shared_ptr<IOpStatusHandlerProvider> opStatusProvider,
                                     const web::http::client::http_client_config& config,
                                     std::shared_ptr<UtilsLib::Clock> clock,
                                     const ServiceUrls& urls)
    : serviceClient_(UsableBaseUrls(urls).GetServiceBaseUrl(), config),
      managementClient_(urls.GetManagementBaseUrl(), config) {
  // Each operation object gets its own copies of the two shared_ptr providers, so all four share
  // the same token and status providers.
  datasetImpl_ = std::make_unique<DatasetImpl>(tokenProvider, opStatusProvider, managementClient_);
  clientImpl_ = std::make_unique<ClientImpl>(tokenProvider, opStatusProvider, serviceClient_);
  lockImpl_ = std::make_unique<LockImpl>(tokenProvider, opStatusProvider, serviceClient_);
  payloadImpl_ = std::make_unique<PayloadImpl>(tokenProvider, opStatusProvider, serviceClient_);
  // SetClock is called only for a non-null clock; with none, the operation objects are left with
  // the clock they were built with.
  if (clock) {
    datasetImpl_->SetClock(clock);
    clientImpl_->SetClock(clock);
    lockImpl_->SetClock(clock);
    payloadImpl_->SetClock(clock);
  }
}

ServiceClientImpl::~ServiceClientImpl() = default;

std::unique_ptr<Client> ServiceClientImpl::CreateClient(const Client& client) {
  return clientImpl_->CreateClient(client);
}

std::unique_ptr<Client> ServiceClientImpl::GetClient(const std::string& clientId) {
  return clientImpl_->GetClient(clientId);
}

std::unique_ptr<Dataset> ServiceClientImpl::GetDataset(const std::string& datasetId,
                                                       const std::string& clientId) {
  return datasetImpl_->GetDataset(datasetId, clientId);
}

std::unique_ptr<AcquireLockResult> ServiceClientImpl::AcquireLock(const std::string& datasetId,
                                                                  const std::string& clientId,
                                                                  const std::string& scope,
                                                                  const std::string& syncState,
                                                                  bool ignoreExpired) {
  return lockImpl_->AcquireLock(datasetId, clientId, scope, syncState, ignoreExpired);
}

// An empty result, which ServiceClient documents for a 409 answer, passes back unchanged.
std::unique_ptr<Lock> ServiceClientImpl::RefreshLock(const std::string& datasetId,
                                                     const std::string& clientId,
                                                     const std::string& lockId) {
  return lockImpl_->RefreshLock(datasetId, clientId, lockId);
}

std::unique_ptr<Payload> ServiceClientImpl::GetVerbPayload(const std::string& datasetId,
                                                           const std::string& clientId,
                                                           const std::string& syncState,
                                                           const std::string& lockId) {
  return payloadImpl_->GetVerbPayload(datasetId, clientId, syncState, lockId);
}

}  // namespace KumuloClientLib
