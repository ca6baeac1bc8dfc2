#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "foundation/Clock.h"
#include "foundation/CriticalSection.h"
#include "store/StoreOutcome.h"
#include "verb_service/AuthThreadEvent.h"
#include "verb_service/PayloadStore.h"
#include "verb_service/VerbReplay.h"
#include "verb_service/WatchedCloudClient.h"

namespace SecurityLib {
class AesCipher;
}
namespace KumuloClientLib {
struct Instruction;
struct Payload;
}  // namespace KumuloClientLib
namespace CloudClientLib {
class CloudAPI;
class CloudLock;
}  // namespace CloudClientLib

namespace ServerLib {

// The per-dataset worker of the verb service, one per data path (made and kept by CloudManager):
// connects the dataset to its cloud counterpart, and in every cycle takes the cloud lock on the
// verb feed, downloads the waiting payloads (PayloadStore), gives the lock back and replays the
// stored verbs (VerbReplay).
//
// States: built -> half connected (facade, no lock: the dataset fetch failed) -> connected (facade
// and a running cloud lock). Only a connected client downloads; it then stays connected.
//
// Thread safety: every operation runs on the service's worker thread; the cloud lock's heartbeat
// runs beside it. The download and queue locks are re-entrant. Lock order: download lock, queue
// lock, the store's write lock (never held across a call out), the cloud lock's lock, the facade's.
class CloudVerbClient : public WatchedCloudClient {
 public:
  // Never connects. Reads the dataset's verb password (see CheckVerbLockAndDownload). `clock`
  // drives the cloud lock made by each connect.
  CloudVerbClient(const std::string& dataPath,
                  std::shared_ptr<DatabaseLib::ServerDatabase> database,
                  std::shared_ptr<SecurityLib::AesCipher> serviceCipher,
                  std::shared_ptr<UtilsLib::Clock> clock = UtilsLib::Clock::System());
  // Stops the cloud lock's thread first (a held lock is given back), then releases the facade.
  ~CloudVerbClient() override;
  CloudVerbClient(const CloudVerbClient&) = delete;
  CloudVerbClient& operator=(const CloudVerbClient&) = delete;

  // Connects to the cloud dataset `cloudGuid` as client `cloudClientId` (either may be empty).
  // True when connected. False without a request while the gate is closed, and after a failed
  // client fetch (other than below) or dataset fetch. Throws KumuloClientLib::DiagnosesException
  // for HTTP 403, HTTP 401 (after closing the gate) and the connection codes 12007 and 12029, and
  // what a registration throws.
  bool SetCloudGuid(const std::string& cloudGuid, const std::string& cloudClientId);
  // Registers this machine (computer name, the dataset's PriorityLevel) as a new client and stores
  // the new client id. Called by SetCloudGuid on HTTP 404; throws what the registration throws.
  void RegisterClient();

  // One cycle of a connected dataset: refresh a still-held lock, acquire, download while held,
  // release, replay. While the outcome of the last verb handed to the queue parser is not recorded
  // (always so at the first step), the replay runs first and nothing is downloaded until it is
  // (logged; the step then returns false). The dataset's verb password is read and decrypted at
  // each step; while it does not decrypt or cannot be read, nothing is downloaded (each named once
  // on standard error, UtilsLib::ProblemReport) and the stored verbs are replayed. True when every
  // pending verb was applied; false when not connected or the gate is closed (no replay), when the
  // password is not usable, an unexpected failure ended the lock block (the stored verbs are still
  // replayed) or a replay refused a verb. Throws only what ReplayVerbs throws. Once a stop is asked
  // for, a held lock is given back even after a failed pass.
  bool CheckVerbLockAndDownload();
  // At a stop of the service (UtilsLib::ServiceStop): gives back a lock that a failed step kept, in
  // one short attempt, or nothing while the gate is closed. Logs what it does; throws nothing.
  void ReleaseKeptLock();
  // One download pass under the held lock, from the stored sync state until the service has no more
  // payloads, a payload leads to a state already asked for in this pass or comes with an empty
  // state (logged; the stored state stays), or a stop is asked for (checked before each request).
  // Logs every failure and throws it on (DiagnosesException as it is, any other std::exception as
  // std::runtime_error with its text).
  void DownloadVerbs();
  // Stores the payload (PayloadStore::Store, under the queue lock), reports it as processed and
  // returns its sync state. A payload with an empty state is not reported; once a stop is asked
  // for, the report is sent (one short attempt) unless the gate is closed. Throws what the store
  // and the report throw; a payload that was not stored is not reported.
  std::string ProcessDownloadedVerbPayload(std::unique_ptr<KumuloClientLib::Payload> payload);
  // PayloadStore::StoreInstruction with the dataset's verb cipher, under the queue lock.
  DatabaseLib::StoreOutcome StoreInstruction(KumuloClientLib::Instruction& instruction);
  // VerbReplay::Replay, under the queue lock.
  bool ReplayVerbs();

