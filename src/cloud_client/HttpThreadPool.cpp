#include "cloud_client/HttpThreadPool.h"

#include <pplx/threadpool.h>

#include <exception>
#include <mutex>

// Reports of the sanitizers about the HTTP library itself, linked wherever its pool is used:
// - the pool's threads are never stopped, so OpenSSL's exit-time cleanup runs while they still
//   hold their per-thread error state, which LeakSanitizer then counts as lost;
// - a request's failure travels between the pool's threads as a std::exception_ptr, whose
//   reference count lives in the (uninstrumented) C++ runtime, so ThreadSanitizer sees the
//   exception's destruction on one thread race with reading it on another.
// Both hooks are only read by their sanitizer's runtime.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
extern "C" const char* __tsan_default_suppressions() {
  return "race:pplx::details::_ExceptionHolder::~_ExceptionHolder\n";
}

namespace KumuloClientLib {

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

}  // namespace KumuloClientLib
