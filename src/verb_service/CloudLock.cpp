/*
 * Keeps one cloud lock on a dataset scope through a CloudAPI facade. AcquireLock asks the service
 * for the lock, or takes back a lock the service still holds for this client. ReleaseLock gives it
 * back and stamps the release. A heartbeat thread (ThreadProc) refreshes the held lock at the
 * interval the service last gave and releases it once an inactivity or grace period has run out.
 * While the AuthThreadEvent gate is closed, the heartbeat goes on refreshing, and an answered
 * refresh reopens the gate. All state is guarded by cs_, which methods holding it take again
 * through the methods they call (ReleaseLock, ResetLockState, SetMustReleaseLock).
 */
#include "verb_service/CloudLock.h"

#include <exception>

#include "cloud_client/AcquireLockResult.h"
#include "cloud_client/Client.h"
#include "cloud_client/Dataset.h"
#include "cloud_client/DiagnosesException.h"
#include "cloud_client/Lock.h"
#include "foundation/Logger.h"
#include "foundation/Registry.h"
#include "foundation/ScopedLock.h"
#include "foundation/ServiceStop.h"
#include "store/ServerDatabase.h"
#include "verb_service/AuthThreadEvent.h"
#include "verb_service/CloudAPI.h"

namespace CloudClientLib {

namespace {

constexpr uint32_t kTraceProgress = 1;
constexpr uint32_t kTraceError = 4;
constexpr uint32_t kCategoryLockFailures = 1;
constexpr uint32_t kCategoryLock = 2;
// The default inactivity period of a lock that talks to the service.
constexpr uint32_t kDefaultInactivityPeriodMs = 10000;
// Service error code of an invalid lock, and the HTTP status of a lock the service does not know.
constexpr int32_t kInvalidLockErrorCode = 20005;
constexpr int32_t kHttpNotFound = 404;
// The service error code the cloud client gives a failure that is no answer of the service.
constexpr int32_t kUnexpectedFailureErrorCode = 20011;

LoggingLib::Logger& Log() { return LoggingLib::Logger::Instance(); }

// Milliseconds from `since` to `now` on the wrapping 32-bit tick, for the "took %dms" lines.
int ElapsedMs(uint32_t now, uint32_t since) { return static_cast<int>(now - since); }

}  // namespace

CloudLock::CloudLock(std::shared_ptr<CloudAPI> facade,
                     std::shared_ptr<DatabaseLib::ServerDatabase> store,
                     const std::string& dataPath, const std::string& scope,
                     std::shared_ptr<UtilsLib::Clock> clock)
    : facade_(std::move(facade)),
      store_(std::move(store)),
      dataPath_(dataPath),
      scope_(scope),
      clock_(clock ? std::move(clock) : UtilsLib::Clock::System()),
      lock_(std::make_unique<KumuloClientLib::Lock>()),
      gate_(std::make_unique<AuthThreadEvent>(dataPath)) {
  // ResetLockState never touches heartbeatInterval. A lock taken back by id keeps whatever
  // interval lock_ already holds: this value if no lock has been granted yet, else the interval of
  // the last granted lock.
  lock_->heartbeatInterval = kMustReleaseRefreshIntervalMs;

  uint32_t value = 0;
  // The registry value wins. Without it, the period is 10000 ms when there is a facade, and 0
  // otherwise, which turns off the inactivity release in HasInactivityPeriodBeenReached.
  if (UtilsLib::ReadRegistryDword("LockReleaseInactivityPeriod", &value)) {
    inactivityPeriod_ = value;
  } else {
    inactivityPeriod_ = facade_ ? kDefaultInactivityPeriodMs : 0;
  }
  // When these registry values are missing, the two periods keep their initial member values.
  if (UtilsLib::ReadRegistryDword("LockReleasePeriod", &value)) releaseDelay_ = value;
  if (UtilsLib::ReadRegistryDword("LockGracePeriod", &value)) gracePeriod_ = value;
}

CloudLock::~CloudLock() {
  // The heartbeat uses the members below; it must have ended before they go.
  Stop();
  UtilsLib::ScopedLock guard(cs_);
  // The destructor gives a held lock back through the facade rather than leaving it to expire on
  // the service.
  if (held_) ReleaseLock();
}

uint32_t CloudLock::NowStamp() {
  // 0 means "no stamp" in every stamp field; a tick of exactly 0 is taken as 1.
  const uint32_t now = clock_->TickCount();
  // For example, a tick count of 0 yields 1, so a stamp taken at that tick still reads as set.
  return now == 0 ? 1 : now;
}

std::string CloudLock::SyncState() {
  if (!store_) return std::string();
  return store_->GetSyncState(dataPath_, scope_);
}

bool CloudLock::AcquireLock() {
  UtilsLib::ScopedLock guard(cs_);
  if (held_) {
    // Calling AcquireLock on a lock already held marks it in use again. Clearing releasableSince_
    // stops the inactivity and grace timers until the lock is next marked releasable.
    releasableSince_ = 0;
    if (retained_) {
      Log().LogCategory2("CloudLock::SetCanReleaseLock Cloud lock on (%s, %s) retained",
                         lock_->uuid.c_str(), scope_.c_str());
      retained_ = false;
    }
    return true;
  }
  // With no facade there is no service to ask, so the lock is never held.
  if (!facade_) return false;

  int attempts = 0;
  for (;;) {
    const uint32_t now = clock_->TickCount();
    // The unsigned subtraction stays correct across a tick wrap. For example, lastRelease_ 1000,
    // releaseDelay_ 500 and now 1300 give 300 < 500, so the acquire is rejected. lastRelease_ is 0
    // only when no release has been stamped.
    if (lastRelease_ != 0 && releaseDelay_ != 0 && now - lastRelease_ < releaseDelay_) {
      Log().LogCategory2("CloudLock::AcquireLock() Rejecting acquire lock within delay period [%s]",
                         scope_.c_str());
      held_ = false;
    } else {
      // acquireStart_ is kept across both attempts and later calls until TakeLock resets it. The
      // "took" log therefore covers the whole acquire.
      if (acquireStart_ == 0) acquireStart_ = NowStamp();
      // Clearing lastRelease_ applies the release delay only to the first acquire after a release.
      // Exceptions thrown by the request below pass to the caller.
      lastRelease_ = 0;
      const std::string syncState = SyncState();
      std::unique_ptr<KumuloClientLib::AcquireLockResult> result =
          facade_->AcquireLock(scope_, syncState, ignoreExpired_);
      if (result && result->state == KumuloClientLib::AcquireLockResult::Granted && result->lock) {
        TakeLock(result->lock.get(), std::string(), syncState);
      } else if (result && result->state == KumuloClientLib::AcquireLockResult::Clashed &&
                 result->clash) {
        const KumuloClientLib::LockClash& clash = *result->clash;
        const KumuloClientLib::Client self = facade_->GetClientRecord();
        // The clashing lock belongs to this client and has not expired, so the service still holds
        // it for us. It is taken over by its id without another request.
        if (clash.client && !clash.uuid.empty() && clash.client->uuid == self.uuid &&
            !clash.hasExpired) {
          Log().LogCategory2(
              "CloudLock::AcquireLock Resurrecting lock %s on (%s, %s) took %dms in total",
              clash.uuid.c_str(), scope_.c_str(), syncState.c_str(),
              ElapsedMs(clock_->TickCount(), acquireStart_));
          TakeLock(nullptr, clash.uuid, syncState);
        } else {
          // The second attempt ignores an expired clashing lock only when this client's
          // priorityLevel is 0, is numerically below the holder's, or the holder is this client
          // itself.
          ignoreExpired_ =
              clash.client && clash.hasExpired &&
              (self.priorityLevel == 0 || self.priorityLevel < clash.client->priorityLevel ||
               clash.client->uuid == self.uuid);
        }
      }
    }
    // At most two requests are made. The first pass makes attempts 1 (< 2, so it loops once more
    // with ignoreExpired_ set); the second makes it 2 and breaks.
    if (!held_ && ignoreExpired_ && ++attempts < 2) continue;
    break;
  }
  return held_;
}

void CloudLock::TakeLock(const KumuloClientLib::Lock* granted, const std::string& resurrectedId,
                         const std::string& syncState) {
  // The start stamp is saved first because ResetLockState clears acquireStart_.
  const uint32_t started = acquireStart_;
  ResetLockState();
  if (granted) {
    lock_->uuid = granted->uuid;
    lock_->scope = granted->scope;
    lock_->expiry = granted->expiry;
    lock_->heartbeatInterval = granted->heartbeatInterval;
    lock_->releaseLock = granted->releaseLock;
  } else {
    lock_->uuid = resurrectedId;
  }
  Log().LogCategory2(
      "CloudLock::AcquireLock Acquired cloud lock on (%s, %s, %s) took %dms in total",
      lock_->uuid.c_str(), scope_.c_str(), syncState.c_str(),
      ElapsedMs(clock_->TickCount(), started));
  // The heartbeat refreshes at the interval of the lock just taken.
  refreshInterval_ = lock_->heartbeatInterval;
  held_ = true;
}

void CloudLock::ReleaseLock() {
  UtilsLib::ScopedLock guard(cs_);
  const bool wasHeld = held_;
  // Without a stop request, or with an open gate, the release is sent.
  if (wasHeld && UtilsLib::ServiceStop::IsRequested() && !gate_->IsOpen()) {
    // The service is stopping and the server is known to be unreachable: the lock expires there.
    Log().LogCategory2(
        "CloudLock::ReleaseLock The service is stopping and the gate is closed, cloud lock on (%s, "
        "%s) is left to expire",
        lock_->uuid.c_str(), scope_.c_str());
  } else if (wasHeld) {
    // A failed release is logged and swallowed. The local state below is reset either way.
    try {
      if (facade_) facade_->ReleaseLock(lock_->uuid);
      Log().LogCategory2("CloudLock::ReleaseLock Released cloud lock on (%s, %s)",
                         lock_->uuid.c_str(), scope_.c_str());
      if (mustReleaseStamp_ != 0) {
        Log().LogCategory2(
            "CloudLock::ReleaseLock Response to must release lock for (%s, %s) took %dms",
            lock_->uuid.c_str(), scope_.c_str(), ElapsedMs(clock_->TickCount(), mustReleaseStamp_));
      }
    } catch (const std::exception& e) {
      Log().LogCategory2("CloudLock::ReleaseLock Failed to release cloud lock (%s, %s, %s)",
                         lock_->uuid.c_str(), scope_.c_str(), e.what());
    }
  } else {
    Log().LogCategory2(
        "CloudLock::ReleaseLock Attempting to release cloud lock (%s, %s) with an empty lock id",
        lock_->uuid.c_str(), scope_.c_str());
  }
  if (wasHeld) {
    ResetLockState();
    // The stamp is set after the reset clears it, so the next AcquireLock measures its release
    // delay from this moment.
    lastRelease_ = NowStamp();
  }
}

void CloudLock::ManualRefreshLock() {
  UtilsLib::ScopedLock guard(cs_);
  if (!held_) return;
  bool removedByServer = false;
  try {
    facade_->RefreshLock(*lock_);
  } catch (const KumuloClientLib::DiagnosesException& e) {
    // Only HTTP 404 means the service no longer knows the lock. Any other diagnosed failure is
    // logged and rethrown with the local state unchanged.
    if (e.GetHttpStatus() != kHttpNotFound) {
      Log().Log(kTraceProgress, kCategoryLockFailures,
                "CloudLock::ManualRefreshLock(): failed to refresh lock %s with error code %d",
                lock_->uuid.c_str(), e.GetConnectionCode());
      throw;
    }
    removedByServer = true;
  }
  if (removedByServer) {
    ResetLockState();
    Log().LogCategory2("CloudLock::ManualRefreshLock(): Cloud lock was removed by server %s",
                       lock_->uuid.c_str());
    // A lock the service removed is dropped locally and asked for again at once.
    AcquireLock();
    Log().LogCategory2("CloudLock::ManualRefreshLock(): Cloud lock was re-acquired.");
  }
  Log().LogCategory2("CloudLock::ManualRefreshLock() Manually refreshed cloud lock %s",
                     lock_->uuid.c_str());
}

void CloudLock::SetMustReleaseLock(bool mustRelease) {
  UtilsLib::ScopedLock guard(cs_);
  if (mustRelease && !mustRelease_) {
    Log().LogCategory2("CloudLock::SetMustReleaseLock Cloud lock on (%s, %s) must be released",
                       lock_->uuid.c_str(), scope_.c_str());
    // The stamp is taken only when the flag turns from false to true. The "response to must
    // release" time in ReleaseLock therefore counts from the service's first request.
    mustReleaseStamp_ = NowStamp();
  }
  mustRelease_ = mustRelease;
}

bool CloudLock::HasInactivityPeriodBeenReached() {
  UtilsLib::ScopedLock guard(cs_);
  if (!held_ || releasableSince_ == 0) return false;
  // For example, inactivityPeriod_ 10000, releasableSince_ 5000 and a tick of 15001 give 10001 >
  // 10000, so the lock is released.
  const uint32_t sinceReleasable = clock_->TickCount() - releasableSince_;
  if (inactivityPeriod_ != 0 && sinceReleasable > inactivityPeriod_) {
    Log().LogCategory2(
        "CloudLock::HasInactivityPeriodBeenReached Inactivity period reached, releasing lock on "
        "(%s, %s)",
        lock_->uuid.c_str(), scope_.c_str());
    ReleaseLock();
    return true;
  }
  // The grace period applies only while the service asks for the lock back. It is checked only
  // when the inactivity period has not released the lock first.
  if (gracePeriod_ != 0 && mustRelease_ && sinceReleasable > gracePeriod_) {
    Log().LogCategory2(
        "CloudLock::HasInactivityPeriodBeenReached Grace period reached, releasing lock on (%s, "
        "%s)",
        lock_->uuid.c_str(), scope_.c_str());
    ReleaseLock();
    return true;
  }
  return false;
}

bool CloudLock::IsHeld() {
  UtilsLib::ScopedLock guard(cs_);
  return held_;
}

std::string CloudLock::GetLockId() {
  UtilsLib::ScopedLock guard(cs_);
  return lock_->uuid;
}

int32_t CloudLock::GetRefreshInterval() {
  UtilsLib::ScopedLock guard(cs_);
  return refreshInterval_;
}

bool CloudLock::MustRelease() {
  UtilsLib::ScopedLock guard(cs_);
  return mustRelease_;
}

void CloudLock::ResetLockState() {
  UtilsLib::ScopedLock guard(cs_);
  held_ = false;
  retained_ = false;
  mustRelease_ = false;
  ignoreExpired_ = false;
  lock_->uuid.clear();
  releasableSince_ = 0;
  mustReleaseStamp_ = 0;
  acquireStart_ = 0;
  lastRelease_ = 0;
}

void CloudLock::ThreadProc() {
  Log().LogCategory2("CloudLock::ThreadProc Lock thread started for (%s)", scope_.c_str());
  int64_t elapsed = 0;
  // elapsed counts milliseconds of holding in kTickMs steps. It restarts whenever the lock is not
  // held, after an inactivity release, and after each refresh.
  while (!IsStopRequested()) {
    clock_->SleepMs(kTickMs);
    if (IsStopRequested()) break;
    if (!IsHeld()) {
      elapsed = 0;
      continue;
    }
    elapsed += kTickMs;
    // WaitAtGate returns false only when a stop is requested. While the gate is closed it also
    // does the refreshing.
    if (!WaitAtGate(elapsed)) break;
    if (HasInactivityPeriodBeenReached()) {
      elapsed = 0;
      continue;
    }
    if (elapsed < GetRefreshInterval()) continue;
    // The gate is looked at once more right before the refresh request goes out.
    if (!WaitAtGate(elapsed)) break;
    RefreshStep();
    elapsed = 0;
  }
}

bool CloudLock::WaitAtGate(int64_t& elapsed) {
  if (gate_->IsOpen()) return true;
  Log().LogCategory2("AuthThreadEvent::Wait start");
  while (!IsStopRequested() && !gate_->IsOpen()) {
    clock_->SleepMs(kTickMs);
    if (IsStopRequested() || gate_->IsOpen()) break;
    if (!IsHeld()) {
      elapsed = 0;
      continue;
    }
    // A held lock keeps its heartbeat while the gate is closed: an answered refresh shows that
    // work may go on again and re-opens the gate.
    elapsed += kTickMs;
    // The interval is read again on each tick, since RefreshStep changes it.
    if (elapsed >= GetRefreshInterval()) {
      RefreshStep();
      elapsed = 0;
    }
  }
  Log().LogCategory2("AuthThreadEvent::Wait end");
  return !IsStopRequested();
}

void CloudLock::RefreshStep() {
  try {
    UtilsLib::ScopedLock guard(cs_);
    if (held_) {
      facade_->RefreshLock(*lock_);
      // An answered refresh shows the service is reachable, so a closed gate is resumed.
      if (!gate_->IsOpen()) gate_->Resume();
      Log().LogCategory2("CloudLock::ThreadProc() Refreshed cloud lock on [%s, %s]",
                         lock_->uuid.c_str(), scope_.c_str());
      // The service's releaseLock flag drives mustRelease_. While it is set, the heartbeat uses
      // the must-release interval instead of the lock's own interval.
      SetMustReleaseLock(lock_->releaseLock);
      refreshInterval_ =
          lock_->releaseLock ? kMustReleaseRefreshIntervalMs : lock_->heartbeatInterval;
    } else {
      Log().LogCategory2("CloudLock::ThreadProc() Attempted to refresh a lock after release [%s]",
                         scope_.c_str());
      refreshInterval_ = kMustReleaseRefreshIntervalMs;
    }
  } catch (const KumuloClientLib::DiagnosesException& e) {
    // When the gate takes the exception as a pause, the lock state is kept. Otherwise an HTTP 404
    // or error code 20005 means the lock is gone on the service, so it is dropped locally before
    // the pause.
    if (!gate_->PauseOnException(e)) {
      if (e.GetHttpStatus() == kHttpNotFound || e.GetErrorCode() == kInvalidLockErrorCode) {
        ResetLockState();
        Log().Log(kTraceProgress, kCategoryLockFailures,
                  "CloudLock::ThreadProc(): invalid lock %s, resetting state", GetLockId().c_str());
      }
      PauseAfterFailedRefresh();
    }
    // The diagnosed error code is logged whether or not the gate paused.
    LogFailedRefresh(e.GetErrorCode());
  } catch (const std::exception& e) {
    // An answer the client cannot read (a body that is not JSON, a member of the wrong kind) or a
    // lock id that makes no valid address: a failed refresh that says nothing about the lock or
    // the connection, so the lock state and the gate stay as they are.
    Log().Log(kTraceError, kCategoryLockFailures,
              "CloudLock::ThreadProc(): refresh of lock %s failed: %s", GetLockId().c_str(),
              e.what());
    PauseAfterFailedRefresh();
    LogFailedRefresh(kUnexpectedFailureErrorCode);
  } catch (...) {
    Log().Log(kTraceError, kCategoryLockFailures,
              "CloudLock::ThreadProc(): refresh of lock %s failed with an unknown exception",
              GetLockId().c_str());
    PauseAfterFailedRefresh();
    LogFailedRefresh(kUnexpectedFailureErrorCode);
  }
}

void CloudLock::PauseAfterFailedRefresh() {
  // The pause is slept in ticks, so a stop is still seen within one tick.
  for (uint32_t paused = 0; paused < kRefreshFailurePauseMs && !IsStopRequested();
       paused += kTickMs) {
    clock_->SleepMs(kTickMs);
  }
}

void CloudLock::LogFailedRefresh(int32_t errorCode) {
  Log().Log(kTraceProgress, kCategoryLockFailures,
            "CloudLock::ThreadProc(): failed to refresh lock %s with error code %d",
            GetLockId().c_str(), errorCode);
}

}  // namespace CloudClientLib
