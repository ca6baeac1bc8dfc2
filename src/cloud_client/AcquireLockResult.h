#pragma once

#include <cstdint>
#include <memory>

#include "cloud_client/Lock.h"
#include "cloud_client/LockClash.h"

namespace KumuloClientLib {

// What LockImpl::AcquireLock got: the lock (HTTP 201) or the clash with another holder (202).
struct AcquireLockResult {
  static constexpr int32_t Granted = 0;
  static constexpr int32_t Clashed = 1;

  int32_t state = Granted;           // Granted with `lock` set, Clashed with `clash` set
  std::unique_ptr<Lock> lock;        // set when state == Granted
  std::unique_ptr<LockClash> clash;  // set when state == Clashed (destroyed before `lock`)
};

}  // namespace KumuloClientLib
