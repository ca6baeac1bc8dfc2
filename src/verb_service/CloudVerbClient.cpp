#include "verb_service/CloudVerbClient.h"

#include <cpprest/json.h>

#include <exception>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cloud_client/Client.h"
#include "cloud_client/Dataset.h"
#include "cloud_client/DiagnosesException.h"
#include "cloud_client/Instruction.h"
#include "cloud_client/JsonFields.h"
#include "cloud_client/Payload.h"
#include "cloud_client/PayloadImpl.h"
#include "cloud_client/ServiceClient.h"
#include "cloud_client/ServiceClientImpl.h"
#include "foundation/AesCipher.h"
#include "foundation/Constants.h"
#include "foundation/GzipInflate.h"
#include "foundation/Logger.h"
#include "foundation/Md5.h"
#include "foundation/ProblemReport.h"
#include "foundation/ScopedLock.h"
#include "foundation/ServiceSettings.h"
#include "foundation/ServiceStop.h"
#include "notifications/OpStatusHandlerFactory.h"
#include "platform/ComputerName.h"
#include "platform/LargeAllocations.h"
#include "platform/QueueParser.h"
#include "store/ServerDatabase.h"
#include "store/VerbBatch.h"
#include "store/VerbMove.h"
#include "verb_service/CloudAPI.h"
#include "verb_service/CloudClientTokenProvider.h"
#include "verb_service/CloudLock.h"

namespace ServerLib {
namespace {

using KumuloClientLib::DiagnosesException;

LoggingLib::Logger& Log() { return LoggingLib::Logger::Instance(); }

// Hands the free memory back to the system when it goes out of scope (see
// Platform::LargeAllocations::GiveBackFreeMemory).
struct FreeMemoryGivenBack {
  FreeMemoryGivenBack() = default;
  FreeMemoryGivenBack(const FreeMemoryGivenBack&) = delete;
  FreeMemoryGivenBack& operator=(const FreeMemoryGivenBack&) = delete;
  ~FreeMemoryGivenBack() { Platform::LargeAllocations::GiveBackFreeMemory(); }
};

// Connection codes that mean "no connection to the internet" (name not resolved, cannot connect).
constexpr int32_t kNameNotResolved = 12007;
constexpr int32_t kCannotConnect = 12029;

// Raised from the inflate callback to stop a verb that grows past the limit.
struct InflateLimitReached {};

// Inflate output with a size limit: the bytes go to `out` until `total` would pass `limit`.
struct BoundedOutput {
  std::vector<uint8_t>* out;
  size_t limit;
};

void ResetBounded(void* context) {
  UtilsLib::ClearInflateOutput(static_cast<BoundedOutput*>(context)->out);
}

void AppendBounded(void* context, const uint8_t* chunk, uint32_t offset, uint32_t length,
                   uint32_t total) {
  auto* bounded = static_cast<BoundedOutput*>(context);
  if (total > bounded->limit) throw InflateLimitReached();
  UtilsLib::AppendInflateOutput(bounded->out, chunk, offset, length, total);
}

// Gives the memory of `bytes` back at once (clear() alone keeps the capacity).
void ReleaseBytes(std::vector<uint8_t>& bytes) { std::vector<uint8_t>().swap(bytes); }

// Ends a download pass because the store failed it: a payload whose writes it did not take is
// neither recorded nor reported, so the next pass asks for it again.
[[noreturn]] void ThrowStoreFailure(const std::string& what, const DatabaseLib::StoreOutcome& outcome) {
  throw std::runtime_error(what + ", " + outcome.Describe());
}

std::string StripDashes(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c != '-') result += c;
  }
  return result;
}

}  // namespace

CloudVerbClient::CloudVerbClient(const std::string& dataPath,
                                 std::shared_ptr<DatabaseLib::ServerDatabase> database,
                                 std::shared_ptr<SecurityLib::AesCipher> serviceCipher,
                                 std::shared_ptr<UtilsLib::Clock> clock)
    : dataPath_(dataPath),
      database_(std::move(database)),
      serviceCipher_(std::move(serviceCipher)),
      gate_(dataPath),
      clock_(clock ? std::move(clock) : UtilsLib::Clock::System()) {
  LoadVerbPassword();
}

