// Label: threaded
#include "foundation/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/CriticalSection.h"
#include "foundation/ScopedLock.h"
#include "support/LogCapture.h"

namespace {

// A body that signals when it starts, then waits for the stop flag (or returns at once when told
// to), and records when it returned.
class Worker : public UtilsLib::Thread {
 public:
  explicit Worker(bool returnAtOnce = false) : returnAtOnce_(returnAtOnce) {}
  ~Worker() override { Stop(); }

  void WaitUntilStarted() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return runs_ > 0; });
  }
  void WaitUntilReturned() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return returns_ > 0; });
  }
  int runs() {
    std::lock_guard<std::mutex> lock(m_);
    return runs_;
  }
  int returns() {
    std::lock_guard<std::mutex> lock(m_);
    return returns_;
  }
  uint32_t bodyThreadId() { return bodyThreadId_.load(); }
  bool sawStopAtEntry() { return sawStopAtEntry_.load(); }

 protected:
  void ThreadProc() override {
    bodyThreadId_ = UtilsLib::CurrentThreadId();
    sawStopAtEntry_ = IsStopRequested();
    {
      std::lock_guard<std::mutex> lock(m_);
      ++runs_;
    }
    cv_.notify_all();
    while (!returnAtOnce_ && !IsStopRequested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Linger a little after the flag, so a Stop that did not wait would be caught below.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard<std::mutex> lock(m_);
      ++returns_;
    }
    cv_.notify_all();
  }

 private:
  const bool returnAtOnce_;
  std::mutex m_;
  std::condition_variable cv_;
  int runs_ = 0;
  int returns_ = 0;
  std::atomic<uint32_t> bodyThreadId_{0};
  std::atomic<bool> sawStopAtEntry_{false};
};

TEST(ThreadTest, StopIsCooperativeAndWaitsForTheBody) {
  Worker w;
  w.Start();
  EXPECT_TRUE(w.IsStarted());
  w.WaitUntilStarted();
  EXPECT_FALSE(w.IsStopRequested());
  w.Stop();
  EXPECT_EQ(w.returns(), 1);  // the body had returned before Stop did
  EXPECT_TRUE(w.IsStopRequested());
  EXPECT_FALSE(w.IsStarted());
  EXPECT_EQ(w.GetThreadId(), 0u);
}

TEST(ThreadTest, StartOnARunningObjectCreatesNoSecondThread) {
  Worker w;
  w.Start();
  w.WaitUntilStarted();
  uint32_t id = w.GetThreadId();
  w.Start();
  EXPECT_EQ(w.GetThreadId(), id);
  w.Stop();
  EXPECT_EQ(w.runs(), 1);
}

TEST(ThreadTest, GetThreadIdIsTheBodysKernelThreadId) {
  Worker w;
  w.Start();
  uint32_t id = w.GetThreadId();  // valid as soon as Start returns
  w.WaitUntilStarted();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(id, w.bodyThreadId());
  EXPECT_NE(id, UtilsLib::CurrentThreadId());
  w.Stop();
}

TEST(ThreadTest, StopWithoutARunningThreadReturnsAtOnce) {
  Worker neverStarted;
  neverStarted.Stop();
  EXPECT_FALSE(neverStarted.IsStarted());
  EXPECT_EQ(neverStarted.runs(), 0);

  Worker twice;
  twice.Start();
  twice.Stop();
  twice.Stop();
  EXPECT_EQ(twice.returns(), 1);
}

TEST(ThreadTest, BodyThatReturnedOnItsOwnIsStillStoppedCleanly) {
  Worker w(/*returnAtOnce=*/true);
  w.Start();
  w.WaitUntilReturned();
  EXPECT_TRUE(w.IsStarted());
  w.Stop();
  EXPECT_FALSE(w.IsStarted());
  EXPECT_EQ(w.returns(), 1);
}

std::atomic<bool> plainStarted{false};
std::atomic<bool> plainReturned{false};

TEST(ThreadTest, DestroyingAStartedObjectStopsIt) {
  // A subclass without its own Stop: the base destructor does the stop (flag, wait, release).
  // The body uses no member of the subclass, which is gone by then.
  struct Plain : UtilsLib::Thread {
    void ThreadProc() override {
      plainStarted = true;
      while (!IsStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      plainReturned = true;
    }
  };
  {
    Plain p;
    p.Start();
    while (!plainStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(plainReturned.load());
}

TEST(ThreadTest, StartAfterStopRunsABodyThatSeesTheFlagAtOnce) {
  Worker w;
  w.Start();
  w.Stop();
  w.Start();
  w.WaitUntilStarted();
  w.Stop();
  EXPECT_EQ(w.runs(), 2);
  EXPECT_TRUE(w.sawStopAtEntry());
}

TEST(ScopedLockTest, IsReentrantAndExcludesOtherThreads) {
  UtilsLib::CriticalSection cs;
  {
    UtilsLib::ScopedLock outer(cs);
    UtilsLib::ScopedLock inner(cs);  // same thread: must not block
    bool otherGotIt = true;
    std::thread other([&] {
      otherGotIt = cs.TryEnter();
      if (otherGotIt) cs.Leave();
    });
    other.join();
    EXPECT_FALSE(otherGotIt);
  }
  // Both levels released: another thread can enter now.
  bool otherGotIt = false;
  std::thread other([&] {
    otherGotIt = cs.TryEnter();
    if (otherGotIt) cs.Leave();
  });
  other.join();
  EXPECT_TRUE(otherGotIt);
}

// A body that throws what it is given, once, from its own thread.
class Thrower : public UtilsLib::Thread {
 public:
  explicit Thrower(std::function<void()> raise) : raise_(std::move(raise)) {}
  ~Thrower() override { Stop(); }
  std::atomic<bool> reachedThrow{false};

 protected:
  void ThreadProc() override {
    reachedThrow = true;
    raise_();
  }

 private:
  std::function<void()> raise_;
};

TEST(ThreadTest, AnExceptionLeavingTheBodyEndsOnlyThatBodyAndIsLogged) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string logged;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("refresh answer was not JSON"); },
       "ended by an exception: refresh answer was not JSON"},
      {"anything else", [] { throw 42; }, "ended by an unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::LogCapture log;
    Thrower thrower(c.raise);
    thrower.Start();
    const uint32_t id = thrower.GetThreadId();
    // The body ends on its own; Stop then returns without waiting and the process lives on.
    while (!log.Contains("Thread::Entry(), thread " + std::to_string(id))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(thrower.reachedThrow);
    thrower.Stop();
    EXPECT_FALSE(thrower.IsStarted());
    EXPECT_TRUE(log.Contains("Thread::Entry(), thread " + std::to_string(id) + " " + c.logged));
  }
}

TEST(ScopedLockTest, ReleasesWhenTheScopeIsLeftByAnException) {
  UtilsLib::CriticalSection cs;
  try {
    UtilsLib::ScopedLock lock(cs);
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  bool otherGotIt = false;
  std::thread other([&] {
    otherGotIt = cs.TryEnter();
    if (otherGotIt) cs.Leave();
  });
  other.join();
  EXPECT_TRUE(otherGotIt);
}

}  // namespace
