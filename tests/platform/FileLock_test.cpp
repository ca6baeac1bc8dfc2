// Label: threaded
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "support/TempDir.h"

namespace {

using Platform::LockWithin;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// While another descriptor holds the exclusive lock, a bounded wait gives up no sooner than its
// end with EWOULDBLOCK, and an endless wait (milliseconds::max()) returns once the holder lets go.
TEST(FileLockTest, AWaitEndsAtItsDeadlineOrWhenTheHolderLetsGo) {
  TestSupport::TempDir dir;
  const std::string file = dir.Write("locked", "");
  const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int waiter = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, holder);
  ASSERT_LE(0, waiter);
  ASSERT_EQ(0, ::flock(holder, LOCK_EX));

  for (const int operation : {LOCK_SH, LOCK_EX}) {
    for (const milliseconds wait : {milliseconds(0), milliseconds(100)}) {
      SCOPED_TRACE(std::to_string(operation) + " within " + std::to_string(wait.count()) + " ms");
      const auto start = Clock::now();
      EXPECT_EQ(EWOULDBLOCK, LockWithin(waiter, operation, wait));
      EXPECT_GE(Clock::now() - start, wait);
    }
  }

  const auto start = Clock::now();
  auto taken = std::async(std::launch::async,
                          [&] { return LockWithin(waiter, LOCK_SH, milliseconds::max()); });
  EXPECT_EQ(std::future_status::timeout, taken.wait_for(milliseconds(200)));
  ::close(holder);  // lets the wait end in any case
  ASSERT_EQ(std::future_status::ready, taken.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(0, taken.get());
  EXPECT_GE(Clock::now() - start, milliseconds(200));
  ::close(waiter);
}

}  // namespace