void CloudVerbClient::LoadVerbPassword() {
  std::vector<uint8_t> password;
  if (database_) database_->GetEncryptionPassword(dataPath_, password);
  if (password.empty()) {
    // None stored yet, or the store could not be read: every verb would fail its check under the
    // empty pass phrase and the feed would be used up. It is read again at the next step.
    passwordState_ = PasswordState::kMissing;
  } else if (serviceCipher_ && !serviceCipher_->Decrypt(password)) {
    // A password that does not decrypt (another service pass phrase, a damaged value) would make
    // every verb of the dataset fail its check and be recorded as failed, consuming the feed: such
    // a dataset is not downloaded at all (see CheckVerbLockAndDownload).
    passwordState_ = PasswordState::kDoesNotDecrypt;
    UtilsLib::ProblemReport::Report(
        "the verb password stored for the dataset \"" + dataPath_ +
        "\" does not decrypt with the service pass phrase of the secrets file; the dataset is not "
        "downloaded until the right pass phrase is set and the service is started again");
  } else {
    passwordState_ = PasswordState::kUsable;
  }
  datasetCipher_ = std::make_shared<SecurityLib::AesCipher>(
      std::string(password.begin(), password.end()),
      UtilsLib::ServiceSettings::Get().serviceInitVector);
}

CloudVerbClient::~CloudVerbClient() {
  if (cloudLock_) cloudLock_->Stop();
  cloudLock_.reset();
  cloudApi_.reset();
}

bool CloudVerbClient::IsConnected() const { return cloudApi_ && cloudLock_; }

bool CloudVerbClient::SetCloudGuid(const std::string& cloudGuid,
                                   const std::string& cloudClientId) {
  Log().LogCategory8("CloudVerbClient::SetCloudGuid() Begin");
  if (gate_.Wait(0) != AuthThreadEvent::kWaitObject0) {
    Log().LogCategory8("CloudVerbClient::SetCloudGuid() Waiting on thread event for %s",
                       dataPath_.c_str());
    return false;
  }
  cloudGuid_ = cloudGuid;

  try {
    auto tokenProvider = GetTokenProvider(dataPath_);
    tokenProvider->ClearUserInteractionRequired();
    auto statusProvider = OpStatusHandlerFactory::Instance();
    cloudApi_ = CloudClientLib::CloudAPI::ConnectExistingClient(cloudClientId, tokenProvider,
                                                                statusProvider);
  } catch (const DiagnosesException& e) {
    const int32_t status = e.GetHttpStatus();
    const int32_t code = e.GetConnectionCode();
    if (status == 404) {
      RegisterClient();
    } else if (status == 403) {
      Log().LogCategory8("CloudVerbClient::SetCloudGuid() user access revoked");
      throw;
    } else if (status == 401) {
      Log().LogCategory8("CloudClient::SetCloudGuid() OxloID token has expired");
      gate_.PauseOnException(e);
      throw;
    } else if (code == kNameNotResolved || code == kCannotConnect) {
      Log().LogCategory8("Kumulo, failed to connect to the internet %s with connection error code %d",
                         dataPath_.c_str(), code);
      throw;
    } else if (code != 0) {
      Log().LogCategory8(
          "CloudVerbClient::SetCloudGuid() failed to connect to the internet %s with connection "
          "error code %d",
          dataPath_.c_str(), code);
      return false;
    } else {
      Log().LogCategory8(
          "CloudVerbClient::SetCloudGuid() failed to connect to dataset %s with error code %d",
          dataPath_.c_str(), status);
      return false;
    }
  }

  if (!cloudApi_) return false;

  try {
    cloudApi_->GetDataset(cloudGuid_);
    Log().LogCategory8("CloudVerbClient::SetCloudGuid() connected to dataset %s, %s",
                       dataPath_.c_str(), cloudGuid_.c_str());
    if (cloudLock_) cloudLock_->Stop();
    cloudLock_ = std::make_shared<CloudClientLib::CloudLock>(cloudApi_, database_, dataPath_,
                                                             UtilsLib::ResourceKindVerb, clock_);
    cloudLock_->Start();
    Log().LogCategory8("CloudVerbClient::SetCloudGuid() End(true)");
    return true;
  } catch (const DiagnosesException& e) {
    Log().LogCategory8(
        "CloudVerbClient::SetCloudGuid() failed to connect to dataset %s with error code %d",
        dataPath_.c_str(), e.GetHttpStatus());
    return false;
  }
}

