#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/CriticalSection.h"
#include "store/ServerDatabase.h"
#include "store/StoreOutcome.h"
#include "verb_service/AuthThreadEvent.h"
#include "verb_service/WatchedCloudClient.h"

namespace DatabaseLib {
class ServerDatabase;
}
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

// The per-dataset worker of the verb service: one per data path, made and kept by CloudManager.
// It connects the dataset to its cloud counterpart (registering this machine as a client when the
// service does not know it), and in every cycle takes the cloud lock on the verb feed, downloads
// the waiting verb payloads, decrypts, checks, inflates and stores each verb, gives the lock back,
// and replays the stored verbs through the queue parser.
//
// Construction reads the dataset's stored verb password, decrypts it with the service cipher and
// builds the dataset's own verb cipher from the plain bytes; it never connects. A stored password
// that does not decrypt (its padding is wrong: another service pass phrase) is named once on
// standard error and in the log (UtilsLib::ProblemReport), and the dataset is then never
// downloaded, so that its feed is not used up by verbs that could only fail their check. A
// password that cannot be read (none stored, or the store did not answer) keeps the dataset from
// being downloaded too; it is read again at each step, and its absence is named once on standard
// error.
//
// States: built (no facade, no lock) -> half connected (facade, no lock; a connect whose dataset
// fetch failed) -> connected (facade and a running cloud lock). Only a connected client downloads;
// once connected it stays connected.
//
// Failures: the entry points catch what the cloud client throws and log it with the operation's
// name; SetCloudGuid passes on HTTP 401/403 and the no-connection codes 12007/12029 (see there);
// CheckVerbLockAndDownload and ReplayVerbs pass on only failures of the replay.
//
// Thread safety: every operation runs on the verb service's worker thread. The download lock and
// the queue lock are re-entrant; lock order is download lock, queue lock, the store's write lock
// (held while a payload is stored and during the trials of the replay, never across a call out), the cloud lock's own lock,
// then the facade's lock. The cloud lock's heartbeat thread runs beside the worker.
class CloudVerbClient : public WatchedCloudClient {
 public:
  // Inflated verbs larger than this are stored as failed rather than kept in memory and in the
  // store; no real verb comes near it.
  static constexpr size_t kMaxInflatedVerbBytes = 64u * 1024u * 1024u;
  // The error code stored for a verb that failed its check or could not be read.
  static constexpr int32_t kFailedVerbError = 114;

  // `clock` drives the cloud lock made by each connect (ticks, heartbeat sleeps).
  CloudVerbClient(const std::string& dataPath,
                  std::shared_ptr<DatabaseLib::ServerDatabase> database,
                  std::shared_ptr<SecurityLib::AesCipher> serviceCipher,
                  std::shared_ptr<UtilsLib::Clock> clock = UtilsLib::Clock::System());
  // Stops the cloud lock's thread first (a held lock is given back), then releases the facade.
  ~CloudVerbClient() override;
  CloudVerbClient(const CloudVerbClient&) = delete;
  CloudVerbClient& operator=(const CloudVerbClient&) = delete;

  // Connects to the cloud dataset `cloudGuid` as client `cloudClientId` (either may be empty).
  // Returns true when connected. Returns false without a request while the gate is closed, and
  // after a failed client fetch (other than the cases below) or a failed dataset fetch. Throws
  // KumuloClientLib::DiagnosesException for HTTP 403, for HTTP 401 (after closing the gate), for the
  // connection codes 12007 and 12029, and whatever a registration throws.
  bool SetCloudGuid(const std::string& cloudGuid, const std::string& cloudClientId);
  // Registers this machine (computer name, the dataset's PriorityLevel) as a new client and stores
  // the new client id. Called by SetCloudGuid on HTTP 404; throws what the registration throws.
  void RegisterClient();

