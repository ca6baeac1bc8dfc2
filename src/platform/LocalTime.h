#pragma once

#include <ctime>

namespace Platform {

// The wall clock's time now in the local time zone (TZ, else the system's), and in *milliseconds
// the whole milliseconds into its second (0 to 999). Thread-safe.
std::tm LocalTimeNow(int* milliseconds);

}  // namespace Platform