void CloudVerbClient::RegisterClient() {
  Log().LogCategory8("CloudVerbClient::RegisterClient() Begin");
  KumuloClientLib::Client record;
  const int32_t priorityLevel = database_->GetPriorityLevel(dataPath_);
  record.title = Platform::ComputerName();
  record.priorityLevel = priorityLevel;
  auto tokenProvider = GetTokenProvider(dataPath_);
  auto statusProvider = OpStatusHandlerFactory::Instance();
  cloudApi_ = CloudClientLib::CloudAPI::RegisterNewClient(record, tokenProvider, statusProvider);
  if (cloudApi_) database_->SetCloudClientId(record.uuid, dataPath_);
  Log().LogCategory8("CloudVerbClient::RegisterClient() End");
}

bool CloudVerbClient::CheckVerbLockAndDownload() {
  Log().LogCategory8("CloudVerbClient::CheckVerbLockAndDownload() Begin");
  if (!IsConnected()) return false;
  if (gate_.Wait(0) != AuthThreadEvent::kWaitObject0) {
    Log().LogCategory8("CloudVerbClient::CheckVerbLockAndDownload() Waiting on thread event for %s",
                       dataPath_.c_str());
    return false;
  }

  if (passwordState_ == PasswordState::kMissing) LoadVerbPassword();
  if (passwordState_ == PasswordState::kMissing) {
    Log().LogCategory8(
        "CloudVerbClient::CheckVerbLockAndDownload() No verb password of %s could be read, its "
        "verbs are not downloaded",
        dataPath_.c_str());
    if (!missingPasswordReported_) {
      missingPasswordReported_ = true;
      UtilsLib::ProblemReport::Report(
          "no verb password could be read from the store for the dataset \"" + dataPath_ +
          "\"; the dataset is not downloaded until one can be read");
    }
    return ReplayAfterFailedStep();
  }
  if (passwordState_ == PasswordState::kDoesNotDecrypt) {
    // Every verb would fail its check and the feed would be used up: nothing is asked for.
    Log().LogCategory8(
        "CloudVerbClient::CheckVerbLockAndDownload() The verb password of %s does not decrypt, its "
        "verbs are not downloaded",
        dataPath_.c_str());
    return ReplayAfterFailedStep();
  }

  auto onDiagnoses = [this](const DiagnosesException& e) {
    gate_.PauseOnException(e);
    Log().LogCategory8(
        "CloudVerbClient::CheckVerbLockAndDownload() Exception when downloading verbs, %s, error "
        "code %d",
        e.what(), e.GetHttpStatus());
  };

  bool stepFailed = false;
  try {
    GetTokenProvider(dataPath_)->ClearUserInteractionRequired();
    cloudLock_->ManualRefreshLock();
    Log().LogCategory8(
        "CloudVerbClient::CheckVerbLockAndDownload() Picked up the current OxloID token and "
        "attempting to Acquire Lock");
    if (cloudLock_->AcquireLock()) {
      Log().LogCategory8("CloudVerbClient::CheckVerbLockAndDownload() Lock Acquired");
      DownloadVerbs();
    } else {
      Log().LogCategory8("CloudVerbClient::CheckVerbLockAndDownload() Can't aquire lock, lock clash");
    }
    if (cloudLock_->IsHeld()) {
      cloudLock_->ReleaseLock();
      Log().LogCategory8("CloudVerbClient::CheckVerbLockAndDownload() Lock Released");
    }
  } catch (const DiagnosesException& e) {
    // A lock still held stays held: the heartbeat keeps it and the next step refreshes it first.
    onDiagnoses(e);
    // No next step follows a stop: the lock is given back now (unless the gate closed).
    if (UtilsLib::ServiceStop::IsRequested() && cloudLock_->IsHeld()) cloudLock_->ReleaseLock();
  } catch (...) {
    Log().LogCategory8("CloudVerbClient::CheckVerbLockAndDownload() Exception");
    if (gate_.Wait(0) == AuthThreadEvent::kWaitObject0 && cloudLock_->IsHeld()) {
      try {
        cloudLock_->ReleaseLock();
      } catch (const DiagnosesException& e) {
        onDiagnoses(e);
      }
    }
    stepFailed = true;
  }
  // The verbs stored before the failure are replayed all the same.
  if (stepFailed) return ReplayAfterFailedStep();

  if (!ReplayVerbs()) {
    Log().LogCategory8("CloudVerbClient::CheckVerbLockAndDownload, ReplayVerbs failed");
    return false;
  }
  Log().LogCategory8("CloudVerbClient::CheckVerbLockAndDownload() End");
  return true;
}

