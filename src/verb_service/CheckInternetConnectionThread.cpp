#include "verb_service/CheckInternetConnectionThread.h"

#include <exception>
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
    Log().LogCategory2("CheckInternetConnectionThread::ProbeConnection() no facade to probe with: %s",
                       e.what());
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

bool CheckInternetConnectionThread::ProbeAndResume(const Entries& paused) {
  if (paused.empty() || UtilsLib::ServiceStop::IsRequested()) return false;
  // The probe goes through the first paused dataset after the one probed last (in name order,
  // wrapping round), so that a dataset that cannot probe for a reason of its own holds the others
  // back for one pass at most.
  const auto* probe = &paused.front();
  for (const auto& candidate : paused) {
    if (candidate.first > lastProbed_) {
      probe = &candidate;
      break;
    }
  }
  lastProbed_ = probe->first;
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
  // The datasets that need no sign-in first: a held-back sign-in's retry may take its whole
  // time-out, and must not keep them paused meanwhile.
  bool probed = ProbeAndResume(ready);
  // A held-back sign-in is tried again here, off the worker's path; while it still fails, the
  // dataset stays paused and is not probed through. A stop starts no further sign-in.
  Entries signedIn;
  for (const auto& entry : held) {
    if (UtilsLib::ServiceStop::IsRequested()) return;
    if (entry.second->RetryHeldBackSignIn()) signedIn.push_back(entry);
  }
  probed = ProbeAndResume(signedIn) || probed;
  if (!probed && !UtilsLib::ServiceStop::IsRequested()) {
    LogStillDown();
  }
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
  Log().LogCategory2("CheckInternetConnectionThread::ThreadProc() End");
}

}  // namespace ServerLib