  // Both a facade and a cloud lock are present.
  bool IsConnected() const;
  const std::string& GetDataPath() const { return dataPath_; }
  const std::string& GetCloudGuid() const { return cloudGuid_; }
  // The facade and lock of the last connect (empty before); for the owner and tests.
  std::shared_ptr<CloudClientLib::CloudAPI> GetCloudAPI() const { return cloudApi_; }
  std::shared_ptr<CloudClientLib::CloudLock> GetCloudLock() const { return cloudLock_; }

  // As a dataset of the connectivity watcher (registered as soon as it is made): the facade for the
  // probe, and the gate it may re-open. Before a connect succeeded, a facade of the client id of
  // the last connect attempt, made without a request. Called on the watcher's thread.
  std::shared_ptr<CloudClientLib::CloudAPI> GetCloudApi() override;
  AuthThreadEvent& GetAuthThreadEvent() override { return gate_; }
  // The dataset's token provider's SignInHeldBack and RetryHeldBackSignIn.
  bool SignInHeldBack() override;
  bool RetryHeldBackSignIn() override;

 private:
  // Sets cloudApi_ under facadeLock_ (the watcher reads it from its thread).
  void SetCloudApi(std::shared_ptr<CloudClientLib::CloudAPI> api);
  // The replay after a step that did not download: false, logged when the replay failed too.
  bool ReplayAfterFailedStep();
  // Reads the stored verb password, decrypts it with the service cipher and builds the dataset's
  // verb cipher from it; sets passwordState_. Worker thread only.
  void LoadVerbPassword();

  const std::string dataPath_;
  std::string cloudGuid_;
  UtilsLib::CriticalSection queueLock_;
  std::shared_ptr<DatabaseLib::ServerDatabase> database_;
  std::shared_ptr<SecurityLib::AesCipher> serviceCipher_;
  std::shared_ptr<SecurityLib::AesCipher> datasetCipher_;
  // kDoesNotDecrypt and kMissing (none stored, or the store could not be read): not downloaded.
  enum class PasswordState { kUsable, kMissing, kDoesNotDecrypt };
  PasswordState passwordState_ = PasswordState::kMissing;
  // Each is named once on standard error until a usable password is read.
  bool missingPasswordReported_ = false;
  bool undecryptablePasswordReported_ = false;
  AuthThreadEvent gate_;
  UtilsLib::CriticalSection downloadLock_;
  std::shared_ptr<UtilsLib::Clock> clock_;
  // Added by the connect; released first.
  std::shared_ptr<CloudClientLib::CloudAPI> cloudApi_;  // written on the worker, under facadeLock_
  std::mutex facadeLock_;
  std::string probeClientId_;  // under facadeLock_: the client id of the last connect attempt
  std::shared_ptr<CloudClientLib::CloudLock> cloudLock_;
  // Under queueLock_.
  PayloadStore payloadStore_;
  VerbReplay replay_;
};

}  // namespace ServerLib