void CloudVerbClient::ReleaseKeptLock() {
  if (!UtilsLib::ServiceStop::IsRequested() || !IsConnected()) return;
  try {
    if (!cloudLock_->IsHeld()) return;
    Log().LogCategory8(
        "CloudVerbClient::ReleaseKeptLock() The service is stopping, the lock kept for the next "
        "step is given back for %s",
        dataPath_.c_str());
    cloudLock_->ReleaseLock();
  } catch (const std::exception& e) {
    Log().LogCategory8("CloudVerbClient::ReleaseKeptLock() Failed for %s, %s", dataPath_.c_str(),
                       e.what());
  } catch (...) {
    Log().LogCategory8("CloudVerbClient::ReleaseKeptLock() Failed for %s", dataPath_.c_str());
  }
}

bool CloudVerbClient::ReplayAfterFailedStep() {
  if (!ReplayVerbs()) Log().LogCategory8("CloudVerbClient::CheckVerbLockAndDownload, ReplayVerbs failed");
  return false;
}

void CloudVerbClient::DownloadVerbs() {
  Log().LogCategory8("CloudVerbClient::DownloadVerbs() Begin");
  UtilsLib::ScopedLock downloadGuard(downloadLock_);
  try {
    if (!cloudApi_ || !cloudLock_ || !cloudLock_->IsHeld()) return;
    std::string syncState;
    const DatabaseLib::StoreOutcome stateRead =
        database_->ReadSyncState(dataPath_, UtilsLib::ResourceKindVerb, syncState);
    if (!stateRead) {
      // Asking with an empty state would fetch the feed again from its start.
      Log().LogCategory8("CloudVerbClient::DownloadVerbs() Sync state could not be read, %s",
                         stateRead.Describe().c_str());
      ThrowStoreFailure("the sync state could not be read", stateRead);
    }
    int payloadCount = 0;
    // Every state asked for in this pass: a feed that leads back to one of them would go round for
    // ever, so the pass ends there and the next cycle asks again. Kept as digests, so that a feed
    // of long states does not hold every page's state for the whole pass.
    std::set<std::string> asked;
    const auto digest = [](const std::string& state) {
      const std::string made =
          SecurityLib::Md5Hex(reinterpret_cast<const uint8_t*>(state.data()), state.size());
      return made.empty() ? state : made;  // no digest could be made: the state itself
    };
    try {
      for (;;) {
        if (UtilsLib::ServiceStop::IsRequested()) {
          // A stop ends the pass at a page boundary, like the end of the feed; the next start
          // goes on from the stored sync state.
          Log().LogCategory8(
              "CloudVerbClient::DownloadVerbs() The service is stopping, the pass ends here");
          break;
        }
        asked.insert(digest(syncState));
        const std::string lockId = cloudLock_->GetLockId();
        // Once a page is handled (or has failed), the memory its values took goes back to the
        // system, whichever thread's arena they came from.
        const FreeMemoryGivenBack pageDone;
        std::unique_ptr<KumuloClientLib::Payload> payload =
            cloudApi_->GetVerbPayload(syncState, lockId);
        if (!payload) break;
        syncState = ProcessDownloadedVerbPayload(std::move(payload));
        ++payloadCount;
        if (asked.count(digest(syncState)) != 0) {
          Log().LogCategory8(
              "CloudVerbClient::DownloadVerbs() The sync state %s was already asked for in this "
              "pass, the pass ends here",
              syncState.c_str());
          break;
        }
      }
    } catch (const DiagnosesException& e) {
      Log().LogCategory8("Exception during DownloadVerbs, %s", e.what());
      throw;
    }
    Log().LogCategory8("CloudVerbClient::DownloadVerbs() Nothing to download");
    if (payloadCount > 0) database_->SetLastCloudActivityTime(dataPath_);
    Log().LogCategory8("CloudVerbClient::DownloadVerbs() End");
  } catch (const DiagnosesException& e) {
    Log().LogCategory8(
        "CloudVerbClient::DownloadVerbs() Exception during DownloadVerbs, %s, error code %d",
        e.what(), e.GetHttpStatus());
    throw;
  } catch (const std::exception& e) {
    Log().LogCategory8("CloudVerbClient::DownloadVerbs() Exception during DownloadVerbs, %s",
                       e.what());
    throw std::runtime_error(e.what());
  }
}

