/*
 * A facade that forwards every cloud call to a ServiceClientImpl it owns. The constructor builds
 * the impl from the token and status providers, the clock, and the configuration made by
 * ServiceClientImpl::MakeClientConfig. Most methods hand their arguments on unchanged.
 * GetPayloadStatus and ReleaseLock go straight to the impl's payload and lock objects. Return
 * values and exceptions of the impl pass through untouched, since no method catches or wraps them.
 */
#include "cloud_client/ServiceClient.h"

#include <utility>

#include "cloud_client/AcquireLockResult.h"
#include "cloud_client/Client.h"
#include "cloud_client/Dataset.h"
#include "cloud_client/Lock.h"
#include "cloud_client/LockImpl.h"
#include "cloud_client/Payload.h"
#include "cloud_client/PayloadImpl.h"
#include "cloud_client/ServiceClientImpl.h"

namespace KumuloClientLib {

// The providers and clock are moved into the impl, so impl_ is the only state this class keeps.
ServiceClient::ServiceClient(std::shared_ptr<ITokenProvider> tokenProvider,
                             std::shared_ptr<IOpStatusHandlerProvider> opStatusProvider,
                             std::shared_ptr<UtilsLib::Clock> clock)
    : impl_(std::make_unique<ServiceClientImpl>(
          std::move(tokenProvider), std::move(opStatusProvider),
          ServiceClientImpl::MakeClientConfig(), std::move(clock))) {}

// Defaulted here, where ServiceClientImpl is a complete type; the unique_ptr deleter of impl_
// needs it complete.
ServiceClient::~ServiceClient() = default;

std::unique_ptr<Client> ServiceClient::CreateClient(const Client& client) {
  return impl_->CreateClient(client);
}

std::unique_ptr<Client> ServiceClient::GetClient(const std::string& clientId) {
  return impl_->GetClient(clientId);
}

std::unique_ptr<Dataset> ServiceClient::GetDataset(const std::string& datasetId,
                                                   const std::string& clientId) {
  return impl_->GetDataset(datasetId, clientId);
}

std::unique_ptr<AcquireLockResult> ServiceClient::AcquireLock(const std::string& datasetId,
                                                              const std::string& clientId,
                                                              const std::string& scope,
                                                              const std::string& syncState,
                                                              bool ignoreExpired) {
  // Goes through the impl's own method rather than its LockImpl, unlike ReleaseLock below.
  return impl_->AcquireLock(datasetId, clientId, scope, syncState, ignoreExpired);
}

std::unique_ptr<Lock> ServiceClient::RefreshLock(const std::string& datasetId,
                                                 const std::string& clientId,
                                                 const std::string& lockId) {
  return impl_->RefreshLock(datasetId, clientId, lockId);
}

std::unique_ptr<Payload> ServiceClient::GetVerbPayload(const std::string& datasetId,
                                                       const std::string& clientId,
                                                       const std::string& syncState,
                                                       const std::string& lockId) {
  return impl_->GetVerbPayload(datasetId, clientId, syncState, lockId);
}

bool ServiceClient::GetPayloadStatus(const std::string& datasetId, const std::string& clientId,
                                     const std::string& syncState, const std::string& lockId) {
  // Reaches PayloadImpl directly. True for 200 or 204, false for 403. It is one of the two calls
  // still sent, in one short attempt, after a stop is asked for.
  return impl_->GetPayloadImpl().GetPayloadStatus(datasetId, clientId, syncState, lockId);
}

void ServiceClient::ReleaseLock(const std::string& datasetId, const std::string& clientId,
                                const std::string& lockId) {
  // Reaches LockImpl directly and is the other call still sent in one short attempt after a stop.
  // It accepts 204 only.
  impl_->GetLockImpl().ReleaseLock(datasetId, clientId, lockId);
}

}  // namespace KumuloClientLib
