#include "verb_service/CloudVerbClient.h"

#include <cpprest/json.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cloud_client/Client.h"
#include "cloud_client/Dataset.h"
#include "cloud_client/DiagnosesException.h"
#include "cloud_client/ImplBase.h"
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

// A VerbId is read from a page answer: no failure report hands the queue parser a longer one than
// it takes.
static_assert(KumuloClientLib::ImplBase::kDefaultAnswerLimit <=
                  ZDQExt::QueueParser::kMaxVerbTextBytes,
              "a page answer may hold a VerbId longer than the queue parsers take");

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

// A sync state by its digest, so that states kept for comparison cost little however long they are
// (the state itself when no digest could be made).
std::string StateDigest(const std::string& state) {
  const std::string made =
      SecurityLib::Md5Hex(reinterpret_cast<const uint8_t*>(state.data()), state.size());
  return made.empty() ? state : made;
}

// What tells one downloaded verb from another: its VerbId with the digest sent for its content
// ("MD5"), so that a verb sent again with the same identifier and other content is another verb;
// for a verb without an identifier, its content as sent. The prefixes keep the two kinds apart.
// Taken before the instruction is changed.
std::string VerbKey(const KumuloClientLib::Instruction& instruction) {
  const auto source = instruction.properties.find("SourceIdentifier");
  const std::string verbId = source == instruction.properties.end() ? "" : StripDashes(source->second);
  if (!verbId.empty()) {
    const auto md5 = instruction.properties.find("MD5");
    const std::string sent = md5 == instruction.properties.end() ? "" : md5->second;
    // The digest sent is hashed, so that the key ends in a part of known length whatever was sent.
    std::string digest =
        SecurityLib::Md5Hex(reinterpret_cast<const uint8_t*>(sent.data()), sent.size());
    digest.resize(32, '0');
    return "i:" + verbId + "/" + digest;
  }
  return "c:" + SecurityLib::Md5Hex(instruction.content.data(), instruction.content.size());
}

// A VerbKey in 8 bytes, for the memory of verbs stored: the first half of its MD5.
uint64_t KeyDigest(const std::string& key) {
  const std::string made =
      SecurityLib::Md5Hex(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  if (made.size() < 16) return std::hash<std::string>{}(key);
  return std::strtoull(made.substr(0, 16).c_str(), nullptr, 16);
}

// The VerbId of a VerbKey ("" for a verb without one).
std::string VerbIdOfKey(const std::string& key) {
  constexpr size_t kDigestPart = 1 + 32;  // "/" and the hexadecimal MD5 of the digest sent
  if (key.compare(0, 2, "i:") != 0 || key.size() < 2 + kDigestPart) return std::string();
  return key.substr(2, key.size() - 2 - kDigestPart);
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
    // a dataset is not downloaded while it stays so (see CheckVerbLockAndDownload).
    passwordState_ = PasswordState::kDoesNotDecrypt;
    if (!undecryptablePasswordReported_) {
      undecryptablePasswordReported_ = true;
      UtilsLib::ProblemReport::Report(
          "the verb password stored for the dataset \"" + dataPath_ +
          "\" does not decrypt with the service pass phrase of the secrets file; the dataset is not "
          "downloaded until a password that decrypts is stored, or the right pass phrase is set and "
          "the service is started again");
    }
  } else {
    passwordState_ = PasswordState::kUsable;
    // A password that goes wrong again later is named again.
    missingPasswordReported_ = false;
    undecryptablePasswordReported_ = false;
  }
  datasetCipher_ = std::make_shared<SecurityLib::AesCipher>(
      std::string(password.begin(), password.end()),
      UtilsLib::ServiceSettings::Get().serviceInitVector);
}

CloudVerbClient::~CloudVerbClient() {
  if (cloudLock_) cloudLock_->Stop();
  cloudLock_.reset();
  SetCloudApi(nullptr);
}

void CloudVerbClient::SetCloudApi(std::shared_ptr<CloudClientLib::CloudAPI> api) {
  std::lock_guard<std::mutex> guard(facadeLock_);
  cloudApi_ = std::move(api);
}

std::shared_ptr<CloudClientLib::CloudAPI> CloudVerbClient::GetCloudApi() {
  std::lock_guard<std::mutex> guard(facadeLock_);
  if (cloudApi_) return cloudApi_;
  KumuloClientLib::Client record;
  record.uuid = probeClientId_;
  return std::make_shared<CloudClientLib::CloudAPI>(record, GetTokenProvider(dataPath_),
                                                    OpStatusHandlerFactory::Instance(), clock_);
}

