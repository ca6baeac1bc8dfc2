#pragma once

#include <cstddef>

namespace Platform {

// Threads of the HTTP library's shared pool (it would otherwise start about forty).
inline constexpr size_t kHttpThreadPoolSize = 4;

// Sanitizer reports about the HTTP library itself, not about our code:
// - its pool threads are never stopped, so OpenSSL's exit-time cleanup runs while they still hold
//   their per-thread error state, which LeakSanitizer then counts as lost;
// - a request's failure travels between its threads as a std::exception_ptr, whose reference
//   count lives in the uninstrumented C++ runtime, so ThreadSanitizer sees the exception's
//   destruction on one thread race with reading it on another;
// - a cancelled request's callback is freed by the thread that cancels it once the library's own
//   (uninstrumented) reference count drops, after the pool thread that ran the request let go of
//   it; the same holds for a client the library disposes of (its certificate check with it) on the
//   thread that drops the last reference.
// HttpThreadPool.cpp hands them to the sanitizers (weak hooks, read only by their runtimes); test
// support code that uses the library without this file can do the same with these texts.
inline constexpr const char* kHttpLibraryLeakSuppressions = "leak:libcrypto.so\n";
// The second frame is the same hand-over when the failure completes an answer's body (a request
// failed on purpose by a progress handler, e.g. an answer over its size limit).
inline constexpr const char* kHttpLibraryRaceSuppressions =
    "race:pplx::details::_ExceptionHolder::~_ExceptionHolder\n"
    "race:std::__exception_ptr::exception_ptr::_M_release\n"
    "race:pplx::details::_CancellationTokenCallback\n"
    "race:boost::asio::ssl::detail::verify_callback\n"
    "race:_Sp_counted_ptr_inplace<web::http::client::details::asio_client\n";

// Sizes the HTTP library's shared thread pool, once per process. Must run before the first HTTP
// client is constructed (constructing one starts the pool); later calls do nothing. When the pool
// was already started it is left as it is. Thread-safe; never throws.
void EnsureHttpThreadPool();

}  // namespace Platform
