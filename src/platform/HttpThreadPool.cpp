#include "platform/HttpThreadPool.h"

#include <pplx/threadpool.h>

#include <exception>
#include <mutex>

extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return Platform::kHttpLibraryLeakSuppressions;
}
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return Platform::kHttpLibraryRaceSuppressions;
}

namespace Platform {

void EnsureHttpThreadPool() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      crossplat::threadpool::initialize_with_threads(kHttpThreadPoolSize);
    } catch (const std::exception&) {
      // Already started by an earlier user of the library: keep that pool.
    }
  });
}

}  // namespace Platform
