#include "platform/ProcessIds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

bool IsTaskOfThisProcess(uint32_t id) {
  return access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK) == 0;
}

// Log lines and gate owners name the ids that ps, top and /proc show.
TEST(ProcessIdsTest, TheIdsAreTheKernelsOwn) {
  EXPECT_EQ(Platform::CurrentProcessId(), static_cast<uint32_t>(getpid()));
  // The main thread's kernel id is the process id; another thread has one of its own.
  EXPECT_EQ(Platform::CurrentThreadId(), Platform::CurrentProcessId());
  uint32_t other = 0;
  std::thread thread([&other] {
    other = Platform::CurrentThreadId();
    EXPECT_TRUE(IsTaskOfThisProcess(other)) << other;
  });
  thread.join();
  EXPECT_NE(other, Platform::CurrentThreadId());
}

}  // namespace
