#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/Clock.h"
#include "foundation/CriticalSection.h"
#include "foundation/Thread.h"
#include "verb_service/WatchedCloudClient.h"

namespace ServerLib {

// The connectivity watcher: every 30 seconds it collects the watched datasets whose gate is closed
// with reason 20000 (no connection). A dataset among them whose sign-in is held back after a
// failure that may pass has it tried again first (WatchedCloudClient::RetryHeldBackSignIn); while
// that still fails, the dataset stays paused and is left out of the pass. The watcher probes the
// service once through one of the others (the first after the one probed last, in name order,
// wrapping round, so that one that cannot probe for a reason of its own holds the others back one
// pass at most), and re-opens all their gates when the service answers. Gates closed for any other
// reason are left alone. Once a stop of the service is asked for (UtilsLib::ServiceStop) it makes
// no pass and starts no further sign-in, and a pass whose probe the stop overtook opens no gate.
//
// Thread safety: the watch map is guarded by the watcher lock; a pass takes a copy of it under the
// lock and probes without it (an entry unwatched meanwhile may still be probed and resumed by that
// pass). Watch and Unwatch may be called from any thread and never wait for a probe.
//
// Time: the 30-second wait is 300 sleeps of 100 ms on the injected clock; the stop flag is looked
// at before each sleep, so Thread::Stop returns within one slice (or when a running probe ends).
class CheckInternetConnectionThread : public UtilsLib::Thread {
 public:
  static constexpr uint32_t kSliceMs = 100;
  static constexpr uint32_t kSlicesPerPass = 300;
  static constexpr int32_t kNoConnectionReason = 20000;

  explicit CheckInternetConnectionThread(
      std::shared_ptr<UtilsLib::Clock> clock = UtilsLib::Clock::System());
  ~CheckInternetConnectionThread() override;

  CheckInternetConnectionThread(const CheckInternetConnectionThread&) = delete;
  CheckInternetConnectionThread& operator=(const CheckInternetConnectionThread&) = delete;

  // Adds or replaces the entry under `name` (normally the dataset's data path, printed in the
  // log). A null entry is ignored.
  void Watch(const std::string& name, std::shared_ptr<WatchedCloudClient> entry);
  // Removes the entry under `name`, if any.
  void Unwatch(const std::string& name);
  size_t WatchedCount();

  // True when the service answered: a client-record GET through the entry's facade succeeded, or
  // failed with any service error code but 20000; false when the entry gives no facade or its
  // facade cannot be made (logged). Never throws a DiagnosesException.
  bool ProbeConnection(const std::shared_ptr<WatchedCloudClient>& entry);

 protected:
  void ThreadProc() override;

 private:
  void RunPass();

  std::shared_ptr<UtilsLib::Clock> clock_;
  UtilsLib::CriticalSection cs_;
  std::map<std::string, std::shared_ptr<WatchedCloudClient>> watched_;  // guarded by cs_
  std::string lastProbed_;  // used by the pass only: the name of the entry probed last
};

}  // namespace ServerLib
