// Label: threaded
#include "platform/NamedEvent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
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

// True once process `pid` sleeps in a futex wait (the system call the event's waits end in).
bool SleepsInFutex(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    long number = -1;
    if (in >> number && number == SYS_futex) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Runs `body` in a child process and waits for it up to `limit`; a child still running then is
// killed. Returns the child's exit code, or -1 when it had to be killed or did not exit normally.
int RunInChild(const std::function<int()>& body, std::chrono::milliseconds limit) {
  pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) _exit(body());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A waiter killed inside its wait must leave nothing behind that blocks the others: a Set from
// another process afterwards completes, and the event still works for every holder.
TEST(NamedEventTest, AWaiterKilledWhileWaitingBlocksNobody) {
  const std::string name = UniqueName("killed");
  NamedEvent parent(name, false);
  ASSERT_TRUE(parent.IsValid());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(parent.Reset());
    pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
      NamedEvent child(name, false);
      child.Wait(NamedEvent::kInfinite);
      _exit(0);
    }
    const bool sleeping = SleepsInFutex(waiter);
    kill(waiter, SIGKILL);
    int status = 0;
    waitpid(waiter, &status, 0);
    ASSERT_TRUE(sleeping) << "the child never waited";

    const int setter = RunInChild(
        [&] {
          NamedEvent other(name, false);
          if (!other.IsValid()) return 10;
          return other.Set() ? 0 : 11;
        },
        std::chrono::seconds(5));
    ASSERT_EQ(setter, 0) << "Set from another process did not complete";
    EXPECT_EQ(parent.Wait(0), WaitResult::Signaled);
    EXPECT_TRUE(parent.Reset());
    EXPECT_TRUE(parent.Set());
  }
}

// A Set that a Reset follows at once still releases a thread that was waiting at the time.
TEST(NamedEventTest, ASetFollowedAtOnceByAResetStillReleasesTheWaiters) {
  const std::string name = UniqueName("pulse");
  NamedEvent event(name, false);
  std::atomic<bool> waiting{false};
  WaitResult result = WaitResult::Failed;
  std::thread waiter([&] {
    NamedEvent own(name, false);
    waiting = true;
    result = own.Wait(10000);
  });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  event.Set();
  event.Reset();
  waiter.join();
  EXPECT_EQ(result, WaitResult::Signaled);
  EXPECT_EQ(event.Wait(0), WaitResult::Timeout);
}

// An object of the name made by another user is refused, and the error names it.
TEST(NamedEventTest, AnObjectOwnedByAnotherUserIsRefused) {
  const std::string name = UniqueName("foreign");
  const std::string shm = NamedEvent::ShmName(name);
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  const uid_t other = geteuid() == 65534 ? 65533 : 65534;  // "nobody", or another
  if (fchown(fd, other, other) != 0) {
    close(fd);
    shm_unlink(shm.c_str());
    GTEST_SKIP() << "cannot give an object to another user here (not root)";
  }
  close(fd);
  {
    NamedEvent event(name, true);
    EXPECT_FALSE(event.IsValid());
    EXPECT_NE(event.Error().find(shm), std::string::npos) << event.Error();
    EXPECT_NE(event.Error().find("owned by another user"), std::string::npos) << event.Error();
    EXPECT_EQ(event.Wait(0), WaitResult::Failed);
  }
  EXPECT_TRUE(ShmExists(name)) << "the other user's object is left alone";
  shm_unlink(shm.c_str());
}

TEST(NamedEventTest, UnusableNamesGiveAnInvalidEventThatReadsClosed) {
  const std::string tooLong(300, 'x');
  NamedEvent event(tooLong, true);
  EXPECT_FALSE(event.IsValid());
  EXPECT_EQ(event.Wait(0), WaitResult::Failed);
  EXPECT_EQ(event.Wait(NamedEvent::kInfinite), WaitResult::Failed) << "must not block";
  EXPECT_FALSE(event.Set());
  EXPECT_FALSE(event.Reset());
  EXPECT_FALSE(event.Error().empty());
}

}  // namespace
