#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "foundation/CriticalSection.h"

namespace UtilsLib {
class Clock;
}
namespace KumuloClientLib {
class ServiceClient;
class ITokenProvider;
class IOpStatusHandlerProvider;
struct Client;
struct Dataset;
struct Lock;
struct Payload;
struct AcquireLockResult;
}  // namespace KumuloClientLib

namespace CloudClientLib {

// The per-dataset facade over the cloud client: it owns the dataset's ServiceClient, this machine's
// client record (whose uuid is the client id of every request) and the dataset record (whose uuid
// is the dataset id; empty until GetDataset). Made only by the two factories, always held by
// shared_ptr (verb client, cloud lock, connectivity watcher).
//
// Failures: every operation lets KumuloClientLib::DiagnosesException (and the REST library's own
// exceptions) pass to the caller unchanged, and a failed request leaves the held records as they
// were.
//
// Thread safety: GetDataset, GetClient, GetVerbPayload and GetPayloadStatus hold `apiLock` across
// their request. AcquireLock, RefreshLock, ReleaseLock and GetClientRecord do not take it (the
// cloud lock serialises them), so a heartbeat may run while a payload request is in flight. The
// records themselves are guarded by an internal mutex: readers always get a consistent copy, also
// while GetClient or GetDataset replaces a record.
class CloudAPI {
 public:
  using TokenProviderPtr = std::shared_ptr<KumuloClientLib::ITokenProvider>;
  using StatusProviderPtr = std::shared_ptr<KumuloClientLib::IOpStatusHandlerProvider>;
  // Times the cloud client's waits between attempts; null = the system clock.
  using ClockPtr = std::shared_ptr<UtilsLib::Clock>;

  // Fetches the client record of clientId (a temporary ServiceClient) and builds a facade over it.
  // Throws what the fetch throws (HTTP 404 for an unknown client); then no facade is made.
  static std::shared_ptr<CloudAPI> ConnectExistingClient(const std::string& clientId,
                                                         TokenProviderPtr tokenProvider,
                                                         StatusProviderPtr statusProvider,
                                                         ClockPtr clock = nullptr);
  // Registers `client` (title and priorityLevel filled in by the caller) with the service, copies
  // the created record (with its new uuid) into `client` and builds a facade over it. On failure
  // throws and leaves `client` unchanged.
  static std::shared_ptr<CloudAPI> RegisterNewClient(KumuloClientLib::Client& client,
                                                     TokenProviderPtr tokenProvider,
                                                     StatusProviderPtr statusProvider,
                                                     ClockPtr clock = nullptr);

  CloudAPI(const KumuloClientLib::Client& client, TokenProviderPtr tokenProvider,
           StatusProviderPtr statusProvider, ClockPtr clock = nullptr);
  ~CloudAPI();
  CloudAPI(const CloudAPI&) = delete;
  CloudAPI& operator=(const CloudAPI&) = delete;

  // Under apiLock: fetches the dataset, keeps it as the dataset record and returns a copy.
  KumuloClientLib::Dataset GetDataset(const std::string& datasetId);
  // Under apiLock: fetches the client, keeps it as the client record and returns a copy.
  KumuloClientLib::Client GetClient(const std::string& clientId);
  // Without apiLock: acquires a lock on `scope` of the dataset for this client.
  std::unique_ptr<KumuloClientLib::AcquireLockResult> AcquireLock(const std::string& scope,
                                                                  const std::string& syncState,
                                                                  bool ignoreExpired);
  // Without apiLock: refreshes lock.uuid. When the service returns a lock, copies its uuid, scope,
  // expiry, heartbeatInterval and releaseLock into `lock` and returns true; on HTTP 409 leaves
  // `lock` as it was and returns false.
  bool RefreshLock(KumuloClientLib::Lock& lock);
  // Under apiLock: the next verb payload after syncState, or empty when the service has no payload
  // with instructions.
  std::unique_ptr<KumuloClientLib::Payload> GetVerbPayload(const std::string& syncState,
                                                           const std::string& lockId);
  // Under apiLock: reports the payload up to syncState processed under lockId; true when the
  // service accepted the report, false when it answered 403.
  bool GetPayloadStatus(const std::string& syncState, const std::string& lockId);
  // Without apiLock (the cloud lock serialises it with the other lock operations): gives back the
  // lock lockId.
  void ReleaseLock(const std::string& lockId);
  // Copies of the held records; no request, no apiLock.
  KumuloClientLib::Client GetClientRecord() const;
  KumuloClientLib::Dataset GetDatasetRecord() const;

  // The dataset's cloud client.
  const std::unique_ptr<KumuloClientLib::ServiceClient> serviceClient;
  // The CloudAPI lock (re-entrant); take it through UtilsLib::ScopedLock.
  UtilsLib::CriticalSection apiLock;

 private:
  mutable std::mutex recordsMutex_;
  std::unique_ptr<KumuloClientLib::Client> client_;
  std::unique_ptr<KumuloClientLib::Dataset> dataset_;
};

}  // namespace CloudClientLib
