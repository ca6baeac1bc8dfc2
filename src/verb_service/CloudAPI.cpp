/*
 * Builds and runs the per-dataset facade over the cloud client. Both factories use a short-lived
 * ServiceClient of their own to fetch or create the client record, then hand a copy of that record
 * to the constructor, which makes the facade's lasting ServiceClient. Every request reads copies
 * of the held client and dataset records under recordsMutex_ and passes their uuids as ids to
 * serviceClient. GetDataset and GetClient replace a record only after their request has returned,
 * so a throwing request leaves both records as they were.
 */
#include "verb_service/CloudAPI.h"

#include <utility>

#include "cloud_client/AcquireLockResult.h"
#include "cloud_client/Client.h"
#include "cloud_client/Dataset.h"
#include "cloud_client/Lock.h"
#include "cloud_client/Payload.h"
#include "cloud_client/ServiceClient.h"
#include "foundation/ScopedLock.h"

namespace CloudClientLib {

std::shared_ptr<CloudAPI> CloudAPI::ConnectExistingClient(const std::string& clientId,
                                                          TokenProviderPtr tokenProvider,
                                                          StatusProviderPtr statusProvider,
                                                          ClockPtr clock) {
  std::unique_ptr<KumuloClientLib::Client> client;
  {
    // A client of its own for the fetch; the facade makes another one.
    KumuloClientLib::ServiceClient temporary(tokenProvider, statusProvider, clock);
    // The temporary ServiceClient is destroyed at the end of this block, before the facade is
    // built. The fetched record lives on in `client`. If GetClient throws, the exception leaves
    // the function and no facade is made.
    client = temporary.GetClient(clientId);
  }
  return std::make_shared<CloudAPI>(*client, std::move(tokenProvider), std::move(statusProvider),
                                    std::move(clock));
}

std::shared_ptr<CloudAPI> CloudAPI::RegisterNewClient(KumuloClientLib::Client& client,
                                                      TokenProviderPtr tokenProvider,
                                                      StatusProviderPtr statusProvider,
                                                      ClockPtr clock) {
  std::unique_ptr<KumuloClientLib::Client> created;
  {
    KumuloClientLib::ServiceClient temporary(tokenProvider, statusProvider, clock);
    created = temporary.CreateClient(client);
  }
  // The caller's record is overwritten only once CreateClient has returned. A throw from the
  // creation leaves `client` as the caller filled it in.
  client = *created;
  return std::make_shared<CloudAPI>(client, std::move(tokenProvider), std::move(statusProvider),
                                    std::move(clock));
}

// dataset_ starts as a default Dataset, so the dataset id passed by the lock and payload requests
// stays empty until GetDataset has stored a record.
CloudAPI::CloudAPI(const KumuloClientLib::Client& client, TokenProviderPtr tokenProvider,
                   StatusProviderPtr statusProvider, ClockPtr clock)
    : serviceClient(std::make_unique<KumuloClientLib::ServiceClient>(
          std::move(tokenProvider), std::move(statusProvider), std::move(clock))),
      client_(std::make_unique<KumuloClientLib::Client>(client)),
      dataset_(std::make_unique<KumuloClientLib::Dataset>()) {}

CloudAPI::~CloudAPI() = default;

KumuloClientLib::Dataset CloudAPI::GetDataset(const std::string& datasetId) {
  UtilsLib::ScopedLock lock(apiLock);
  // GetClientRecord takes recordsMutex_ itself and has released it by the time the request starts.
  // The mutex is therefore never held across network I/O.
  const std::string clientId = GetClientRecord().uuid;
  std::unique_ptr<KumuloClientLib::Dataset> dataset =
      serviceClient->GetDataset(datasetId, clientId);
  // The mutex is taken only to swap in the fetched record and copy it out. Readers such as
  // GetClientRecord wait for the copy, never for the request.
  std::lock_guard<std::mutex> guard(recordsMutex_);
  *dataset_ = *dataset;
  return *dataset_;
}

KumuloClientLib::Client CloudAPI::GetClient(const std::string& clientId) {
  UtilsLib::ScopedLock lock(apiLock);
  std::unique_ptr<KumuloClientLib::Client> client = serviceClient->GetClient(clientId);
  std::lock_guard<std::mutex> guard(recordsMutex_);
  *client_ = *client;
  return *client_;
}

std::unique_ptr<KumuloClientLib::AcquireLockResult> CloudAPI::AcquireLock(
    const std::string& scope, const std::string& syncState, bool ignoreExpired) {
  // The ids are read without apiLock, so a lock request is not queued behind a payload request
  // that holds it.
  const std::string datasetId = GetDatasetRecord().uuid;
  const std::string clientId = GetClientRecord().uuid;
  return serviceClient->AcquireLock(datasetId, clientId, scope, syncState, ignoreExpired);
}

bool CloudAPI::RefreshLock(KumuloClientLib::Lock& lock) {
  const std::string datasetId = GetDatasetRecord().uuid;
  const std::string clientId = GetClientRecord().uuid;
  std::unique_ptr<KumuloClientLib::Lock> refreshed =
      serviceClient->RefreshLock(datasetId, clientId, lock.uuid);
  if (!refreshed) return false;  // HTTP 409: the record stays as it was
  // Each field is copied into the caller's object in place, so a Lock held elsewhere (such as
  // CloudLock's lock_) sees the refreshed uuid, expiry, interval and release flag.
  lock.uuid = refreshed->uuid;
  lock.scope = refreshed->scope;
  lock.expiry = refreshed->expiry;
  lock.heartbeatInterval = refreshed->heartbeatInterval;
  lock.releaseLock = refreshed->releaseLock;
  return true;
}

std::unique_ptr<KumuloClientLib::Payload> CloudAPI::GetVerbPayload(const std::string& syncState,
                                                                   const std::string& lockId) {
  UtilsLib::ScopedLock lock(apiLock);
  const std::string datasetId = GetDatasetRecord().uuid;
  const std::string clientId = GetClientRecord().uuid;
  return serviceClient->GetVerbPayload(datasetId, clientId, syncState, lockId);
}

bool CloudAPI::GetPayloadStatus(const std::string& syncState, const std::string& lockId) {
  UtilsLib::ScopedLock lock(apiLock);
  const std::string datasetId = GetDatasetRecord().uuid;
  const std::string clientId = GetClientRecord().uuid;
  return serviceClient->GetPayloadStatus(datasetId, clientId, syncState, lockId);
}

void CloudAPI::ReleaseLock(const std::string& lockId) {
  const std::string datasetId = GetDatasetRecord().uuid;
  const std::string clientId = GetClientRecord().uuid;
  serviceClient->ReleaseLock(datasetId, clientId, lockId);
}

KumuloClientLib::Client CloudAPI::GetClientRecord() const {
  std::lock_guard<std::mutex> guard(recordsMutex_);
  return *client_;
}

KumuloClientLib::Dataset CloudAPI::GetDatasetRecord() const {
  std::lock_guard<std::mutex> guard(recordsMutex_);
  return *dataset_;
}

}  // namespace CloudClientLib
