#include "verb_service/CheckInternetConnectionThread.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "cloud_client/Client.h"
#include "cloud_client/DiagnosesException.h"
#include "foundation/Logger.h"
#include "foundation/ScopedLock.h"
#include "foundation/ServiceStop.h"
#include "verb_service/AuthThreadEvent.h"
#include "verb_service/CloudAPI.h"

namespace ServerLib {

namespace {
LoggingLib::Logger& Log() { return LoggingLib::Logger::Instance(); }

void LogStillDown() {
  Log().LogCategory2(
      "CheckInternetConnectionThread::ThreadProc() Internet connection is still down.");
}
}  // namespace

CheckInternetConnectionThread::CheckInternetConnectionThread(std::shared_ptr<UtilsLib::Clock> clock)
    : clock_(clock ? std::move(clock) : UtilsLib::Clock::System()) {}

CheckInternetConnectionThread::~CheckInternetConnectionThread() {
  // The pass uses the map and the lock; it must have ended before they go.
  Stop();
  UtilsLib::ScopedLock guard(cs_);
  watched_.clear();
}

void CheckInternetConnectionThread::Watch(const std::string& name,
                                          std::shared_ptr<WatchedCloudClient> entry) {
  if (!entry) return;
  UtilsLib::ScopedLock guard(cs_);
  watched_[name] = std::move(entry);
}

void CheckInternetConnectionThread::Unwatch(const std::string& name) {
  UtilsLib::ScopedLock guard(cs_);
  watched_.erase(name);
}

size_t CheckInternetConnectionThread::WatchedCount() {
  UtilsLib::ScopedLock guard(cs_);
  return watched_.size();
}

bool CheckInternetConnectionThread::IsPassingOutage(int errorCode) {
  return errorCode == kNoConnectionReason || errorCode == 20021 || errorCode == 20022;
}

bool CheckInternetConnectionThread::ProbeConnection(
    const std::shared_ptr<WatchedCloudClient>& entry) {
  std::shared_ptr<CloudClientLib::CloudAPI> api;
  try {
    // A dataset not yet connected has its facade made for the probe, which may fail.
    api = entry ? entry->GetCloudApi() : nullptr;
  } catch (const std::exception& e) {
    Log().LogCategory2(
        "CheckInternetConnectionThread::ProbeConnection() no facade to probe with: %s", e.what());
    return false;
  }
  if (!api) return false;
  try {
    const KumuloClientLib::Client self = api->GetClientRecord();
    api->GetClient(self.uuid);
    return true;
  } catch (const KumuloClientLib::DiagnosesException& e) {
    // Any other answer of the service shows that it can be reached and takes requests.
    return !IsPassingOutage(e.GetErrorCode());
  } catch (const std::exception&) {
    // An answer the client could not read (a malformed body) is an answer all the same.
    return true;
  }
}

bool CheckInternetConnectionThread::ProbeAndResume(const Entries& paused, std::string& lastProbed) {
  if (paused.empty() || UtilsLib::ServiceStop::IsRequested()) return false;
  // The probe goes through the first paused dataset after the one probed last (in name order,
  // wrapping round), so that a dataset that cannot probe for a reason of its own holds the others
  // back for one pass at most.
  const auto* probe = &paused.front();
  for (const auto& candidate : paused) {
    if (candidate.first > lastProbed) {
      probe = &candidate;
      break;
    }
  }
  lastProbed = probe->first;
  const bool answered = ProbeConnection(probe->second);
  if (UtilsLib::ServiceStop::IsRequested()) return false;  // the stop came during the probe
  if (answered) {
    Log().LogCategory2(
        "CheckInternetConnectionThread::ThreadProc() Internet connection has been restored, "
        "resuming threads.");
    for (const auto& entry : paused) {
      // A gate closed again meanwhile for a reason of its own (a 401 of a heartbeat) stays so.
      AuthThreadEvent& gate = entry.second->GetAuthThreadEvent();
      if (!gate.IsOpen() && IsPassingOutage(gate.GetPauseReason())) gate.Resume();
    }
  } else {
    LogStillDown();
  }
  return true;
}

void CheckInternetConnectionThread::RunPass() {
  // A stopping service sends no request, and a refused probe tells nothing about the connection.
  if (UtilsLib::ServiceStop::IsRequested()) return;
  // The pass works on a copy: the probe may take a request's whole time-out (and a sign-in), and
  // Watch, called as each dataset connects, must not wait for it.
  std::map<std::string, std::shared_ptr<WatchedCloudClient>> watched;
  {
    UtilsLib::ScopedLock guard(cs_);
    watched = watched_;
  }
  Entries ready;  // paused, sign-in not held back
  Entries held;   // paused, sign-in held back
  for (const auto& [name, entry] : watched) {
    AuthThreadEvent& gate = entry->GetAuthThreadEvent();
    if (gate.Wait(0) != AuthThreadEvent::kWaitObject0 && IsPassingOutage(gate.GetPauseReason())) {
      Log().LogCategory2("CheckInternetConnectionThread::ThreadProc() ThreadEvent[%s] is paused.",
                         name.c_str());
      (entry->SignInHeldBack() ? held : ready).emplace_back(name, entry);
    }
  }
  if (ready.empty() && held.empty()) return;
  const bool probed = ProbeAndResume(ready, lastProbed_);
  if (held.empty() || UtilsLib::ServiceStop::IsRequested()) return;
  // A held-back sign-in's retry may take its whole time-out: the retries run beside the passes,
  // one round at a time, so that no pass, and no dataset paused meanwhile, waits for them. While
  // a round is still on the wire, the held-back datasets are left to it and to later passes.
  if (heldRetries_.valid() &&
      heldRetries_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return;
  }
  try {
    heldRetries_ =
        std::async(std::launch::async, [this, held, probed] { RetryHeldBack(held, probed); });
  } catch (const std::system_error& e) {
    Log().LogCategory2(
        "CheckInternetConnectionThread::ThreadProc() No thread for the held-back sign-ins (%s), "
        "they are tried in the pass",
        e.what());
    RetryHeldBack(held, probed);
  }
}

void CheckInternetConnectionThread::RetryHeldBack(const Entries& held, bool probed) {
  // While a held-back sign-in still fails, its dataset stays paused and is not probed through. A
  // stop starts no further sign-in.
  Entries signedIn;
  for (const auto& entry : held) {
    if (IsStopRequested() || UtilsLib::ServiceStop::IsRequested()) break;
    // The round runs on a thread of its own: a failure of one retry is logged here, never lost in
    // the round's future, and leaves that dataset held back for the next round.
    try {
      if (entry.second->RetryHeldBackSignIn()) signedIn.push_back(entry);
    } catch (const std::exception& e) {
      Log().LogCategory2(
          "CheckInternetConnectionThread::ThreadProc() The held-back sign-in of %s could not be "
          "retried: %s",
          entry.first.c_str(), e.what());
    }
  }
  if (!IsStopRequested()) {
    probed = ProbeAndResume(signedIn, lastProbedHeld_) || probed;
    if (!probed && !UtilsLib::ServiceStop::IsRequested()) LogStillDown();
  }
  heldRetryRounds_.fetch_add(1);
}

void CheckInternetConnectionThread::ThreadProc() {
  Log().LogCategory2("CheckInternetConnectionThread::ThreadProc() Begin");
  while (!IsStopRequested()) {
    RunPass();
    for (uint32_t slice = 0; slice < kSlicesPerPass; ++slice) {
      if (IsStopRequested()) break;
      clock_->SleepMs(kSliceMs);
    }
  }
  // The retries use the watcher's members.
  if (heldRetries_.valid()) heldRetries_.wait();
  Log().LogCategory2("CheckInternetConnectionThread::ThreadProc() End");
}

}  // namespace ServerLib
