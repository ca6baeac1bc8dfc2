#pragma once

#include <cstdint>

namespace Platform {

// The kernel's id of the calling process (getpid); a child process has its own.
uint32_t CurrentProcessId();

// The kernel's id of the calling thread (gettid), unique among the running threads of the system.
uint32_t CurrentThreadId();

}  // namespace Platform