  // One cycle's work for a connected dataset: refresh a still-held lock, acquire, download while
  // held, release, then replay. True when the step ran and every pending verb was applied; false
  // when not connected or the gate is closed (no replay), when the dataset's password does not
  // decrypt or cannot be read (no lock, no download; the stored verbs are replayed), when an unexpected failure ended
  // the lock block (the stored verbs are replayed all the same), or when the replay refused a verb.
  // Throws only what ReplayVerbs throws. Once a stop of the service is asked for, a held lock is
  // given back even after a failed pass (CloudLock::ReleaseLock).
  bool CheckVerbLockAndDownload();
  // At a stop of the service: gives back the lock that a failed step kept for the next step, which
  // will not come. Only once a stop is asked for (UtilsLib::ServiceStop) and a lock is held; sends
  // the release in one short attempt, or nothing while the gate is closed (CloudLock::ReleaseLock).
  // Logs what it does; throws nothing.
  void ReleaseKeptLock();
  // One download pass under the held lock, from the stored verb sync state until the service has no
  // more payloads, until a payload leads to a sync state already asked for in this pass (logged;
  // the next pass goes on from there), or until a stop of the service is asked for (checked before
  // each payload request; the pass then ends normally, at a payload boundary). Logs every failure
  // and throws it on (DiagnosesException as it is, any other std::exception as std::runtime_error
  // with its text).
  void DownloadVerbs();
  // Stores every instruction with content and the payload's sync state as one store batch, reports
  // the payload as processed and returns its sync state. Each verb's bytes are let go once it is
  // stored. When the store does not take a verb (other than by refusing its values, see
  // StoreInstruction), the sync state or the batch, nothing of the payload stays stored, the failure
  // is logged with the verb (or payload) and the store's error, and std::runtime_error is thrown:
  // the payload is not reported, and the next pass fetches it again. Throws what the report throws
  // (the payload is stored before it). Once a stop of the service is asked for, the report is still
  // sent (one short attempt) unless the gate is closed.
  std::string ProcessDownloadedVerbPayload(std::unique_ptr<KumuloClientLib::Payload> payload);
  // Decrypts and checks one verb against its "MD5" property, then inflates it and stores it as
  // pending in its JSON form. A verb whose content was not base64, that fails the check, inflates
  // beyond kMaxInflatedVerbBytes or is not JSON text is stored as failed (kFailedVerbError), and so
  // is a verb whose values the store refuses (StoreOutcome::RefusesTheValues: it would be refused
  // every time); when even that record is refused so (StoreFailedVerb), the verb is passed over
  // with a log line. A
  // refusal that the store gives a plain verb too (TakesPlainVerb) is a failure of the store:
  // returned, so that the page waits. Changes `instruction` in place (dashes
  // removed from "SourceIdentifier", content replaced, emptied once the verb text is made). Returns
  // whether the store took the verb; throws nothing of its own.
  DatabaseLib::StoreOutcome StoreInstruction(KumuloClientLib::Instruction& instruction);
  // Reports failed verbs and offers pending verbs, each in VerbId order, to a queue parser made for
  // this call; pending verbs are read from the store one at a time (by the row the listing found,
  // else by VerbId). No store transaction is open while the queue parser works: a failure is
  // reported only once a trial of its count (ReplayAttempts, made in a store transaction that is
  // rolled back, VerbBatch::Trial) took effect, and counted after the report; a failure whose
  // count cannot be made is not reported (it stays listed). A verb is offered only once a trial of
  // its move to VerbsProcessed took effect; it is moved after the parser applied it, and counted
  // after a refusal. A failure reported, or a verb refused, whose count could not be stored is
  // remembered: later replays of this object retry only its count and never report or offer it
  // again. A verb applied whose move failed after all is remembered, and later replays of this
  // object retry only its move (first, before anything is listed), never offering it again. Once a
  // stop of the service is asked for
  // (UtilsLib::ServiceStop), no further verb is reported or offered: each verb is applied and moved,
  // or left waiting for the next start. True when every pending verb was applied (also when there
  // was none); false when at least one was refused, no queue parser could be made or the waiting
  // verbs could not be listed (then no verb changes state), the store could not read a verb or make
  // or keep a move (the replay then stops at that verb, which stays waiting or is remembered), a
  // remembered move still fails, or a stop ended the replay. Every such case is logged. Throws what
  // the queue parser throws; the verb in hand then keeps its state.
  bool ReplayVerbs();

