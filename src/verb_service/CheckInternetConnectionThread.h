#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/CriticalSection.h"
#include "foundation/Thread.h"
#include "verb_service/WatchedCloudClient.h"

namespace ServerLib {

// The connectivity watcher: every 30 seconds it collects the watched datasets whose gate is closed
// because the service could not be reached or was busy for now: reason 20000 (no connection),
// 20021 (HTTP 503) or 20022 (HTTP 502 or 504, an invalid server response). It probes the service
// once through one of those whose sign-in is not held back (the first after the one probed last, in
// name order, wrapping round, so that one that cannot probe for a reason of its own holds the
// others back one pass at most), and re-opens all their gates when the service answers (a gate
// closed again meanwhile for another reason, as a heartbeat's 401, stays closed). Then it hands the
// sign-ins held back after a failure that may pass to a round of retries on a thread of its own
// (WatchedCloudClient::RetryHeldBackSignIn, one by one, each of which may take a sign-in's whole
// time-out), unless the round it started before is still running: a dataset whose retry fails stays
// paused, and those whose retry got an answer are probed and re-opened the same way by the round.
// The passes go on every 30 seconds meanwhile, so a held-back sign-in never delays the datasets
// that are not held back, even those paused while it is on the wire. Gates closed for any other
// reason are left alone. Once a stop of the service is asked for (UtilsLib::ServiceStop) it makes
// no pass and starts no further sign-in, and a pass whose probe the stop overtook opens no gate.
//
// Thread safety: the watch map is guarded by the watcher lock; a pass takes a copy of it under the
// lock and probes without it (an entry unwatched meanwhile may still be probed and resumed by that
// pass or round). Watch and Unwatch may be called from any thread and never wait for a probe. A
// round of retries shares no state with the passes but the entries' own (thread-safe) operations.
// When no thread can be made for a round, the pass runs it itself (logged).
//
// Time: the 30-second wait is 300 sleeps of 100 ms on the injected clock; the stop flag is looked
// at before each sleep, and before each retry of a round, so Thread::Stop returns within one slice
// (or when a running probe or sign-in ends).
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
  // failed with any service error code but those that say it cannot be reached or is busy for now
  // (IsPassingOutage); false when the entry gives no facade or its facade cannot be made (logged).
  // Never throws a DiagnosesException.
  bool ProbeConnection(const std::shared_ptr<WatchedCloudClient>& entry);
  // The number of rounds of retries of held-back sign-ins that have ended (tests wait on it).
  uint64_t HeldRetryRounds() const { return heldRetryRounds_.load(); }
  // True for the service error codes of a gate the watcher re-opens and of a probe that counts as
  // no answer: 20000 (no connection), 20021 (503) and 20022 (502, 504, an invalid server response).
  static bool IsPassingOutage(int errorCode);

 protected:
  void ThreadProc() override;

 private:
  using Entries = std::vector<std::pair<std::string, std::shared_ptr<WatchedCloudClient>>>;

  void RunPass();
  // Probes through one of `paused` (none when empty; the first after `lastProbed`, which it
  // updates) and re-opens their gates when the service answered. False when nothing was probed or
  // a stop overtook the probe; logs the outcome.
  bool ProbeAndResume(const Entries& paused, std::string& lastProbed);
  // One round of retries of the held-back sign-ins of `held`, then the probe and resume of those
  // that got an answer; logs that the connection is still down when neither it nor the pass that
  // started it (`probed`) got an answer.
  void RetryHeldBack(const Entries& held, bool probed);

  std::shared_ptr<UtilsLib::Clock> clock_;
  UtilsLib::CriticalSection cs_;
  std::map<std::string, std::shared_ptr<WatchedCloudClient>> watched_;  // guarded by cs_
  std::string lastProbed_;      // used by the pass only: the name of the entry probed last
  std::string lastProbedHeld_;  // used by the rounds of retries only, the same for them
  // The pass's: the round of retries it started last, on a thread of its own (std::async), so that
  // ending (or destroying) the watcher waits for it.
  std::future<void> heldRetries_;
  std::atomic<uint64_t> heldRetryRounds_{0};
};

}  // namespace ServerLib