std::string CloudVerbClient::ProcessDownloadedVerbPayload(
    std::unique_ptr<KumuloClientLib::Payload> payload) {
  Log().LogCategory8("CloudVerbClient::ProcessDownloadedVerbPayload() Begin");
  // Taken before the batch, so this lock always comes before the store's write lock, as in the
  // replay.
  UtilsLib::ScopedLock queueGuard(queueLock_);
  // The payload's verbs and its sync state are stored together or not at all: a payload that the
  // store does not take whole is neither recorded nor reported, and the next pass fetches it again
  // without leaving half of it behind.
  DatabaseLib::VerbBatch batch(*database_);
  if (!batch.Opened()) {
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Payload %s could not be stored, %s",
        payload->uuid.c_str(), batch.Opened().Describe().c_str());
    ThrowStoreFailure("payload " + payload->uuid + " could not be stored", batch.Opened());
  }
  int instructionCount = 0;
  for (KumuloClientLib::Instruction& instruction : payload->instructions) {
    if (instruction.content.empty() && !instruction.contentUnreadable) continue;
    ++instructionCount;
    const DatabaseLib::StoreOutcome stored = StoreInstruction(instruction);
    ReleaseBytes(instruction.content);  // stored or not, the verb's bytes are not needed again
    if (!stored) {
      const std::string verbId = instruction.properties["SourceIdentifier"];
      Log().LogCategory8("CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s could not be stored, %s",
                         verbId.c_str(), stored.Describe().c_str());
      ThrowStoreFailure("verb " + verbId + " could not be stored", stored);
    }
  }
  Log().LogCategory8("CloudVerbClient::ProcessDownloadedVerbPayload() Adding payload to queue");

  const std::string syncState = payload->syncState;
  // Stored before the report, so a failed report does not fetch the same payload again.
  const DatabaseLib::StoreOutcome stateStored =
      database_->SetSyncState(syncState, dataPath_, UtilsLib::ResourceKindVerb);
  const DatabaseLib::StoreOutcome committed = stateStored ? batch.Commit() : stateStored;
  if (!committed) {
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Payload %s with sync state %s could not be "
        "stored, %s",
        payload->uuid.c_str(), syncState.c_str(), committed.Describe().c_str());
    ThrowStoreFailure("payload " + payload->uuid + " could not be stored", committed);
  }
  const std::string lockId = cloudLock_->GetLockId();
  if (UtilsLib::ServiceStop::IsRequested() && !gate_.IsOpen()) {
    // The service is stopping and the server is known to be unreachable; the payload is stored
    // and its sync state with it, so nothing is fetched twice.
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() The service is stopping and the gate is "
        "closed, payload %s is not reported",
        payload->uuid.c_str());
  } else {
    UtilsLib::ScopedLock apiGuard(cloudApi_->apiLock);
    const std::string datasetId = cloudApi_->GetDatasetRecord().uuid;
    const std::string clientId = cloudApi_->GetClientRecord().uuid;
    cloudApi_->serviceClient->GetImpl().GetPayloadImpl().GetPayloadStatus(datasetId, clientId,
                                                                          syncState, lockId);
  }
  Log().LogCategory8(
      "CloudVerbClient::ProcessDownloadedVerbPayload() Downloaded cloud verb payload to queue, sync "
      "state %s, %s, %d instructions",
      syncState.c_str(), payload->uuid.c_str(), instructionCount);
  Log().LogCategory8("CloudVerbClient::ProcessDownloadedVerbPayload() End");
  return syncState;
}

DatabaseLib::StoreOutcome CloudVerbClient::TakesPlainVerb(bool pending, const std::string& verbId) {
  const DatabaseLib::StoreOutcome taken = database_->TakesPlainVerb(pending, cloudGuid_);
  if (!taken) {
    // The store refuses every verb, not this one's values: that may be mended, and the page waits.
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s was refused by the store, and so "
        "is any %s verb, %s",
        verbId.c_str(), pending ? "waiting" : "failed", taken.Describe().c_str());
  }
  return taken;
}

