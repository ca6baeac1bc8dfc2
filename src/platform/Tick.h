#pragma once

#include <cstdint>

namespace Platform {

// Milliseconds of CLOCK_MONOTONIC truncated to 32 bits: wraps about every 49.7 days, so callers
// compare ticks by unsigned subtraction. Thread-safe.
uint32_t GetTickCount32();

}  // namespace Platform
