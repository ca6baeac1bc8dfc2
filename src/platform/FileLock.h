#pragma once

#include <chrono>

namespace Platform {

// Takes the flock `operation` (LOCK_SH or LOCK_EX) on `fd`. While another holder keeps a lock
// that conflicts, tries again every `poll` until `wait` has passed: a zero wait tries once,
// milliseconds::max() waits for ever. An interrupted try is made again. Returns 0 once the lock
// is held, else the errno of the failure, also left in errno (EWOULDBLOCK: still held by another).
int LockWithin(int fd, int operation, std::chrono::milliseconds wait,
               std::chrono::milliseconds poll = std::chrono::milliseconds(1));

}  // namespace Platform
