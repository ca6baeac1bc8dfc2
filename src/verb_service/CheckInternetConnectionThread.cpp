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
    // Any answer of the service shows that it can be reached.
    return e.GetErrorCode() != kNoConnectionReason;
  } catch (const std::exception&) {
    // An answer the client could not read (a malformed body) is an answer all the same.
    return true;
  }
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
  std::vector<std::shared_ptr<WatchedCloudClient>> paused;
  // The probe goes through the first paused dataset after the one probed last (in name order,
  // wrapping round), so that a dataset that cannot probe for a reason of its own holds the others
  // back for one pass at most.
  std::shared_ptr<WatchedCloudClient> probe;
  std::string probeName;
  bool listed = false;
  for (const auto& [name, entry] : watched) {
    AuthThreadEvent& gate = entry->GetAuthThreadEvent();
    if (gate.Wait(0) != AuthThreadEvent::kWaitObject0 &&
        gate.GetPauseReason() == kNoConnectionReason) {
      Log().LogCategory2("CheckInternetConnectionThread::ThreadProc() ThreadEvent[%s] is paused.",
                         name.c_str());
      listed = true;
      // A dataset whose sign-in is held back (its identity service did not answer) has it tried
      // again here, off the worker's path; while it still fails, the dataset stays paused and is
      // not probed through. A stop starts no further sign-in.
      if (UtilsLib::ServiceStop::IsRequested()) return;
      if (!entry->RetryHeldBackSignIn()) continue;
      paused.push_back(entry);
      if (!probe || (probeName <= lastProbed_ && name > lastProbed_)) {
        probe = entry;
        probeName = name;
      }
    }
  }
  if (UtilsLib::ServiceStop::IsRequested()) return;
  bool answered = false;
  if (probe) {
    lastProbed_ = probeName;
    answered = ProbeConnection(probe);
    if (UtilsLib::ServiceStop::IsRequested()) return;  // the stop came during the probe
  } else if (!listed) {
    return;
  }
  if (answered) {
    Log().LogCategory2(
        "CheckInternetConnectionThread::ThreadProc() Internet connection has been restored, "
        "resuming threads.");
    for (const auto& entry : paused) {
      AuthThreadEvent& gate = entry->GetAuthThreadEvent();
      if (!gate.IsOpen()) gate.Resume();
    }
  } else {
    Log().LogCategory2("CheckInternetConnectionThread::ThreadProc() Internet connection is still down.");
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