DatabaseLib::StoreOutcome CloudVerbClient::StoreFailedVerb(const std::string& verbId) {
  const DatabaseLib::StoreOutcome recorded = database_->AddFailedVerb(verbId, cloudGuid_);
  if (recorded || !recorded.RefusesTheValues()) return recorded;
  const DatabaseLib::StoreOutcome plainRecorded = TakesPlainVerb(false, verbId);
  if (!plainRecorded) return plainRecorded;
  // Not even its failure can be recorded: the feed goes on without it rather than stop for good.
  Log().LogCategory8(
      "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s cannot be recorded as failed either, "
      "%s; it is passed over",
      verbId.c_str(), recorded.Describe().c_str());
  return DatabaseLib::StoreOutcome();
}

DatabaseLib::StoreOutcome CloudVerbClient::StoreInstruction(KumuloClientLib::Instruction& instruction) {
  if (instruction.contentUnreadable) {
    const std::string verbId = StripDashes(instruction.properties["SourceIdentifier"]);
    Log().LogCategory8("CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s content is not base64",
                       verbId.c_str());
    return StoreFailedVerb(verbId);
  }
  const std::string md5 = instruction.properties["MD5"];
  datasetCipher_->SetIV(md5);
  datasetCipher_->Decrypt(instruction.content);
  const std::string digest = SecurityLib::Md5Hex(instruction.content.data(),
                                                 instruction.content.size());
  std::string& sourceIdentifier = instruction.properties["SourceIdentifier"];
  sourceIdentifier = StripDashes(sourceIdentifier);
  const std::string verbId = sourceIdentifier;

  // A digest that could not be made ("") never matches, not even a missing "MD5" property.
  if (digest.size() != 32 || digest != md5) {
    Log().LogCategory8("CloudVerbClient::ProcessDownloadedVerbPayload() Password validation failed for %s",
                       verbId.c_str());
    return StoreFailedVerb(verbId);
  }

  // Only content that passed the check is inflated, and never beyond kMaxInflatedVerbBytes.
  std::vector<uint8_t> compressed;
  compressed.swap(instruction.content);
  BoundedOutput output{&instruction.content, kMaxInflatedVerbBytes};
  try {
    UtilsLib::GzipInflate(compressed, ResetBounded, &output, AppendBounded, &output);
  } catch (const InflateLimitReached&) {
    ReleaseBytes(instruction.content);
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s is larger than %u bytes once "
        "inflated",
        verbId.c_str(), static_cast<unsigned>(kMaxInflatedVerbBytes));
    return StoreFailedVerb(verbId);
  }
  ReleaseBytes(compressed);

  std::string verbText;
  try {
    verbText = KumuloClientLib::Instruction::TakeJsonText(instruction);
  } catch (const web::json::json_exception& e) {
    // Kept out of the pending verbs: it could never be applied, and must not hold up the feed.
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s content is not JSON, %s",
        verbId.c_str(), e.what());
    return StoreFailedVerb(verbId);
  }
  ReleaseBytes(instruction.content);  // the verb text holds it now
  const DatabaseLib::StoreOutcome stored = database_->AddPendingVerb(verbText, verbId, cloudGuid_);
  if (stored) {
    Log().LogCategory8("CloudVerbClient::ProcessDownloadedVerbPayload() Downloaded and decrypted verb %s",
                       verbId.c_str());
    return stored;
  }
  // A failure of the store (locked, full) may pass: the page is fetched again. A refusal of this
  // verb's values would meet it every time and hold up the feed for good, so the verb is recorded
  // as failed instead.
  if (!stored.RefusesTheValues()) return stored;
  const DatabaseLib::StoreOutcome plainTaken = TakesPlainVerb(true, verbId);
  if (!plainTaken) return plainTaken;
  Log().LogCategory8(
      "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s was refused by the store, %s; it is "
      "recorded as failed",
      verbId.c_str(), stored.Describe().c_str());
  return StoreFailedVerb(verbId);
}

bool CloudVerbClient::MoveVerbsAppliedBefore() {
  for (auto it = appliedNotMoved_.begin(); it != appliedNotMoved_.end();) {
    const std::string& verbId = *it;
    const DatabaseLib::StoreOutcome moved = database_->MoveVerbToProcessed(verbId, cloudGuid_);
    if (!moved) {
      Log().LogCategory8(
          "CloudVerbClient::ReplayVerbs() Verb %s, applied before, still could not be moved to "
          "VerbsProcessed, %s",
          verbId.c_str(), moved.Describe().c_str());
      return false;
    }
    Log().LogCategory8("CloudVerbClient::ReplayVerbs() Verb %s, applied before, moved to VerbsProcessed",
                       verbId.c_str());
    it = appliedNotMoved_.erase(it);
  }
  return true;
}