  // Both a facade and a cloud lock are present.
  bool IsConnected() const;
  const std::string& GetDataPath() const { return dataPath_; }
  const std::string& GetCloudGuid() const { return cloudGuid_; }
  // The facade and lock of the last connect (empty before); for the owner and tests.
  std::shared_ptr<CloudClientLib::CloudAPI> GetCloudAPI() const { return cloudApi_; }
  std::shared_ptr<CloudClientLib::CloudLock> GetCloudLock() const { return cloudLock_; }

  // As a dataset of the connectivity watcher (registered by CloudManager once connected, after
  // which the facade no longer changes): the facade for the probe and the gate it may re-open.
  std::shared_ptr<CloudClientLib::CloudAPI> GetCloudApi() override { return cloudApi_; }
  AuthThreadEvent& GetAuthThreadEvent() override { return gate_; }

 private:
  // Records the verb as failed (kFailedVerbError). When the store refuses that record for its
  // values but takes a plain failed verb, the verb is passed over with a log line (Ok): it must not
  // hold up the feed. Otherwise the store's outcome.
  DatabaseLib::StoreOutcome StoreFailedVerb(const std::string& verbId);
  // After the store refused verb `verbId` for its values: whether it takes a plain waiting
  // (`pending`) or failed verb of the dataset. When it does not, the refusal is the store's, not
  // the verb's (logged): the failure is returned, and the page waits for the store to be mended.
  DatabaseLib::StoreOutcome TakesPlainVerb(bool pending, const std::string& verbId);
  // Retries the moves of appliedNotMoved_; false (logged) when one still fails.
  bool MoveVerbsAppliedBefore();
  // The replay after a step that did not download (a failure, or a password that does not
  // decrypt): false, with a log line when the replay failed too.
  bool ReplayAfterFailedStep();
  // Retries the counts of notCounted_, forgetting those made; false (logged) when one still fails.
  bool CountAttemptsMadeBefore();
  // Reads the stored verb password, decrypts it with the service cipher and builds the dataset's
  // verb cipher from it; sets passwordState_ (a password that does not decrypt is reported once
  // on standard error, UtilsLib::ProblemReport). Worker thread only.
  void LoadVerbPassword();

  const std::string dataPath_;
  std::string cloudGuid_;
  UtilsLib::CriticalSection queueLock_;
  std::shared_ptr<DatabaseLib::ServerDatabase> database_;
  std::shared_ptr<SecurityLib::AesCipher> serviceCipher_;
  std::shared_ptr<SecurityLib::AesCipher> datasetCipher_;
  // kDoesNotDecrypt: the dataset is never downloaded. kMissing (none stored, or the store could
  // not be read): not downloaded, and the password is read again at each step.
  enum class PasswordState { kUsable, kMissing, kDoesNotDecrypt };
  PasswordState passwordState_ = PasswordState::kMissing;
  bool missingPasswordReported_ = false;
  AuthThreadEvent gate_;
  UtilsLib::CriticalSection downloadLock_;
  std::shared_ptr<UtilsLib::Clock> clock_;
  // Added by the connect; released first.
  std::shared_ptr<CloudClientLib::CloudAPI> cloudApi_;
  std::shared_ptr<CloudClientLib::CloudLock> cloudLock_;
  // VerbIds applied by the queue parser whose move to VerbsProcessed could not be committed: the
  // next replay retries their moves instead of offering them again. At most a few: a replay stops
  // at the first such verb. Worker thread only, under the queue lock.
  std::set<std::string> appliedNotMoved_;
  // The same for attempts whose count (ReplayAttempts) could not be stored: failures reported to
  // the queue parser (kFailed) and verbs it refused (kPending). Later replays retry only their
  // counts, never reporting or offering them again; until counted they wait, and the other verbs go
  // on. Worker thread only, under the queue lock.
  std::set<std::pair<std::string, DatabaseLib::ServerDatabase::VerbRows>> notCounted_;
};

}  // namespace ServerLib
