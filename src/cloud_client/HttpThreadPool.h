#pragma once

#include <cstddef>

namespace KumuloClientLib {

// Threads of the HTTP library's shared pool (it would otherwise start about forty).
inline constexpr size_t kHttpThreadPoolSize = 4;

// Sizes the HTTP library's shared thread pool, once per process. Must run before the first HTTP
// client is constructed (constructing one starts the pool); later calls do nothing. When the pool
// was already started it is left as it is. Thread-safe; never throws.
void EnsureHttpThreadPool();

}  // namespace KumuloClientLib
