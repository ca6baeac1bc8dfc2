#include "foundation/Thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <system_error>

namespace UtilsLib {

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

Thread::~Thread() { Stop(); }

void Thread::Start() {
  if (thread_.joinable()) return;
  // The new thread publishes its id before it runs the body, so GetThreadId is valid once Start
  // returns.
  std::promise<uint32_t> idPromise;
  std::future<uint32_t> id = idPromise.get_future();
  try {
    thread_ = std::thread([this](std::promise<uint32_t> tid) {
      tid.set_value(CurrentThreadId());
      Entry();
    }, std::move(idPromise));
  } catch (const std::system_error&) {
    // No thread: stay "not started" so that a later Stop does not wait for a body that never ran.
    return;
  }
  threadId_.store(id.get(), std::memory_order_release);
}

void Thread::Entry() { ThreadProc(); }

void Thread::Stop() {
  if (!thread_.joinable()) return;
  stopRequested_.store(true, std::memory_order_release);
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Waiting here would wait for ourselves; the body sees the flag and returns on its own.
    thread_.detach();
    return;
  }
  thread_.join();
  threadId_.store(0, std::memory_order_release);
}

}  // namespace UtilsLib
