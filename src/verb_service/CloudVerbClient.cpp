#include "verb_service/CloudVerbClient.h"

#include <exception>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cloud_client/Client.h"
#include "cloud_client/Dataset.h"
#include "cloud_client/DiagnosesException.h"
#include "cloud_client/JsonFields.h"
#include "cloud_client/Payload.h"
#include "foundation/AesCipher.h"
#include "foundation/Constants.h"
#include "foundation/Logger.h"
#include "foundation/Md5.h"
#include "foundation/ProblemReport.h"
#include "foundation/ScopedLock.h"
#include "foundation/ServiceSettings.h"
#include "foundation/ServiceStop.h"
#include "notifications/OpStatusHandlerFactory.h"
#include "platform/ComputerName.h"
#include "platform/LargeAllocations.h"
#include "store/ServerDatabase.h"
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

// A sync state by its digest, so that states kept for comparison cost little however long they are
// (the state itself when no digest could be made).
std::string StateDigest(const std::string& state) {
  const std::string made =
      SecurityLib::Md5Hex(reinterpret_cast<const uint8_t*>(state.data()), state.size());
  return made.empty() ? state : made;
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
      clock_(clock ? std::move(clock) : UtilsLib::Clock::System()),
      payloadStore_(database_, dataPath, cloudGuid_),
      replay_(database_, dataPath, cloudGuid_) {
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
      UtilsLib::ProblemReport::Report("the verb password stored for the dataset \"" + dataPath_ +
                                      "\" does not decrypt with the service pass phrase of the "
                                      "secrets file; the dataset is not "
                                      "downloaded until a password that decrypts is stored, or the "
                                      "right pass phrase is set and "
                                      "the service is started again");
    }
  } else {
    passwordState_ = PasswordState::kUsable;
    // A password that goes wrong again later is named again.
    missingPasswordReported_ = false;
    undecryptablePasswordReported_ = false;
  }
  datasetCipher_ =
      std::make_shared<SecurityLib::AesCipher>(std::string(password.begin(), password.end()),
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

bool CloudVerbClient::SignInHeldBack() { return GetTokenProvider(dataPath_)->SignInHeldBack(); }

bool CloudVerbClient::RetryHeldBackSignIn() {
  return GetTokenProvider(dataPath_)->RetryHeldBackSignIn();
}

bool CloudVerbClient::IsConnected() const { return cloudApi_ && cloudLock_; }

bool CloudVerbClient::SetCloudGuid(const std::string& cloudGuid, const std::string& cloudClientId) {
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
      Log().LogCategory8(
          "Kumulo, failed to connect to the internet %s with connection error code %d",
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

  // A verb whose outcome is not recorded is handed over before anything is downloaded (VerbReplay).
  bool replayedFirst = true;
  if (replay_.LastOfferUnsettled()) {
    Log().LogCategory8(
        "CloudVerbClient::CheckVerbLockAndDownload() The stored verbs of %s are replayed before "
        "the "
        "download",
        dataPath_.c_str());
    replayedFirst = ReplayVerbs();
    if (!replayedFirst)
      Log().LogCategory8("CloudVerbClient::CheckVerbLockAndDownload, ReplayVerbs failed");
    if (replay_.LastOfferUnsettled()) {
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
      Log().LogCategory8(
          "CloudVerbClient::CheckVerbLockAndDownload() Can't aquire lock, lock clash");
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
  if (!ReplayVerbs())
    Log().LogCategory8("CloudVerbClient::CheckVerbLockAndDownload, ReplayVerbs failed");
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
      throw std::runtime_error("the sync state could not be read, " + stateRead.Describe());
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
  const int instructionCount = payloadStore_.Store(*payload, *datasetCipher_);
  const std::string syncState = payload->syncState;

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
    cloudApi_->GetPayloadStatus(syncState, lockId);
  }
  Log().LogCategory8(
      "CloudVerbClient::ProcessDownloadedVerbPayload() Downloaded cloud verb payload to queue, "
      "sync "
      "state %s, %s, %d instructions",
      syncState.c_str(), payload->uuid.c_str(), instructionCount);
  Log().LogCategory8("CloudVerbClient::ProcessDownloadedVerbPayload() End");
  return syncState;
}

DatabaseLib::StoreOutcome CloudVerbClient::StoreInstruction(
    KumuloClientLib::Instruction& instruction) {
  UtilsLib::ScopedLock queueGuard(queueLock_);
  return payloadStore_.StoreInstruction(instruction, *datasetCipher_);
}

bool CloudVerbClient::ReplayVerbs() {
  UtilsLib::ScopedLock queueGuard(queueLock_);
  return replay_.Replay();
}

}  // namespace ServerLib