bool CloudVerbClient::CountAttemptsMadeBefore() {
  bool all = true;
  for (auto it = notCounted_.begin(); it != notCounted_.end();) {
    const std::string& verbId = it->first;
    const DatabaseLib::StoreOutcome counted =
        database_->IncrementReplayAttempts(verbId, cloudGuid_, it->second);
    if (!counted) {
      Log().LogCategory8(
          "CloudVerbClient::ReplayVerbs() %s of verb %s, %s before, still could not be counted, %s",
          it->second == DatabaseLib::ServerDatabase::VerbRows::kFailed ? "Failure" : "Refusal",
          verbId.c_str(),
          it->second == DatabaseLib::ServerDatabase::VerbRows::kFailed ? "reported" : "made",
          counted.Describe().c_str());
      all = false;
      ++it;
      continue;
    }
    it = notCounted_.erase(it);
  }
  return all;
}

bool CloudVerbClient::ReplayVerbs() {
  Log().LogCategory8("CloudVerbClient::ReplayVerbs() Begin");
  bool result = true;
  UtilsLib::ScopedLock queueGuard(queueLock_);

  // Verbs already applied are never offered again: their moves come first, and until they are
  // made no other verb is applied after them.
  // Attempts counted in memory only are not made again; the verbs wait to be counted.
  if (!CountAttemptsMadeBefore()) result = false;
  if (!MoveVerbsAppliedBefore()) {
    Log().LogCategory8("CloudVerbClient::ReplayVerbs() End(%s)", "false");
    return false;
  }

  // The waiting verbs are listed without their texts, and each text is read when its turn comes, so
  // the replay holds one verb at a time however large the backlog is.
  DatabaseLib::ServerDatabase::PendingVerbIds pending;
  DatabaseLib::ServerDatabase::FailedVerbMap failed;
  const DatabaseLib::StoreOutcome listed = database_->GetPendingVerbIds(pending, cloudGuid_);
  database_->GetFailedPendingVerbs(failed, cloudGuid_);
  if (!listed) {
    // Offering part of them could apply a verb before one that sorts ahead of it; nothing changes.
    Log().LogCategory8("CloudVerbClient::ReplayVerbs() Waiting verbs could not be read, %s",
                       listed.Describe().c_str());
    Log().LogCategory8("CloudVerbClient::ReplayVerbs() End(%s)", "false");
    return false;
  }

  // A stop ends the replay between two verbs; what is left waits for the next start.
  int handled = 0;
  const auto stopAsked = [&] {
    if (!UtilsLib::ServiceStop::IsRequested()) return false;
    Log().LogCategory8("CloudVerbClient::ReplayVerbs() Stop asked for, %d verbs left waiting for the next start",
                       static_cast<int>(failed.size() + pending.size()) - handled);
    result = false;
    return true;
  };

  if (!pending.empty() || !failed.empty()) {
    std::unique_ptr<ZDQExt::QueueParser> parser;
    try {
      parser = ZDQExt::QueueParser::Create();
    } catch (const std::exception& e) {
      // Nothing is offered or reported, so every verb keeps its state for a later replay.
      Log().LogCategory8("CloudVerbClient::ReplayVerbs() Queue parser unavailable, %s", e.what());
      Log().LogCategory8("CloudVerbClient::ReplayVerbs() End(%s)", "false");
      return false;
    }
    try {
      bool stopped = false;
      for (const auto& entry : failed) {
        if ((stopped = stopAsked())) break;
        if (notCounted_.count({entry.first, DatabaseLib::ServerDatabase::VerbRows::kFailed}) != 0) {
          ++handled;
          continue;
        }
        Log().LogCategory8("CloudVerbClient::ReplayVerbs() Invalid verb content %s",
                           entry.first.c_str());
        // The count is made ready first: a failure whose count cannot follow is not reported, so
        // that it is not reported again at every replay. It stays listed.
        DatabaseLib::VerbBatch count(*database_);
        DatabaseLib::StoreOutcome ready = count.Opened();
        if (ready) {
          ready = database_->IncrementReplayAttempts(entry.first, cloudGuid_,
                                                     DatabaseLib::ServerDatabase::VerbRows::kFailed);
        }
        if (!ready) {
          Log().LogCategory8(
              "CloudVerbClient::ReplayVerbs() Failure of verb %s is not reported, its count cannot "
              "be made, %s",
              entry.first.c_str(), ready.Describe().c_str());
          result = false;
          continue;
        }
        parser->NotifyFailedVerb(entry.first, entry.second, dataPath_);
        const DatabaseLib::StoreOutcome counted = count.Commit();
        if (!counted) {
          notCounted_.insert({entry.first, DatabaseLib::ServerDatabase::VerbRows::kFailed});
          Log().LogCategory8(
              "CloudVerbClient::ReplayVerbs() Failure of verb %s was reported but could not be "
              "counted, %s",
              entry.first.c_str(), counted.Describe().c_str());
          result = false;
        }
        ++handled;
      }
      if (!stopped) Log().LogCategory8("Found %d verbs to replay", static_cast<int>(pending.size()));
      for (const std::string& verbId : pending) {
        if (stopped || stopAsked()) break;
        std::string verbText;
        bool waiting = false;
        const DatabaseLib::StoreOutcome read =
            database_->GetPendingVerbText(verbId, cloudGuid_, verbText, waiting);
        if (!read) {
          // Going on would apply later verbs before this one; the next replay starts here again.
          Log().LogCategory8("CloudVerbClient::ReplayVerbs() Verb %s could not be read, %s",
                             verbId.c_str(), read.Describe().c_str());
          result = false;
          break;
        }
        ++handled;
        if (notCounted_.count({verbId, DatabaseLib::ServerDatabase::VerbRows::kPending}) != 0) continue;
        if (!waiting) {
          Log().LogCategory8("CloudVerbClient::ReplayVerbs() Verb %s no longer waits", verbId.c_str());
          continue;
        }
        // The move is made ready first: a verb whose move cannot follow is not offered.
        DatabaseLib::VerbMove move(*database_, verbId, cloudGuid_);
        if (!move.Prepared()) {
          Log().LogCategory8(
              "CloudVerbClient::ReplayVerbs() Verb %s is not offered, its move to VerbsProcessed "
              "cannot be made, %s",
              verbId.c_str(), move.Prepared().Describe().c_str());
          result = false;
          break;
        }
        Log().LogCategory8("CloudVerbClient::ReplayVerbs() Begin - Replay verb");
        Log().LogCategory8("CloudVerbClient::ReplayVerbs() Verb content %s", verbText.c_str());
        if (parser->VerbReceived(std::move(verbText), dataPath_, false) != 0) {
          Log().LogCategory8("CloudVerbClient::ReplayVerbs() Replayed verb %s", verbId.c_str());
          const DatabaseLib::StoreOutcome moved = move.Commit();
          if (!moved) {
            // Applied: it is never offered again by this process, and the next replay retries only
            // its move. Verbs after it wait for the store.
            appliedNotMoved_.insert(verbId);
            Log().LogCategory8(
                "CloudVerbClient::ReplayVerbs() Verb %s was applied but could not be moved to "
                "VerbsProcessed, %s",
                verbId.c_str(), moved.Describe().c_str());
            result = false;
            break;
          }
        } else {
          Log().LogCategory8("CloudVerbClient::ReplayVerbs() Failed to process verb %s", verbId.c_str());
          move.Cancel();
          const DatabaseLib::StoreOutcome counted = database_->IncrementReplayAttempts(
              verbId, cloudGuid_, DatabaseLib::ServerDatabase::VerbRows::kPending);
          if (!counted) {
            // Refused: it is not offered again by this process, and later replays retry its count.
            notCounted_.insert({verbId, DatabaseLib::ServerDatabase::VerbRows::kPending});
            Log().LogCategory8("CloudVerbClient::ReplayVerbs() Refusal of verb %s could not be counted, %s",
                               verbId.c_str(), counted.Describe().c_str());
          }
          result = false;
        }
        Log().LogCategory8("CloudVerbClient::ReplayVerbs() End - Replay verb");
      }
    } catch (const std::exception& e) {
      Log().LogCategory8("CloudVerbClient::ReplayVerbs() Exception, %s", e.what());
      throw;
    }
  }

  Log().LogCategory8("CloudVerbClient::ReplayVerbs() End(%s)", result ? "true" : "false");
  return result;
}

}  // namespace ServerLib
