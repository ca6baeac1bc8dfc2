#include "foundation/Thread.h"

#include <exception>
#include <future>
#include <system_error>

#include "foundation/Logger.h"

namespace UtilsLib {

Thread::~Thread() { Stop(); }

void Thread::Start() {
  if (thread_.joinable()) return;
  // The new thread publishes its id before it runs the body, so GetThreadId is valid once Start
  // returns.
  std::promise<uint32_t> idPromise;
  std::future<uint32_t> id = idPromise.get_future();
  try {
    thread_ = std::thread(
        [this](std::promise<uint32_t> tid) {
          tid.set_value(CurrentThreadId());
          Entry();
        },
        std::move(idPromise));
  } catch (const std::system_error&) {
    // No thread: stay "not started" so that a later Stop does not wait for a body that never ran.
    return;
  }
  threadId_.store(id.get(), std::memory_order_release);
}

void Thread::Entry() {
  // The last resort: an exception that a body lets escape ends this thread's body, never the
  // process. Bodies catch their own failures step by step; reaching this is a fault worth a line.
  try {
    ThreadProc();
  } catch (const std::exception& e) {
    LoggingLib::Logger::Instance().Log(4, 8, "Thread::Entry(), thread %u ended by an exception: %s",
                                       CurrentThreadId(), e.what());
  } catch (...) {
    LoggingLib::Logger::Instance().Log(
        4, 8, "Thread::Entry(), thread %u ended by an unknown exception", CurrentThreadId());
  }
}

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
