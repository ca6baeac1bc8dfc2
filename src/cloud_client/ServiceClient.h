#pragma once

#include <memory>
#include <string>

#include "cloud_client/IOpStatusHandlerProvider.h"
#include "cloud_client/ITokenProvider.h"

namespace UtilsLib {
class Clock;
}

namespace KumuloClientLib {

class ServiceClientImpl;
struct Client;
struct Dataset;
struct Lock;
struct Payload;
struct AcquireLockResult;

// The cloud data-service client of one dataset. Construction reads the local proxy settings once,
// builds the HTTP clients (150 s time-out, certificates verified) on the service and management
// base URLs and the four operation objects. Every operation blocks the calling thread and throws
// DiagnosesException on failure (other exceptions of the HTTP/JSON library pass unchanged).
// Operations may run from two threads at once. Construction throws the HTTP library's URI
// exception for an unusable base URL or proxy address.
class ServiceClient {
 public:
  // `clock` times the waits between attempts (the system clock when null).
  ServiceClient(std::shared_ptr<ITokenProvider> tokenProvider,
                std::shared_ptr<IOpStatusHandlerProvider> opStatusProvider,
                std::shared_ptr<UtilsLib::Clock> clock = nullptr);
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  std::unique_ptr<Client> CreateClient(const Client& client);
  std::unique_ptr<Client> GetClient(const std::string& clientId);
  std::unique_ptr<Dataset> GetDataset(const std::string& datasetId, const std::string& clientId);
  std::unique_ptr<AcquireLockResult> AcquireLock(const std::string& datasetId,
                                                 const std::string& clientId,
                                                 const std::string& scope,
                                                 const std::string& syncState, bool ignoreExpired);
  // Empty when the service answers 409.
  std::unique_ptr<Lock> RefreshLock(const std::string& datasetId, const std::string& clientId,
                                    const std::string& lockId);
  // Empty when the payload holds no instruction.
  std::unique_ptr<Payload> GetVerbPayload(const std::string& datasetId, const std::string& clientId,
                                          const std::string& syncState, const std::string& lockId);
  // Reports the payload up to `syncState` processed: true when accepted, false when the service
  // answers 403. Still sent, in one short attempt, once a stop of the service is asked for.
  bool GetPayloadStatus(const std::string& datasetId, const std::string& clientId,
                        const std::string& syncState, const std::string& lockId);
  // Gives the lock back. Still sent, in one short attempt, once a stop of the service is asked for.
  void ReleaseLock(const std::string& datasetId, const std::string& clientId,
                   const std::string& lockId);

  // The inner client and through it the operation objects. Owned by this object.
  ServiceClientImpl& GetImpl() const { return *impl_; }

 private:
  std::unique_ptr<ServiceClientImpl> impl_;
};

}  // namespace KumuloClientLib