bool CloudVerbClient::RetryHeldBackSignIn() {
  return GetTokenProvider(dataPath_)->RetryHeldBackSignIn();
}

bool CloudVerbClient::IsConnected() const { return cloudApi_ && cloudLock_; }

bool CloudVerbClient::SetCloudGuid(const std::string& cloudGuid,
                                   const std::string& cloudClientId) {
  Log().LogCategory8("CloudVerbClient::SetCloudGuid() Begin");
  {
    std::lock_guard<std::mutex> guard(facadeLock_);
    probeClientId_ = cloudClientId;
  }
  if (gate_.Wait(0) != AuthThreadEvent::kWaitObject0) {
    Log().LogCategory8("CloudVerbClient::SetCloudGuid() Waiting on thread event for %s",
                       dataPath_.c_str());
    return false;
  }
  cloudGuid_ = cloudGuid;

  auto tokenProvider = GetTokenProvider(dataPath_);
  try {
    tokenProvider->ClearUserInteractionRequired();
    auto statusProvider = OpStatusHandlerFactory::Instance();
    SetCloudApi(CloudClientLib::CloudAPI::ConnectExistingClient(cloudClientId, tokenProvider,
                                                                statusProvider));
  } catch (const DiagnosesException& e) {
    // A sign-in held back after a failure that may pass is tried again by the connectivity
    // watcher only: the dataset waits as one that lost its connection.
    if (tokenProvider->SignInHeldBack()) gate_.PauseOnException(e);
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
  SetCloudApi(CloudClientLib::CloudAPI::RegisterNewClient(record, tokenProvider, statusProvider));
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

  // Read at each step: a password mended or changed in the store is used from this step on.
  LoadVerbPassword();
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

  // A verb offered (or a failure reported) just before the process ended may stand as the last
  // entry of the queue parser's journal while the store still lists it; offered again first, it is
  // known as that entry, but any other entry written before it would hide it. So before the first
  // download after a start, and while the outcome of the last offer or report is not recorded, the
  // stored verbs are replayed first and nothing is downloaded: new verbs may sort before it.
  bool replayedFirst = true;
  if (LastOfferUnsettled()) {
    Log().LogCategory8(
        "CloudVerbClient::CheckVerbLockAndDownload() The stored verbs of %s are replayed before the "
        "download",
        dataPath_.c_str());
    replayedFirst = ReplayVerbs();
    if (!replayedFirst) Log().LogCategory8("CloudVerbClient::CheckVerbLockAndDownload, ReplayVerbs failed");
    if (LastOfferUnsettled()) {
      Log().LogCategory8(
          "CloudVerbClient::CheckVerbLockAndDownload() The download of %s waits until the outcome "
          "of the verb offered last is recorded",
          dataPath_.c_str());
      return false;
    }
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

  if (!ReplayVerbs() || !replayedFirst) {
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
    try {
      for (;;) {
        if (UtilsLib::ServiceStop::IsRequested()) {
          // A stop ends the pass at a page boundary, like the end of the feed; the next start
          // goes on from the stored sync state.
          Log().LogCategory8(
              "CloudVerbClient::DownloadVerbs() The service is stopping, the pass ends here");
          break;
        }
        asked.insert(StateDigest(syncState));
        const std::string lockId = cloudLock_->GetLockId();
        // Once a page is handled (or has failed), the memory its values took goes back to the
        // system, whichever thread's arena they came from.
        const FreeMemoryGivenBack pageDone;
        std::unique_ptr<KumuloClientLib::Payload> payload =
            cloudApi_->GetVerbPayload(syncState, lockId);
        if (!payload) break;
        syncState = ProcessDownloadedVerbPayload(std::move(payload));
        ++payloadCount;
        if (syncState.empty()) {
          // Asking with it would fetch the feed again from its start; the next pass asks again from
          // the stored state.
          Log().LogCategory8(
              "CloudVerbClient::DownloadVerbs() A payload came with an empty sync state, the pass "
              "ends here");
          break;
        }
        if (asked.count(StateDigest(syncState)) != 0) {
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
  std::vector<std::string> keys;
  keys.reserve(payload->instructions.size());
  for (const KumuloClientLib::Instruction& instruction : payload->instructions) {
    keys.push_back(VerbKey(instruction));
  }
  // Before the batch, so that no store lock is held while a queue parser is called.
  SettleRefusedVerbs(keys);

  PayloadStored stored = StorePayload(*payload, keys);
  if (!stored.outcome) {
    if (!stored.failedKey.empty()) NoteRefusedVerb(stored.failedKey, stored.outcome);
    ThrowStoreFailure(stored.what, stored.outcome);
  }
  // Only once the page's batch is committed: a page rolled back stored nothing.
  for (const std::string& key : stored.storedKeys) RememberStored(key);
  const std::string syncState = payload->syncState;
  const int instructionCount = stored.instructionCount;

  const std::string lockId = cloudLock_->GetLockId();
  if (syncState.empty()) {
    // Processed up to no position at all: nothing is reported that the store did not keep.
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Payload %s came with an empty sync state; "
        "the stored sync state is kept and the payload is not reported",
        payload->uuid.c_str());
  } else if (UtilsLib::ServiceStop::IsRequested() && !gate_.IsOpen()) {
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

CloudVerbClient::PayloadStored CloudVerbClient::StorePayload(KumuloClientLib::Payload& payload,
                                                            const std::vector<std::string>& keys) {
  PayloadStored result;
  // The payload's verbs and its sync state are stored together or not at all: a payload that the
  // store does not take whole is neither recorded nor reported, and the next pass fetches it again
  // without leaving half of it behind.
  DatabaseLib::VerbBatch batch(*database_);
  if (!batch.Opened()) {
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Payload %s could not be stored, %s",
        payload.uuid.c_str(), batch.Opened().Describe().c_str());
    result.outcome = batch.Opened();
    result.what = "payload " + payload.uuid + " could not be stored";
    return result;
  }
  for (size_t i = 0; i < payload.instructions.size(); ++i) {
    KumuloClientLib::Instruction& instruction = payload.instructions[i];
    const std::string& key = keys[i];
    if (instruction.content.empty() && !instruction.contentUnreadable) continue;
    ++result.instructionCount;
    const std::string verbId = VerbIdOfKey(key);
    DatabaseLib::StoreOutcome stored;
    verbUnrecordable_ = false;
    if (recentCounts_.count(KeyDigest(key)) != 0) {
      // A feed that stands still, comes back empty or goes back hands it over again.
      Log().LogCategory8(
          "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s was stored at an earlier fetch; "
          "it is not stored again",
          verbId.c_str());
    } else {
      stored = StoreInstruction(instruction);
    }
    ReleaseBytes(instruction.content);  // stored or not, the verb's bytes are not needed again
    if (!stored) {
      Log().LogCategory8("CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s could not be stored, %s",
                         verbId.c_str(), stored.Describe().c_str());
      result.outcome = stored;
      result.what = "verb " + verbId + " could not be stored";
      result.failedKey = key;
      return result;
    }
    result.storedKeys.push_back(key);
  }
  Log().LogCategory8("CloudVerbClient::ProcessDownloadedVerbPayload() Adding payload to queue");

  // An empty state is no position: storing it would make the next pass fetch the feed from its
  // start again.
  DatabaseLib::StoreOutcome stateStored;
  if (!payload.syncState.empty()) {
    stateStored = database_->SetSyncState(payload.syncState, dataPath_, UtilsLib::ResourceKindVerb);
  }
  const DatabaseLib::StoreOutcome committed = stateStored ? batch.Commit() : stateStored;
  if (!committed) {
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Payload %s with sync state %s could not be "
        "stored, %s",
        payload.uuid.c_str(), payload.syncState.c_str(), committed.Describe().c_str());
    result.outcome = committed;
    result.what = "payload " + payload.uuid + " could not be stored";
  }
  return result;
}

void CloudVerbClient::RememberStored(const std::string& key) {
  const uint64_t digest = KeyDigest(key);
  recentOrder_.push_back(digest);
  ++recentCounts_[digest];
  if (recentOrder_.size() <= kRecentVerbsKept) return;
  const auto oldest = recentCounts_.find(recentOrder_.front());
  if (--oldest->second == 0) recentCounts_.erase(oldest);
  recentOrder_.pop_front();
}

void CloudVerbClient::NoteRefusedVerb(const std::string& key, const DatabaseLib::StoreOutcome& failure) {
  const std::string verbId = VerbIdOfKey(key);
  if (!verbUnrecordable_) {
    if (!failure.RolledBackForTheValues()) return;
    // A plain verb taken tells this verb's refusal from a store that refuses every verb, which may
    // be mended: then the page waits as for any failure of the store.
    if (!TakesPlainVerb(true, verbId)) return;
  }
  refusedVerbs_.insert(key);
  Log().LogCategory8(
      "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s is refused by the store; at the next "
      "fetch of its page it is recorded as failed, or reported to the queue parser as failed",
      verbId.c_str());
}

void CloudVerbClient::SettleRefusedVerbs(const std::vector<std::string>& keys) {
  std::unique_ptr<ZDQExt::QueueParser> parser;
  for (const std::string& key : keys) {
    const auto refused = refusedVerbs_.find(key);
    if (refused == refusedVerbs_.end()) continue;
    const std::string verbId = VerbIdOfKey(key);
    // On its own, outside the page's batch: a refusal here rolls back nothing else.
    const DatabaseLib::StoreOutcome recorded = database_->AddFailedVerb(verbId, cloudGuid_);
    if (recorded) {
      Log().LogCategory8(
          "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s, refused by the store, is "
          "recorded as failed",
          verbId.c_str());
    } else if (!recorded.RefusesTheValues()) {
      Log().LogCategory8(
          "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s could not be recorded as failed, %s",
          verbId.c_str(), recorded.Describe().c_str());
      ThrowStoreFailure("verb " + verbId + " could not be recorded as failed", recorded);
    } else {
      Log().LogCategory8(
          "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s cannot be recorded as failed, %s; "
          "its failure is reported to the queue parser",
          verbId.c_str(), recorded.Describe().c_str());
      if (!parser) parser = ZDQExt::QueueParser::Create();
      parser->NotifyFailedVerb(verbId, kFailedVerbError, dataPath_);
    }
    // Settled: from now on the page passes over it as over any verb it handed over before.
    refusedVerbs_.erase(refused);
    RememberStored(key);
  }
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
  // Not even its failure can be recorded here. Reporting it to the queue parser now would call out
  // with the batch open, and later would lose it to a kill: the page waits one fetch, which
  // reports it first.
  verbUnrecordable_ = true;
  Log().LogCategory8(
      "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s cannot be recorded as failed either, "
      "%s",
      verbId.c_str(), recorded.Describe().c_str());
  return recorded;
}

DatabaseLib::StoreOutcome CloudVerbClient::StoreInstruction(KumuloClientLib::Instruction& instruction) {
  if (StripDashes(instruction.properties["SourceIdentifier"]).empty()) {
    // The replay tells verbs apart by their identifiers: without one, the verb could only be
    // confused with others.
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() A verb (%s) without a SourceIdentifier is "
        "recorded as failed",
        instruction.verb.c_str());
    return StoreFailedVerb("");
  }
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
  bool isJson = true;
  std::string notJson;  // why the content could not be read, when it could not
  try {
    verbText = KumuloClientLib::Instruction::TakeJsonText(instruction,
                                                          ZDQExt::QueueParser::kMaxVerbTextBytes);
  } catch (const std::length_error&) {
    // No queue parser takes it: the built-in one could not cut it back once torn.
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s is larger than %u bytes once "
        "stored as text",
        verbId.c_str(), static_cast<unsigned>(ZDQExt::QueueParser::kMaxVerbTextBytes));
    return StoreFailedVerb(verbId);
  } catch (const web::json::json_exception& e) {
    isJson = false;
    notJson = e.what();
  } catch (const std::range_error& e) {
    // The JSON library's refusal of an escaped surrogate that pairs with nothing.
    isJson = false;
    notJson = e.what();
  }
  if (!isJson) {
    // Kept out of the pending verbs: it could never be applied, and must not hold up the feed.
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s content is not JSON, %s",
        verbId.c_str(), notJson.c_str());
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
  if (appliedNotMoved_.empty()) return true;
  for (auto it = appliedNotMoved_.begin(); it != appliedNotMoved_.end();) {
    const std::string& verbId = it->verbId;
    const DatabaseLib::StoreOutcome moved = database_->MoveVerbToProcessed(verbId, cloudGuid_, &it->verb);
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
  // Nothing was offered after them: the verb offered last is recorded now.
  offerUnsettled_ = false;
  return true;
}

bool CloudVerbClient::CountAttemptsMadeBefore() {
  const bool reportAwaited = AwaitsItsCount(DatabaseLib::ServerDatabase::VerbRows::kFailed);
  bool all = true;
  for (auto it = notCounted_.begin(); it != notCounted_.end();) {
    const std::string& verbId = it->verbId;
    const DatabaseLib::StoreOutcome counted =
        database_->IncrementReplayAttempts(verbId, cloudGuid_, it->rows, &it->verb);
    if (!counted) {
      Log().LogCategory8(
          "CloudVerbClient::ReplayVerbs() %s of verb %s, %s before, still could not be counted, %s",
          it->rows == DatabaseLib::ServerDatabase::VerbRows::kFailed ? "Failure" : "Refusal",
          verbId.c_str(),
          it->rows == DatabaseLib::ServerDatabase::VerbRows::kFailed ? "reported" : "made",
          counted.Describe().c_str());
      all = false;
      ++it;
      continue;
    }
    it = notCounted_.erase(it);
  }
  // Nothing was reported after it: the failure reported last is recorded now.
  if (reportAwaited && !AwaitsItsCount(DatabaseLib::ServerDatabase::VerbRows::kFailed)) {
    reportUnsettled_ = false;
  }
  return all;
}

bool CloudVerbClient::AwaitsItsCount(DatabaseLib::ServerDatabase::VerbRows rows) const {
  for (const auto& attempt : notCounted_) {
    if (attempt.rows == rows) return true;
  }
  return false;
}

bool CloudVerbClient::ReplayVerbs() {
  Log().LogCategory8("CloudVerbClient::ReplayVerbs() Begin");
  bool result = true;
  UtilsLib::ScopedLock queueGuard(queueLock_);

  // Verbs already applied are never offered again: their moves come first, and until they are
  // made no other verb is applied after them.
  // Attempts counted in memory only are not made again; the verbs wait to be counted. A refusal
  // not counted holds every later verb back: after a restart it would be offered again first, and
  // an entry it then wrote would hide a later verb left in the window between its call and its move.
  if (!CountAttemptsMadeBefore()) result = false;
  if (!MoveVerbsAppliedBefore() || AwaitsItsCount(DatabaseLib::ServerDatabase::VerbRows::kPending)) {
    Log().LogCategory8("CloudVerbClient::ReplayVerbs() End(%s)", "false");
    return false;
  }

  // The waiting verbs are listed without their texts, and each text is read when its turn comes, so
  // the replay holds one verb at a time however large the backlog is.
  DatabaseLib::ServerDatabase::PendingVerbRows pending;
  DatabaseLib::ServerDatabase::FailedVerbMap failed;
  DatabaseLib::StoreOutcome listed = database_->GetPendingVerbRows(pending, cloudGuid_);
  if (listed) listed = database_->GetFailedPendingVerbs(failed, cloudGuid_);
  if (!listed) {
    // Offering part of them could apply a verb before one that sorts ahead of it; nothing changes
    // (and a failure left unread must not pass for none, see reportUnsettled_).
    Log().LogCategory8("CloudVerbClient::ReplayVerbs() Waiting verbs could not be read, %s",
                       listed.Describe().c_str());
    Log().LogCategory8("CloudVerbClient::ReplayVerbs() End(%s)", "false");
    return false;
  }
  // Nothing listed: no entry of the queue parser can stand for a verb that still waits.
  if (pending.empty()) offerUnsettled_ = false;
  if (failed.empty()) reportUnsettled_ = false;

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
        // While a failure reported is not counted, it must stay the last one reported: no other
        // failure is reported until its count is stored (it is retried first, at the next replay).
        if (AwaitsItsCount(DatabaseLib::ServerDatabase::VerbRows::kFailed)) break;
        Log().LogCategory8("CloudVerbClient::ReplayVerbs() Invalid verb content %s",
                           entry.first.c_str());
        // Once the store has refused a move or a count, the count is tried first (and rolled
        // back): a failure whose count cannot follow is not reported, so that it is not reported
        // again at every replay. It stays listed, and the failures after it wait (after a restart
        // it would be reported first, before a report left without its count). No transaction is
        // open while the queue parser has the report.
        const DatabaseLib::StoreOutcome ready =
            !trialFirst_ ? DatabaseLib::StoreOutcome() : DatabaseLib::VerbBatch::Trial(*database_, [&] {
              return database_->IncrementReplayAttempts(entry.first, cloudGuid_,
                                                        DatabaseLib::ServerDatabase::VerbRows::kFailed);
            });
        if (!ready) {
          Log().LogCategory8(
              "CloudVerbClient::ReplayVerbs() Failure of verb %s is not reported, its count cannot "
              "be made, %s",
              entry.first.c_str(), ready.Describe().c_str());
          result = false;
          break;
        }
        reportUnsettled_ = true;
        parser->NotifyFailedVerb(entry.first, entry.second, dataPath_);
        const DatabaseLib::StoreOutcome counted = database_->IncrementReplayAttempts(
            entry.first, cloudGuid_, DatabaseLib::ServerDatabase::VerbRows::kFailed);
        if (counted) reportUnsettled_ = false;
        if (!counted) {
          trialFirst_ = true;
          notCounted_.push_back({entry.first, DatabaseLib::ServerDatabase::VerbRows::kFailed, {}});
          Log().LogCategory8(
              "CloudVerbClient::ReplayVerbs() Failure of verb %s was reported but could not be "
              "counted, %s",
              entry.first.c_str(), counted.Describe().c_str());
          result = false;
        }
        ++handled;
      }
      if (!stopped) Log().LogCategory8("Found %d verbs to replay", static_cast<int>(pending.size()));
      for (const auto& listedRow : pending) {
        const std::string& verbId = listedRow.verbId;
        if (stopped || stopAsked()) break;
        DatabaseLib::ServerDatabase::PendingVerb verb;
        bool waiting = false;
        const DatabaseLib::StoreOutcome read = database_->GetPendingVerbText(listedRow, cloudGuid_, verb, waiting);
        if (!read) {
          // Going on would apply later verbs before this one; the next replay starts here again.
          Log().LogCategory8("CloudVerbClient::ReplayVerbs() Verb %s could not be read, %s",
                             verbId.c_str(), read.Describe().c_str());
          result = false;
          break;
        }
        ++handled;
        if (!waiting) {
          Log().LogCategory8("CloudVerbClient::ReplayVerbs() Verb %s no longer waits", verbId.c_str());
          continue;
        }
        // Once the store has refused a move or a count, the move is tried first (and rolled back):
        // a verb whose move cannot follow is not offered. No transaction is open while the queue
        // parser applies the verb, so the store stays free for the parser itself and for other
        // programs.
        const DatabaseLib::StoreOutcome movable =
            !trialFirst_ ? DatabaseLib::StoreOutcome() : DatabaseLib::VerbBatch::Trial(*database_, [&] {
              return database_->MoveVerbToProcessed(verbId, cloudGuid_, &verb);
            });
        if (!movable) {
          Log().LogCategory8(
              "CloudVerbClient::ReplayVerbs() Verb %s is not offered, its move to VerbsProcessed "
              "cannot be made, %s",
              verbId.c_str(), movable.Describe().c_str());
          result = false;
          break;
        }
        Log().LogCategory8("CloudVerbClient::ReplayVerbs() Begin - Replay verb");
        Log().LogCategory8("CloudVerbClient::ReplayVerbs() Verb content %s", verb.text.c_str());
        offerUnsettled_ = true;
        if (parser->VerbReceived(verb.text, dataPath_, false) != 0) {
          Log().LogCategory8("CloudVerbClient::ReplayVerbs() Replayed verb %s", verbId.c_str());
          // The row offered, and copies of it stored again; never a row of its VerbId with other
          // content, which is offered in its own turn.
          const DatabaseLib::StoreOutcome moved = database_->MoveVerbToProcessed(verbId, cloudGuid_, &verb);
          if (moved) offerUnsettled_ = false;
          if (!moved) {
            // Applied: it is never offered again by this process, and the next replay retries only
            // its move. Verbs after it wait for the store.
            trialFirst_ = true;
            appliedNotMoved_.push_back({verbId, std::move(verb)});
            Log().LogCategory8(
                "CloudVerbClient::ReplayVerbs() Verb %s was applied but could not be moved to "
                "VerbsProcessed, %s",
                verbId.c_str(), moved.Describe().c_str());
            result = false;
            break;
          }
        } else {
          Log().LogCategory8("CloudVerbClient::ReplayVerbs() Failed to process verb %s", verbId.c_str());
          offerUnsettled_ = false;  // refused: not applied, so nothing of it was written
          const DatabaseLib::StoreOutcome counted = database_->IncrementReplayAttempts(
              verbId, cloudGuid_, DatabaseLib::ServerDatabase::VerbRows::kPending, &verb);
          if (!counted) {
            // Refused: it is not offered again by this process, and later replays retry its count
            // before any verb is offered. Verbs after it wait for the store.
            trialFirst_ = true;
            notCounted_.push_back({verbId, DatabaseLib::ServerDatabase::VerbRows::kPending, std::move(verb)});
            Log().LogCategory8("CloudVerbClient::ReplayVerbs() Refusal of verb %s could not be counted, %s",
                               verbId.c_str(), counted.Describe().c_str());
            result = false;
            break;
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
