#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/CriticalSection.h"
#include "platform/QueueParser.h"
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
// The dataset's stored verb password is read, decrypted with the service cipher and made the
// dataset's own verb cipher at construction (which never connects) and again at each step, so a
// password mended or changed in the store is used from the next step on. While it does not
// decrypt (its padding is wrong: another service pass phrase, a damaged value) or cannot be read
// (none stored, or the store did not answer), the dataset is not downloaded, so that its feed is
// not used up by verbs that could only fail their check; each of the two is named once on standard
// error (UtilsLib::ProblemReport) until a usable password has been read.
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
  // store; no real verb comes near it. So are verbs whose stored text (the JSON library's
  // serialisation, which writes a short fraction with 17 digits) would be longer than
  // ZDQExt::QueueParser::kMaxVerbTextBytes, the longest the queue parsers take.
  static constexpr size_t kMaxInflatedVerbBytes = ZDQExt::QueueParser::kMaxVerbTextBytes;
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
  // held, release, then replay. The first step after the client is made, and every step after one
  // whose last offer (or failure report) to the queue parser ended without its outcome recorded
  // (the call threw, or the store did not take the move or count), replays the stored verbs before
  // anything else, and downloads only once that outcome is recorded (logged otherwise: the step
  // then returns false without a download). True when the step ran and every pending verb was
  // applied; false when not connected or the gate is closed (no replay), when the dataset's
  // password does not decrypt or cannot be read (no lock, no download; the stored verbs are
  // replayed), when an unexpected failure ended the lock block (the stored verbs are replayed all
  // the same), or when a replay of the step refused a verb.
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
  // the next pass goes on from there), until a payload comes with an empty sync state (logged; the
  // stored state stays, see ProcessDownloadedVerbPayload), or until a stop of the service is asked
  // for (checked before each payload request; the pass then ends normally, at a payload boundary).
  // Logs every failure and throws it on (DiagnosesException as it is, any other std::exception as
  // std::runtime_error with its text).
  void DownloadVerbs();
  // Stores every instruction with content and the payload's sync state as one store batch, reports
  // the payload as processed and returns its sync state. Each verb's bytes are let go once it is
  // stored. When the store does not take a verb (other than by refusing its values, see
  // StoreInstruction), the sync state or the batch, nothing of the payload stays stored, the
  // failure is logged with the verb (or payload) and the store's error, and std::runtime_error is
  // thrown: the payload is not reported, and the next pass fetches it again. Throws what the report throws (the payload is stored before it). Once a stop
  // of the service is asked for, the report is still sent (one short attempt) unless the gate is
  // closed.
  //
  // The last kRecentVerbsKept verbs stored (recorded as failed included) are remembered by key
  // (VerbId with the "MD5" sent, or content for a verb without one) once their page's batch is
  // committed: a later payload, whatever state it was asked with, stores none of them again
  // (logged; a verb passed over so counts as stored anew), so a feed that stands still, comes back
  // empty or goes back brings no verb back into the queue while it stays within that memory; a
  // verb sent again with other content is another verb. The memory lives in
  // the process: after a start, a page handed over again is stored again. An empty state is never
  // stored in place of the position, and such a payload is not reported.
  //
  // A verb whose write made the database roll the whole batch back for its values (a trigger's
  // RAISE(ROLLBACK)) while the store takes a plain verb, or whose failure the store refuses to
  // record (see StoreInstruction), is remembered and its page waits. At the next fetch of the page,
  // before the batch opens, the verb is recorded as failed on its own; when the store refuses that
  // record too, the failure is reported to a queue parser instead (made for the purpose, no store
  // lock held). The batch then passes over it. Memories are kept by this object for the life of the
  // process.
  std::string ProcessDownloadedVerbPayload(std::unique_ptr<KumuloClientLib::Payload> payload);
  // Decrypts and checks one verb against its "MD5" property, then inflates it and stores it as
  // pending in its JSON form. A verb without an identifier ("SourceIdentifier" missing, empty or
  // only dashes) is stored as failed (kFailedVerbError, VerbId ""), with a log line: it cannot be
  // told apart from any other. So is a verb whose content was not base64, that fails the check,
  // inflates beyond kMaxInflatedVerbBytes, is not JSON text, holds a number beyond the range of a
  // double or whose stored text would be longer than QueueParser::kMaxVerbTextBytes, and a verb
  // whose values the store refuses (StoreOutcome::RefusesTheValues: it would be refused every
  // time); when even that record is refused so (StoreFailedVerb), the failure is returned and the
  // verb is settled at the next fetch of its page (see ProcessDownloadedVerbPayload). A refusal
  // that the store gives a plain verb too (TakesPlainVerb) is a failure of the store: returned, so
  // that the page waits. Changes `instruction` in place (dashes removed from "SourceIdentifier",
  // content replaced, emptied once the verb text is made). Returns whether the store took the
  // verb; throws nothing of its own.
  DatabaseLib::StoreOutcome StoreInstruction(KumuloClientLib::Instruction& instruction);
  // Reports failed verbs and offers pending verbs, each in VerbId order, to a queue parser made for
  // this call; pending verbs are read from the store one row at a time (by the row the listing
  // found), each waiting row in its turn (VerbId order, then arrival), and a move or count reaches
  // the row offered and copies of it, never a row of the same VerbId with other content. No store
  // transaction is open while the queue parser works. Once the store has refused a move or a count
  // in this object's life, a failure is reported only once a trial of its count (ReplayAttempts,
  // made in a store transaction that is rolled back, VerbBatch::Trial) took effect, and a verb is
  // offered only once a trial of its move to VerbsProcessed did: a failure whose count cannot be
  // made then is not reported (it stays listed), nor is any failure after it in that replay. A
  // failure is counted after its report; a verb is moved after the parser applied it, and counted
  // after a refusal.
  // A failure reported, or a verb refused, whose count could not be stored is
  // remembered: later replays of this object retry only its count and never report or offer it
  // again. A verb applied whose move failed after all, or refused whose count failed, is
  // remembered, and later replays of this object retry only its move or count (first, before
  // anything is listed), never offering it again; until that is stored nothing else is reported or
  // offered (a refusal forgotten at a restart is offered again first). No other
  // failure is reported while one reported waits for its count. Once a stop of the service is asked for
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

  // As a dataset of the connectivity watcher (registered by CloudManager as soon as it is made,
  // connected or not): the facade for the probe and the gate it may re-open. Before a connect
  // succeeded (a gate closed at the connect, a failed connect) the probe goes through a facade of
  // the client id of the last connect attempt, made for it alone without a request. Called on the
  // watcher's thread; the facade is handed over under facadeLock_.
  std::shared_ptr<CloudClientLib::CloudAPI> GetCloudApi() override;
  AuthThreadEvent& GetAuthThreadEvent() override { return gate_; }
  // The dataset's token provider's RetryHeldBackSignIn.
  bool RetryHeldBackSignIn() override;

 private:
  // Records the verb as failed (kFailedVerbError). When the store refuses that record for its
  // values but takes a plain failed verb, verbUnrecordable_ is set and the refusal returned, with a
  // log line: the page waits one fetch (see ProcessDownloadedVerbPayload). Otherwise the store's
  // outcome.
  DatabaseLib::StoreOutcome StoreFailedVerb(const std::string& verbId);
  // What StorePayload did: on failure, the outcome, the text to throw and the key of the verb whose
  // write failed ("" when the failure was the payload's).
  struct PayloadStored {
    DatabaseLib::StoreOutcome outcome;
    std::string what;
    std::string failedKey;
    int instructionCount = 0;
    std::vector<std::string> storedKeys;
  };
  // The verbs of one payload, and its sync state unless that is empty, in one store batch (see
  // ProcessDownloadedVerbPayload). `keys` holds the key of each instruction; the verbs of
  // recentCounts_ are passed over.
  PayloadStored StorePayload(KumuloClientLib::Payload& payload, const std::vector<std::string>& keys);
  // Adds verb `key`, just stored or passed over as stored before, to the memory of recent verbs,
  // forgetting the oldest entry beyond kRecentVerbsKept.
  void RememberStored(const std::string& key);
  // After verb `key` made its page fail: remembers it (refusedVerbs_) when the store refused
  // its failure record (verbUnrecordable_), or rolled the batch back for its values while a plain
  // verb is taken (TakesPlainVerb; otherwise the failure is the store's and nothing is remembered).
  void NoteRefusedVerb(const std::string& key, const DatabaseLib::StoreOutcome& failure);
  // For each verb of `keys` in refusedVerbs_: records it as failed on its own or, when the store
  // refuses that, reports its failure to a queue parser; it then leaves refusedVerbs_ for the
  // memory of verbs stored (RememberStored), so that the page passes over it. Throws
  // std::runtime_error when the store fails otherwise, and what the queue parser throws; the verb
  // then stays to be settled.
  void SettleRefusedVerbs(const std::vector<std::string>& keys);
  // Sets cloudApi_ under facadeLock_ (the watcher reads it from its thread).
  void SetCloudApi(std::shared_ptr<CloudClientLib::CloudAPI> api);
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
  // A failure reported to the queue parser (kFailed) / a verb it refused (kPending) waits in
  // notCounted_ for its count.
  bool AwaitsItsCount(DatabaseLib::ServerDatabase::VerbRows rows) const;
  // The verb offered last, or the failure reported last, may be the last entry the queue parser
  // wrote while the store still lists it (see offerUnsettled_).
  bool LastOfferUnsettled() const { return offerUnsettled_ || reportUnsettled_; }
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
  // kDoesNotDecrypt and kMissing (none stored, or the store could not be read): not downloaded.
  // Read again at each step.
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
  // A verb offered to the queue parser: its VerbId and what its row held, which names the rows its
  // move or count stands for.
  struct OfferedVerb {
    std::string verbId;
    DatabaseLib::ServerDatabase::PendingVerb verb;
  };
  // Verbs applied by the queue parser whose move to VerbsProcessed could not be committed: the
  // next replay retries their moves instead of offering them again. At most a few: a replay stops
  // at the first such verb. Worker thread only, under the queue lock.
  std::vector<OfferedVerb> appliedNotMoved_;
  // The same for attempts whose count (ReplayAttempts) could not be stored: failures reported to
  // the queue parser (kFailed, no verb) and verbs it refused (kPending). Later replays retry only
  // their counts, never reporting or offering them again. While a refusal waits for its count no
  // verb is offered, and no other failure is reported while a failure reported waits for its count
  // (the pending verbs go on meanwhile). Worker thread only, under the queue lock.
  struct UncountedAttempt {
    std::string verbId;
    DatabaseLib::ServerDatabase::VerbRows rows;
    DatabaseLib::ServerDatabase::PendingVerb verb;
  };
  std::vector<UncountedAttempt> notCounted_;
  // Set once the store has refused a move or a count in this object's life: from then on each move
  // (and each count of a failure) is tried before its verb is offered (or reported), so that a
  // store that refuses it for good holds the verb back unapplied. Worker thread only, under the
  // queue lock.
  bool trialFirst_ = false;
  // Whether the verb offered last (offerUnsettled_), or the failure reported last
  // (reportUnsettled_), may have been written by the queue parser while its outcome is not recorded
  // in the store: set before each call out, cleared once its move or count is stored, when it was
  // refused, or when the store lists nothing of that kind. True at construction: an earlier process
  // may have ended in that window. The queue parser knows such a verb again only while it is the
  // last one written, so no other may be written first: the replay offers it before the others,
  // and no download (whose verbs may sort before it) runs until it is settled. Worker thread only,
  // under the queue lock.
  bool offerUnsettled_ = true;
  bool reportUnsettled_ = true;
  // The verbs stored (or passed over as stored before) by committed pages, newest last, as 8-byte
  // digests of their keys (see KeyDigest in the source), and how often each digest stands in that
  // order: none of them is stored again. At most kRecentVerbsKept entries (about 3 MiB), so the
  // check costs the same whatever the dataset's history. Worker thread only, under the queue lock.
  static constexpr size_t kRecentVerbsKept = 65536;
  std::deque<uint64_t> recentOrder_;
  std::unordered_map<uint64_t, uint32_t> recentCounts_;
  // Verbs that made their page fail although the store takes other verbs, by key: settled at the
  // next fetch of the page, and then kept with the verbs stored above (one entry per failed fetch
  // at most). Worker thread only, under the queue lock.
  std::set<std::string> refusedVerbs_;
  // Set by StoreFailedVerb for the verb in hand (cleared before each verb of a payload).
  bool verbUnrecordable_ = false;
};

}  // namespace ServerLib
