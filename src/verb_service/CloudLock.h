#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Clock.h"
#include "foundation/CriticalSection.h"
#include "foundation/Thread.h"

class AuthThreadEvent;

namespace DatabaseLib {
class ServerDatabase;
}

namespace KumuloClientLib {
struct Lock;
}

namespace CloudClientLib {

class CloudAPI;

// Keeps the cloud lock that this machine holds on one scope ("/$verb") of one cloud dataset, and
// runs the heartbeat thread that keeps it alive while it is held.
//
// The verb client of the dataset owns one CloudLock per connection: it starts the thread
// (Thread::Start), calls ManualRefreshLock and AcquireLock before a download pass, ReleaseLock at
// its end, and stops the thread (Thread::Stop) before it drops the object. The destructor gives
// back a lock that is still held.
//
// Thread safety: every public operation takes the CloudLock lock (a recursive mutex) for its whole
// run, network requests included, so the worker's acquire, manual refresh and release never overlap
// the heartbeat's refresh. Gate waits happen outside that lock.
//
// Time: every tick comes from the injected clock (32-bit wrapping milliseconds); every difference
// of ticks is an unsigned 32-bit subtraction, so the lock behaves across the wrap. The heartbeat
// sleeps through the same clock, so a test clock drives it in virtual time.
//
// Settings, read once at construction from the registry: LockReleaseInactivityPeriod (default
// 10000 ms with a facade, 0 without), LockReleasePeriod (delay before a new acquire after a
// release, default 1500 ms), LockGracePeriod (default 5 ms). 0 disables each.
class CloudLock : public UtilsLib::Thread {
 public:
  // Heartbeat tick and the refresh interval used once the service asked for the release.
  static constexpr uint32_t kTickMs = 50;
  static constexpr int32_t kMustReleaseRefreshIntervalMs = 10000;
  // Pause after a refresh failure that did not close the gate.
  static constexpr uint32_t kRefreshFailurePauseMs = 200;

  // `facade` carries every lock request (may be null only for a lock that never talks to the
  // service); `store` supplies the sync state sent with an acquire (null: empty sync state).
  // Makes the gate for `dataPath`; does not start the thread.
  CloudLock(std::shared_ptr<CloudAPI> facade, std::shared_ptr<DatabaseLib::ServerDatabase> store,
            const std::string& dataPath, const std::string& scope,
            std::shared_ptr<UtilsLib::Clock> clock = UtilsLib::Clock::System());
  // Stops the thread, then releases a held lock (failures are logged, not thrown).
  ~CloudLock() override;

  CloudLock(const CloudLock&) = delete;
  CloudLock& operator=(const CloudLock&) = delete;

  // Returns true when a lock is held afterwards. Sends no request while a lock is held, or within
  // the release delay after a release. On a clash with an expired lock that this client may take
  // over, sends one more request with ignoreExpired true (at most two requests per call).
  // Throws KumuloClientLib::DiagnosesException when a request fails; the lock is then not held.
  bool AcquireLock();

  // Gives a held lock back to the service; a failed request is logged and swallowed. The local
  // state is reset and the release delay starts whether or not the request succeeded. Once a stop
  // of the service is asked for, the request is still sent (one short attempt) while the gate is
  // open; with the gate closed it is not sent (logged), and the lock expires on the server.
  void ReleaseLock();

  // Refreshes a held lock once (no-op when none is held). When the service no longer knows the
  // lock (HTTP 404) resets the state and acquires again. Any other
  // KumuloClientLib::DiagnosesException is logged and rethrown.
  void ManualRefreshLock();

  // Records the service's request to release the lock (stamped the first time it turns true).
  void SetMustReleaseLock(bool mustRelease);

  // Releases the lock when it has been releasable for longer than the inactivity period, or longer
  // than the grace period after a must-release request. Returns true when it released now.
  // Nothing in the service marks a held lock releasable, so this never releases one: locks are
  // given back at the end of each download pass, after a 404, and on destruction.
  bool HasInactivityPeriodBeenReached();

  bool IsHeld();
  // Copy of the held lock's id; empty when none is held.
  std::string GetLockId();

  // Drops the local lock state (held, flags, lock id, stamps). Sends nothing.
  void ResetLockState();

  // Read-only views for the owner's logs and for tests.
  const std::string& GetScope() const { return scope_; }
  int32_t GetRefreshInterval();
  bool MustRelease();
  uint32_t GetInactivityPeriod() const { return inactivityPeriod_; }
  uint32_t GetReleaseDelay() const { return releaseDelay_; }
  uint32_t GetGracePeriod() const { return gracePeriod_; }

 protected:
  // The heartbeat: a tick every 50 ms; while a lock is held, a refresh at every expiry of the
  // refresh interval. While the dataset's gate is closed the thread waits; a held lock is still
  // refreshed at its interval, and the first refresh the service answers re-opens the gate.
  // Returns within one tick of the stop flag (or when a running request ends).
  void ThreadProc() override;

 private:
  void TakeLock(const KumuloClientLib::Lock* granted, const std::string& resurrectedId,
                const std::string& syncState);
  // Waits while the gate is closed, looking at the stop flag every tick; a held lock keeps its
  // heartbeat meanwhile. Returns false when the wait ended on the stop flag.
  bool WaitAtGate(int64_t& elapsed);
  // One heartbeat refresh; every exception is handled inside. A DiagnosesException may close the
  // gate or drop a lock the service no longer knows; any other exception (an answer that cannot
  // be read, a lock id that makes no valid address) is a failed refresh that keeps the lock state
  // and the gate. A failure that leaves the gate open is followed by the 200 ms pause.
  void RefreshStep();
  void PauseAfterFailedRefresh();
  void LogFailedRefresh(int32_t errorCode);
  // The current tick as a stamp (never 0, which means "no stamp").
  uint32_t NowStamp();
  std::string SyncState();

  std::shared_ptr<CloudAPI> facade_;
  std::shared_ptr<DatabaseLib::ServerDatabase> store_;
  std::string dataPath_;
  std::string scope_;
  std::shared_ptr<UtilsLib::Clock> clock_;

  bool held_ = false;
  bool retained_ = false;
  bool mustRelease_ = false;
  bool ignoreExpired_ = false;
  std::unique_ptr<KumuloClientLib::Lock> lock_;
  UtilsLib::CriticalSection cs_;
  int32_t refreshInterval_ = kMustReleaseRefreshIntervalMs;
  uint32_t releasableSince_ = 0;
  uint32_t inactivityPeriod_ = 0;
  uint32_t lastRelease_ = 0;
  uint32_t releaseDelay_ = 1500;
  uint32_t gracePeriod_ = 5;
  uint32_t mustReleaseStamp_ = 0;
  uint32_t acquireStart_ = 0;
  std::unique_ptr<AuthThreadEvent> gate_;
};

}  // namespace CloudClientLib
