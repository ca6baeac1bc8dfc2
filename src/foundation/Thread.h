#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/ProcessIds.h"

namespace UtilsLib {

// Base of every long-running object: owns at most one thread that runs ThreadProc once.
// Stopping is cooperative: Stop sets a flag that the body polls and then waits, without a time
// limit, until the body has returned. The flag is never cleared, so a Start after a Stop runs a
// body that finds the flag set at once.
//
// Start and Stop of one object are called by its owner from one thread at a time, never from the
// object's own thread. IsStopRequested may be called from any thread.
//
// Whoever drops a running object stops it first (the owner, or the subclass's destructor), so the
// body has returned before the subclass's members go away; the base destructor's stop is only the
// last step and must not be relied on while ThreadProc still uses subclass members.
//
// Failures: an exception that escapes ThreadProc ends that body only: it is logged (trace 4,
// category 8) and the thread finishes as if the body had returned; the process goes on. Bodies
// that must keep running catch their own failures step by step.
class Thread {
 public:
  Thread() = default;
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the thread when none is running or unjoined; otherwise does nothing. When the thread
  // cannot be created the object stays "not started" (a later Stop returns at once).
  void Start();
  // Sets the stop flag, waits for the body to return and releases the thread. Returns at once when
  // the object was never started or is already stopped. Called on the object's own thread it only
  // sets the flag.
  void Stop();
  bool IsStopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
  // True between a successful Start and the end of the following Stop.
  bool IsStarted() const { return thread_.joinable(); }
  // The kernel thread id of the running thread (0 when not started).
  uint32_t GetThreadId() const { return threadId_.load(std::memory_order_acquire); }

 protected:
  // The body; runs once on the object's thread and returns soon after IsStopRequested() turns true.
  virtual void ThreadProc() = 0;

 private:
  void Entry();

  std::thread thread_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<uint32_t> threadId_{0};
};

// The kernel id of the calling thread.
using Platform::CurrentThreadId;

}  // namespace UtilsLib
