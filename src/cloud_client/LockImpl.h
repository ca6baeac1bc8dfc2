#pragma once

#include <memory>
#include <string>

#include "cloud_client/AcquireLockResult.h"
#include "cloud_client/ImplBase.h"
#include "cloud_client/Lock.h"

namespace KumuloClientLib {

// The lock resource of a dataset on the service base URL. Keeps no lock state; callers
// serialise their calls for one dataset. Every request carries "Kumulo-ClientId". Failures are
// DiagnosesException, logged "LockImpl::<Operation>, Error: %s" and thrown on.
class LockImpl : public ImplBase {
 public:
  using ImplBase::ImplBase;

  // POST ".../locks/$service/create" with LockAcquireBody; kind 10. 201 gives state Granted with
  // the lock, 202 state Clashed with the clash (logged). Never returns null.
  std::unique_ptr<AcquireLockResult> AcquireLock(const std::string& datasetId,
                                                 const std::string& clientId,
                                                 const std::string& scope,
                                                 const std::string& syncState, bool ignoreExpired);

  // POST ".../locks/<lockId>/$service/refresh"; kind 11. 200 gives the lock (logged), 409 null
  // (nothing read, nothing logged).
  std::unique_ptr<Lock> RefreshLock(const std::string& datasetId, const std::string& clientId,
                                    const std::string& lockId);

  // DELETE ".../locks/<lockId>"; kind 12; accepts 204 only; the body is not read. Still sent, in
  // one short attempt, once a stop of the service is asked for (ImplBase::AfterStop).
  void ReleaseLock(const std::string& datasetId, const std::string& clientId,
                   const std::string& lockId);
};

}  // namespace KumuloClientLib
