// Label: threaded
#include "platform/NamedEvent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using Platform::NamedEvent;
using WaitResult = Platform::NamedEvent::WaitResult;

// A name no other test run uses.
std::string UniqueName(const std::string& stem) {
  static int counter = 0;
  return "OIDPEtest_" + stem + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

bool ShmExists(const std::string& name) {
  int fd = shm_open(NamedEvent::ShmName(name).c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(NamedEventTest, ShmNameEscapesSlashAndPercentReversibly) {
  struct Case {
    std::string name;
    std::string shm;
  } cases[] = {
      {"OIDPEC__Data_Company1", "/OIDPEC__Data_Company1"},
      {"OIDPEC_/x", "/OIDPEC_%2Fx"},
      {"OIDPE/home/a b/100%", "/OIDPE%2Fhome%2Fa b%2F100%25"},
      {"OIDPE%2F", "/OIDPE%252F"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamedEvent::ShmName(c.name), c.shm) << c.name;
    EXPECT_EQ(NamedEvent::NameFromShm(c.shm), c.name) << c.shm;
  }
  // Texts that no name escapes to.
  for (const char* bad : {"noslash", "/a/b", "/a%2", "/a%41", "/a%zz"}) {
    EXPECT_EQ(NamedEvent::NameFromShm(bad), "") << bad;
  }
}

TEST(NamedEventTest, SetResetAndWaitOnOneObject) {
  NamedEvent event(UniqueName("basic"), true);
  ASSERT_TRUE(event.IsValid());
  EXPECT_EQ(event.Wait(0), WaitResult::Signaled);
  EXPECT_EQ(event.Wait(0), WaitResult::Signaled) << "manual reset: a wait does not reset it";
  ASSERT_TRUE(event.Reset());
  EXPECT_EQ(event.Wait(0), WaitResult::Timeout);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event.Wait(30), WaitResult::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  ASSERT_TRUE(event.Set());
  EXPECT_EQ(event.Wait(NamedEvent::kInfinite), WaitResult::Signaled);
}

TEST(NamedEventTest, TwoObjectsOfOneNameShareTheStateAndTheFirstSetsItUp) {
  const std::string name = UniqueName("shared");
  NamedEvent first(name, false);
  NamedEvent second(name, true);  // exists already: opened in its current state
  ASSERT_TRUE(first.IsValid() && second.IsValid());
  EXPECT_EQ(second.Wait(0), WaitResult::Timeout);
  first.Set();
  EXPECT_EQ(second.Wait(0), WaitResult::Signaled);
  second.Reset();
  EXPECT_EQ(first.Wait(0), WaitResult::Timeout);
}

TEST(NamedEventTest, LastHolderRemovesTheObjectAndTheNextStartsAfresh) {
  const std::string name = UniqueName("lifetime");
  {
    NamedEvent a(name, true);
    {
      NamedEvent b(name, true);
      b.Reset();
    }
    EXPECT_TRUE(ShmExists(name)) << "a still holds it";
    EXPECT_EQ(a.Wait(0), WaitResult::Timeout);
  }
  EXPECT_FALSE(ShmExists(name));
  NamedEvent again(name, true);
  EXPECT_EQ(again.Wait(0), WaitResult::Signaled) << "a closed gate must not outlive its holders";
}

TEST(NamedEventTest, SetWakesAWaiterOnAnotherThread) {
  const std::string name = UniqueName("wake");
  NamedEvent waiterSide(name, false);
  NamedEvent setterSide(name, false);
  WaitResult result = WaitResult::Failed;
  std::thread waiter([&] { result = waiterSide.Wait(10000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  setterSide.Set();
  waiter.join();
  EXPECT_EQ(result, WaitResult::Signaled);
}

TEST(NamedEventTest, SharedAcrossProcesses) {
  const std::string name = UniqueName("fork");
  NamedEvent parent(name, true);
  parent.Reset();
  int toParent[2];
  ASSERT_EQ(pipe(toParent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: sees the parent's closed gate, waits for the parent to open it, then closes it again.
    NamedEvent child(name, true);
    int code = 0;
    if (!child.IsValid()) code = 10;
    else if (child.Wait(0) != WaitResult::Timeout) code = 11;
    else if (write(toParent[1], "c", 1) != 1) code = 12;
    else if (child.Wait(10000) != WaitResult::Signaled) code = 13;
    else if (!child.Reset()) code = 14;
    _exit(code);
  }
  char c;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  parent.Set();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(parent.Wait(0), WaitResult::Timeout) << "the child's Reset reached the parent";
  close(toParent[0]);
  close(toParent[1]);
}

// A holder that dies while holding the event's lock must not block everyone else. The child takes
// the lock the way every operation does (through the shared mutex) and is killed inside it.
TEST(NamedEventTest, HolderDyingWithTheLockHeldDoesNotBlockOthers) {
  const std::string name = UniqueName("robust");
  NamedEvent parent(name, true);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Map the object and take its mutex directly (it is the first member), then hang.
    int fd = shm_open(NamedEvent::ShmName(name).c_str(), O_RDWR, 0);
    if (fd < 0) _exit(20);
    void* memory = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) _exit(21);
    if (pthread_mutex_lock(static_cast<pthread_mutex_t*>(memory)) != 0) _exit(22);
    if (write(ready[1], "r", 1) != 1) _exit(23);
    pause();
    _exit(0);
  }
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(parent.Reset());
  EXPECT_EQ(parent.Wait(0), WaitResult::Timeout);
  EXPECT_TRUE(parent.Set());
  EXPECT_EQ(parent.Wait(0), WaitResult::Signaled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  close(ready[0]);
  close(ready[1]);
}

TEST(NamedEventTest, UnusableNamesGiveAnInvalidEventThatReadsClosed) {
  const std::string tooLong(300, 'x');
  NamedEvent event(tooLong, true);
  EXPECT_FALSE(event.IsValid());
  EXPECT_EQ(event.Wait(0), WaitResult::Failed);
  EXPECT_EQ(event.Wait(NamedEvent::kInfinite), WaitResult::Failed) << "must not block";
  EXPECT_FALSE(event.Set());
  EXPECT_FALSE(event.Reset());
}

}  // namespace
