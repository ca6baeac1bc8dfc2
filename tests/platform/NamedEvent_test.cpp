// Label: threaded
#include "platform/NamedEvent.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The name removed under its holders (a logout, a clearing of /dev/shm) while the event is reset:
// the next test makes the object again, still reset, and a process that opens the name then
// shares that state. Set or Reset after the removal do the same, in their own state.
TEST(NamedEventTest, ARemovedObjectIsMadeAgainInItsStateAtTheNextUse) {
  struct Case {
    const char* what;
    std::function<void(NamedEvent&)> next;  // the first use after the removal
    bool expectSet;
  } cases[] = {
      {"a test", [](NamedEvent& e) { EXPECT_EQ(e.Wait(0), WaitResult::Timeout); }, false},
      {"a wait", [](NamedEvent& e) { EXPECT_EQ(e.Wait(50), WaitResult::Timeout); }, false},
      {"a Set", [](NamedEvent& e) { EXPECT_TRUE(e.Set()); }, true},
      {"a Reset", [](NamedEvent& e) { EXPECT_TRUE(e.Reset()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("removed");
    NamedEvent event(name, true);
    ASSERT_TRUE(event.Reset());
    ASSERT_EQ(shm_unlink(NamedEvent::ShmName(name).c_str()), 0);
    c.next(event);
    EXPECT_TRUE(ShmExists(name)) << "made again";
    EXPECT_TRUE(event.IsShared());
    NamedEvent other(name, true);
    EXPECT_EQ(other.Wait(0), c.expectSet ? WaitResult::Signaled : WaitResult::Timeout);
    other.Set();
    EXPECT_EQ(event.Wait(0), WaitResult::Signaled) << "one object for both";
  }
}

// Close lets the name go: removed by the last holder only; a closed event neither reads nor
// changes the object, nor makes it again.
TEST(NamedEventTest, CloseRemovesTheNameOnlyWhenNoOtherHolderIsLeft) {
  const std::string name = UniqueName("close");
  NamedEvent first(name, true);
  NamedEvent second(name, true);
  first.Reset();
  second.Close();
  EXPECT_TRUE(ShmExists(name)) << "first still holds it";
  EXPECT_FALSE(second.IsValid());
  EXPECT_FALSE(second.Set());
  EXPECT_EQ(second.Wait(0), WaitResult::Failed);
  EXPECT_EQ(first.Wait(0), WaitResult::Timeout) << "a closed event changed nothing";
  first.Close();
  EXPECT_FALSE(ShmExists(name));
  EXPECT_FALSE(first.Reset());
  EXPECT_EQ(first.Wait(10), WaitResult::Failed);
  EXPECT_FALSE(ShmExists(name)) << "not made again after Close";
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
    if (!child.IsValid())
      code = 10;
    else if (child.Wait(0) != WaitResult::Timeout)
      code = 11;
    else if (write(toParent[1], "c", 1) != 1)
      code = 12;
    else if (child.Wait(10000) != WaitResult::Signaled)
      code = 13;
    else if (!child.Reset())
      code = 14;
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
    int waiting[2];
    ASSERT_EQ(pipe(waiting), 0);
    pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
      NamedEvent child(name, false);
      if (write(waiting[1], "w", 1) != 1) _exit(1);
      child.Wait(NamedEvent::kInfinite);
      _exit(0);
    }
    char c = 0;
    const bool sleeping = read(waiting[0], &c, 1) == 1;
    close(waiting[0]);
    close(waiting[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // inside its wait by now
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

// Collects what an event reports.
struct Findings {
  std::mutex lock;
  std::vector<std::pair<NamedEvent::Finding, std::string>> seen;
  NamedEvent::Reporter Reporter() {
    return [this](NamedEvent::Finding finding, const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      seen.emplace_back(finding, text);
    };
  }
  // The number of reports of `finding` whose text holds `part`.
  int Count(NamedEvent::Finding finding, const std::string& part) {
    std::lock_guard<std::mutex> guard(lock);
    int n = 0;
    for (const auto& entry : seen)
      n += entry.first == finding && entry.second.find(part) != std::string::npos;
    return n;
  }
  std::string Text() {
    std::lock_guard<std::mutex> guard(lock);
    std::string text;
    for (const auto& entry : seen)
      text += std::to_string(static_cast<int>(entry.first)) + " " + entry.second + "\n";
    return text;
  }
};

const std::string kShmFolder = "/dev/shm";

// The inode the name stands for now; 0 when there is none.
ino_t InodeOf(const std::string& name) {
  struct stat st;
  return ::lstat((kShmFolder + NamedEvent::ShmName(name)).c_str(), &st) == 0 ? st.st_ino : 0;
}

// Makes an object of the name of `size` bytes, with `magic` at `magicAt` when size allows; its
// descriptor (the caller closes it).
int MakeObject(const std::string& name, size_t size, uint32_t magic, size_t magicAt) {
  const int fd = shm_open(NamedEvent::ShmName(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  if (magicAt + sizeof(magic) <= size) {
    EXPECT_EQ(pwrite(fd, &magic, sizeof(magic), static_cast<off_t>(magicAt)), 4);
  }
  return fd;
}

// The layout of an earlier version: a mutex, a condition variable, the flag and its marker.
struct OldLayout {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int signaled;
  uint32_t magic;
};

// The object in use is moved off the name while its link count stays 1 (renamed away, or linked
// under another name and then removed from this one): the name no longer leads to it, so the next
// test rejoins the name, as for a removal: it makes the object again in its own state (reset), or
// takes the state of the object that another process put at the name.
TEST(NamedEventTest, AnObjectMovedOffTheNameIsLeftForTheNameAtTheNextTest) {
  struct Case {
    const char* what;
    bool linkFirst;       // linked under the other name, then removed from this one (else renamed)
    bool anotherPutsOne;  // another process then puts a set event of its own at the name
  } cases[] = {
      {"renamed away", false, false},
      {"linked elsewhere, then removed from the name", true, false},
      {"linked elsewhere, then another object put at the name", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("moved");
    const std::string path = kShmFolder + NamedEvent::ShmName(name);
    const std::string away = UniqueName("away");
    const std::string awayPath = kShmFolder + NamedEvent::ShmName(away);
    Findings findings;
    NamedEvent event(name, true, "", findings.Reporter());
    ASSERT_TRUE(event.IsShared());
    ASSERT_TRUE(event.Reset());
    if (c.linkFirst) {
      ASSERT_EQ(link(path.c_str(), awayPath.c_str()), 0);
    } else {
      ASSERT_EQ(rename(path.c_str(), awayPath.c_str()), 0);
    }
    int theirs = -1;
    if (c.anotherPutsOne) {
      // A set event, set up and held by its maker, renamed over the name.
      const std::string staging = UniqueName("staging");
      theirs = MakeObject(staging, 8, 0x4F584557, 4);
      const uint32_t set = 1;
      ASSERT_EQ(pwrite(theirs, &set, sizeof(set), 0), 4);
      ASSERT_EQ(flock(theirs, LOCK_SH), 0);
      ASSERT_EQ(rename((kShmFolder + NamedEvent::ShmName(staging)).c_str(), path.c_str()), 0);
    } else if (c.linkFirst) {
      ASSERT_EQ(shm_unlink(NamedEvent::ShmName(name).c_str()), 0);
    }
    EXPECT_EQ(event.Wait(0), c.anotherPutsOne ? WaitResult::Signaled : WaitResult::Timeout);
    EXPECT_TRUE(event.IsShared());
    EXPECT_NE(InodeOf(name), 0u);
    EXPECT_NE(InodeOf(name), InodeOf(away)) << "the name leads to the object in use again";
    EXPECT_EQ(findings.Count(NamedEvent::Finding::Rejoined, ""), 1) << findings.Text();
    {
      NamedEvent other(name, true);
      EXPECT_EQ(other.Wait(0), c.anotherPutsOne ? WaitResult::Signaled : WaitResult::Timeout);
      EXPECT_TRUE(other.Reset());
      EXPECT_EQ(event.Wait(0), WaitResult::Timeout) << "one state for both";
      EXPECT_TRUE(other.Set());
      EXPECT_EQ(event.Wait(0), WaitResult::Signaled) << "one state for both";
    }
    shm_unlink(NamedEvent::ShmName(away).c_str());
    if (theirs >= 0) close(theirs);
  }
}

// An object of the name that this process may remove but not use is removed and made afresh, and
// the report says what was found. A process still holding the old object keeps it to itself.
TEST(NamedEventTest, AnObjectThatCannotBeUsedIsReplacedAndTheReportSaysWhatItWas) {
  const std::string target = "/tmp/named_event_link_target_" + std::to_string(getpid());
  const uid_t other = geteuid() == 65534 ? 65533 : 65534;  // "nobody", or another
  struct Case {
    const char* what;
    std::function<int(const std::string& name)> make;  // a descriptor to hold, or -1
    std::string found;
  } cases[] = {
      {"owned by another user",
       [&](const std::string& name) {
         const int fd = MakeObject(name, 8, 0, 0);
         return fchown(fd, other, other) == 0 ? fd : (close(fd), -2);
       },
       "is owned by uid " + std::to_string(other)},
      {"older layout, still held",
       [](const std::string& name) {
         const int fd = MakeObject(name, sizeof(OldLayout), 0x4F584556, offsetof(OldLayout, magic));
         EXPECT_EQ(flock(fd, LOCK_SH), 0);  // as its holder of an earlier version does
         return fd;
       },
       "is an event of the older layout (a mutex and a condition variable)"},
      {"older layout, left behind",
       [](const std::string& name) {
         close(MakeObject(name, sizeof(OldLayout), 0x4F584556, offsetof(OldLayout, magic)));
         return -1;
       },
       "is an event of the older layout"},
      {"another size, held",
       [](const std::string& name) {
         const int fd = MakeObject(name, 20, 0, 0);
         EXPECT_EQ(flock(fd, LOCK_SH), 0);
         return fd;
       },
       "is not an event of this layout (20 bytes)"},
      {"no marker, held",
       [](const std::string& name) {
         const int fd = MakeObject(name, 8, 0x12345678, 4);
         EXPECT_EQ(flock(fd, LOCK_SH), 0);
         return fd;
       },
       "is not an event of this layout (no marker)"},
      {"a link",
       [&](const std::string& name) {
         std::ofstream(target) << "keep";
         EXPECT_EQ(symlink(target.c_str(), (kShmFolder + NamedEvent::ShmName(name)).c_str()), 0);
         return -1;
       },
       "cannot be opened as an event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("replace");
    const int held = c.make(name);
    if (held == -2) {
      shm_unlink(NamedEvent::ShmName(name).c_str());
      std::cout << "skipped \"" << c.what << "\": cannot give an object to another user here\n";
      continue;
    }
    const ino_t old = InodeOf(name);
    Findings findings;
    {
      NamedEvent event(name, true, "", findings.Reporter());
      EXPECT_TRUE(event.IsValid() && event.IsShared()) << findings.Text();
      EXPECT_EQ(
          findings.Count(NamedEvent::Finding::Replaced, NamedEvent::ShmName(name) + " " + c.found),
          1)
          << findings.Text();
      EXPECT_NE(InodeOf(name), old);
      EXPECT_EQ(event.Wait(0), WaitResult::Signaled) << "made afresh in its initial state";
      NamedEvent other(name, true);
      EXPECT_TRUE(other.IsShared());
      event.Reset();
      EXPECT_EQ(other.Wait(0), WaitResult::Timeout);
    }
    EXPECT_EQ(InodeOf(name), 0u);
    if (held >= 0) close(held);
  }
  std::ifstream kept(target);
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "keep") << "the link's target was left alone";
  unlink(target.c_str());
}

// Something at the name that cannot be removed: the event runs on a private state meanwhile,
// and moves to the named object as soon as the name is free. Whoever opens the free name first
// sets the object up, so each case orders that: a thread that waits while the name is freed looks
// at it within a poll and moves the event, carrying its state (reset) over and waiting on; a
// holder that makes the object before the event's next use gives the event its state (set).
TEST(NamedEventTest, AnObjectThatCannotBeRemovedGivesAPrivateEventUntilTheNameIsFree) {
  struct Case {
    const char* what;
    bool waiting;  // a thread waits on the event while the name is freed
  } cases[] = {
      {"a thread waits: the event makes the object in its state", true},
      {"nothing uses the event: another holder makes the object", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("private");
    const std::string path = kShmFolder + NamedEvent::ShmName(name);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    Findings findings;
    NamedEvent event(name, true, "", findings.Reporter());
    EXPECT_TRUE(event.IsValid());
    EXPECT_FALSE(event.IsShared());
    EXPECT_EQ(findings.Count(NamedEvent::Finding::Private, "cannot be removed"), 1)
        << findings.Text();
    EXPECT_NE(event.Error().find(NamedEvent::ShmName(name)), std::string::npos);
    EXPECT_EQ(event.Wait(0), WaitResult::Signaled);
    ASSERT_TRUE(event.Reset());
    EXPECT_EQ(event.Wait(0), WaitResult::Timeout);
    EXPECT_EQ(findings.Count(NamedEvent::Finding::Private, ""), 1) << "reported once";

    WaitResult result = WaitResult::Failed;
    std::atomic<bool> waiting{false};
    std::thread waiter;
    if (c.waiting) {
      waiter = std::thread([&] {
        waiting = true;
        result = event.Wait(10000);
      });
      while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // inside its wait by now
    }
    ASSERT_EQ(rmdir(path.c_str()), 0);
    if (c.waiting) {
      // The waiting thread's next look moves the event; IsShared does not look at the name.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!event.IsShared() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(event.IsShared()) << "the waiting thread moves the event";
    }

    NamedEvent other(name, true);  // joins the event's object, or makes the object
    EXPECT_TRUE(other.IsShared());
    EXPECT_EQ(other.Wait(0), c.waiting ? WaitResult::Timeout : WaitResult::Signaled)
        << "the state of the holder that made the object";
    EXPECT_EQ(event.Wait(0), c.waiting ? WaitResult::Timeout : WaitResult::Signaled)
        << "the next test moves to the named object";
    EXPECT_EQ(event.Takeovers(), c.waiting ? 0u : 1u);
    EXPECT_EQ(other.Takeovers(), c.waiting ? 1u : 0u);
    EXPECT_TRUE(event.IsShared());
    EXPECT_TRUE(event.Error().empty());
    EXPECT_EQ(findings.Count(NamedEvent::Finding::Shared, NamedEvent::ShmName(name)), 1);
    other.Reset();
    other.Set();
    if (c.waiting) {
      waiter.join();
      EXPECT_EQ(result, WaitResult::Signaled) << "the waiter moved with it";
    }
    event.Reset();
    EXPECT_EQ(other.Wait(0), WaitResult::Timeout);
  }
}

// An event that cannot be opened at all reads as reset, and is tried again at every test.
TEST(NamedEventTest, AnEventThatCannotBeOpenedIsTriedAgainAtEveryTest) {
  const std::string name = UniqueName("retry");
  const int code = RunInChild(
      [&] {
        // No descriptor left for the object.
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 20;
        limit.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 21;
        std::vector<int> spent;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) spent.push_back(fd);
        Findings findings;
        NamedEvent event(name, false, "", findings.Reporter());
        if (event.IsValid() || event.IsShared()) return 10;
        if (event.Wait(0) != WaitResult::Failed) return 11;
        if (event.Wait(NamedEvent::kInfinite) != WaitResult::Failed) return 12;
        if (findings.Count(NamedEvent::Finding::Unusable, "Too many open files") != 1) return 13;
        for (int fd : spent) close(fd);
        if (event.Wait(0) != WaitResult::Timeout) return 14;  // opened now, in its initial state
        if (!event.IsShared() || !event.Error().empty()) return 15;
        if (findings.Count(NamedEvent::Finding::Shared, "") != 1) return 16;
        return event.Set() && event.Wait(0) == WaitResult::Signaled ? 0 : 17;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(code, 0);
}

// The object in use is removed and the rejoin meets a second failure. With no descriptor left,
// the descriptor of the lost object serves for the new one: the event rejoins at once, in its
// state. With a folder at the name that cannot be removed (it holds a file), the event keeps its
// state on its own meanwhile (a reset event stays reset) and rejoins the name, in that state, as
// soon as the name is free.
TEST(NamedEventTest, ARejoinThatMeetsASecondFailureKeepsTheState) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& path, std::vector<int>* spent)> block;
    bool shared;           // rejoined despite it
    const char* reported;  // the finding's text holds this
  } cases[] = {
      {"no descriptor left",
       [](const std::string&, std::vector<int>* spent) {
         rlimit limit{};
         if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
         limit.rlim_cur = 64;
         if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
         for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) spent->push_back(fd);
         return errno == EMFILE;
       },
       true, "this process's state (reset)"},
      {"a folder at the name, not empty",
       [](const std::string& path, std::vector<int>*) {
         return mkdir(path.c_str(), 0700) == 0 &&
                mknod((path + "/f").c_str(), S_IFREG | 0600, 0) == 0;
       },
       false, "cannot be removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("rejoinfails");
    const std::string path = kShmFolder + NamedEvent::ShmName(name);
    const int code = RunInChild(
        [&] {
          Findings findings;
          NamedEvent event(name, true, "", findings.Reporter());
          if (!event.IsShared() || !event.Reset()) return 10;
          if (shm_unlink(NamedEvent::ShmName(name).c_str()) != 0) return 20;
          std::vector<int> spent;
          if (!c.block(path, &spent)) return 21;
          if (event.Wait(0) != WaitResult::Timeout) return 11;  // still reset
          if (!event.IsValid() || event.IsShared() != c.shared) return 12;
          const auto finding =
              c.shared ? NamedEvent::Finding::Rejoined : NamedEvent::Finding::Private;
          if (findings.Count(finding, c.reported) != 1) return 13;
          for (int fd : spent) close(fd);
          unlink((path + "/f").c_str());
          rmdir(path.c_str());
          if (event.Wait(0) != WaitResult::Timeout || !event.IsShared()) return 14;
          NamedEvent other(name, true);
          if (other.Wait(0) != WaitResult::Timeout) return 15;  // made again, reset
          return other.Set() && event.Wait(0) == WaitResult::Signaled ? 0 : 16;
        },
        std::chrono::seconds(10));
    EXPECT_EQ(code, 0);
    unlink((path + "/f").c_str());
    rmdir(path.c_str());
  }
}

// Runs `body` in a child process as user and group 65534; -3 when the child cannot become them.
int RunAsAnotherUser(const std::function<int()>& body) {
  return RunInChild(
      [&] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 3;
        return body();
      },
      std::chrono::seconds(10));
}

// Running as root, the event gives the object it sets up to the owner of the partner folder, who
// can then open and set it; the partner's object is accepted.
TEST(NamedEventTest, AsRootTheObjectGoesToThePartnerFoldersOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  char folder[] = "/tmp/named_event_partner_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  ASSERT_EQ(chown(folder, 65534, 65534), 0);
  const std::string name = UniqueName("partner");
  {
    NamedEvent event(name, false, folder);
    ASSERT_TRUE(event.IsShared()) << event.Error();
    struct stat st;
    ASSERT_EQ(::stat((kShmFolder + NamedEvent::ShmName(name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    NamedEvent again(name, true, folder);
    EXPECT_TRUE(again.IsShared()) << "the partner's object is accepted";

    const int code = RunAsAnotherUser([&] {
      NamedEvent mine(name, true);
      if (!mine.IsShared()) return 10;
      if (mine.Wait(0) != WaitResult::Timeout) return 11;
      return mine.Set() ? 0 : 12;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(event.Wait(0), WaitResult::Signaled) << "set by the folder's owner";
  }
  rmdir(folder);
}

// A temporary folder owned by user 65534, the partner events are shared with; removed at the end.
class PartnerFolder {
 public:
  PartnerFolder() { ok_ = mkdtemp(path_) != nullptr && chown(path_, 65534, 65534) == 0; }
  ~PartnerFolder() { rmdir(path_); }
  bool ok() const { return ok_; }
  const char* path() const { return path_; }

 private:
  char path_[40] = "/tmp/named_event_partner_XXXXXX";
  bool ok_ = false;
};

// A process of user 65534: runs `setUp` (non-zero: exits with that code), reports that it is
// ready, waits for Release, then exits with what `finish` returns.
class PartnerProcess {
 public:
  PartnerProcess(const std::function<int()>& setUp, const std::function<int()>& finish) {
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test process that made it
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int code = setUp();
    if (code != 0) _exit(code);
    char c = 'r';
    if (write(ready_[1], &c, 1) != 1 || read(release_[0], &c, 1) != 1) _exit(4);
    _exit(finish());
  }
  ~PartnerProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  // Blocks until the process is set up; false when it failed.
  bool Ready() {
    char c = 0;
    return pid_ > 0 && read(ready_[0], &c, 1) == 1;
  }
  // Lets the process finish (callable from a forked child of this process too).
  bool Release() { return write(release_[1], "g", 1) == 1; }
  // Its exit code once finished (-1: killed or not started).
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The partner folder's owner (the desktop product) made the object first and holds it closed: a
// root process opens that very object in its state, it does not replace it. (Where the kernel sets
// fs.protected_regular, even root may not open another user's file in /dev/shm with O_CREAT.)
TEST(NamedEventTest, AsRootThePartnersObjectMadeFirstIsOpenedNotReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  PartnerFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string name = UniqueName("partnerfirst");
  std::unique_ptr<NamedEvent> mine;
  PartnerProcess partner(
      [&] {
        mine = std::make_unique<NamedEvent>(name, true);
        return mine->IsShared() && mine->Reset() ? 0 : 10;
      },
      [&] { return mine->Wait(0) == WaitResult::Signaled ? 0 : 12; });  // set by the root process
  ASSERT_TRUE(partner.Ready());
  const ino_t made = InodeOf(name);
  Findings findings;
  NamedEvent event(name, true, folder.path(), findings.Reporter());
  EXPECT_TRUE(event.IsShared()) << event.Error();
  EXPECT_EQ(InodeOf(name), made) << findings.Text();
  EXPECT_EQ(event.Wait(0), WaitResult::Timeout) << "opened in the partner's state";
  event.Set();
  ASSERT_TRUE(partner.Release());
  EXPECT_EQ(partner.Wait(), 0);
}

// The partner folder's owner holds the exclusive lock of its object for good (a process of that
// user stopped while it sets the object up, or one that means harm): a root process does not wait
// for it without end (the thread opening gates serves every other dataset too); it stands in with
// a private state and moves to the object once the lock is let go.
TEST(NamedEventTest, AsRootAPartnerThatHoldsTheSetUpLockStallsNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  PartnerFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string name = UniqueName("partnerlock");
  const std::string shm = NamedEvent::ShmName(name);
  PartnerProcess partner(
      [&] {
        const int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        return fd >= 0 && flock(fd, LOCK_EX) == 0 ? 0 : 10;
      },
      [] { return 0; });  // the lock goes with the process; the unsized object stays
  ASSERT_TRUE(partner.Ready());
  const int code = RunInChild(
      [&] {
        Findings findings;
        NamedEvent event(name, true, folder.path(), findings.Reporter());
        if (!event.IsValid() || event.IsShared()) return 20;
        if (findings.Count(NamedEvent::Finding::Private, shm) != 1) return 21;
        if (event.Wait(0) != WaitResult::Signaled) return 22;
        event.Reset();
        // Let the partner go, and wait until its lock is gone with it.
        const int fd = shm_open(shm.c_str(), O_RDONLY, 0);
        if (fd < 0 || !partner.Release() || flock(fd, LOCK_SH) != 0) return 23;
        close(fd);
        if (event.Wait(0) != WaitResult::Timeout) return 24;  // shared now, its state carried
        return event.IsShared() ? 0 : 25;
      },
      std::chrono::seconds(5));
  EXPECT_EQ(code, 0) << "-1: the root process waited for the lock";
  EXPECT_EQ(partner.Wait(), 0);
  shm_unlink(shm.c_str());
}

// The partner folder's owner shrinks the object while the gate is reset: the event reads a short
// object, not a signal; it says so, sets the object up again in its own state (still reset), no
// wait returns Signaled by itself, and the partner can still set it.
TEST(NamedEventTest, AsRootAnObjectShrunkWhileResetStaysReset) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  PartnerFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string name = UniqueName("shrunk");
  const std::string shm = NamedEvent::ShmName(name);
  const int code = RunInChild(
      [&] {
        Findings findings;
        NamedEvent event(name, true, folder.path(), findings.Reporter());
        if (!event.IsShared() || !event.Reset()) return 10;
        WaitResult waited = WaitResult::Failed;
        std::thread waiter([&] { waited = event.Wait(300); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PartnerProcess shrinker(
            [&] {
              const int fd = shm_open(shm.c_str(), O_RDWR, 0);
              return fd >= 0 && ftruncate(fd, 0) == 0 ? 0 : 11;
            },
            [] { return 0; });
        if (!shrinker.Ready()) return 12;
        waiter.join();
        if (waited != WaitResult::Timeout) return 13;  // nobody set it
        if (event.Wait(0) != WaitResult::Timeout) return 14;
        if (findings.Count(NamedEvent::Finding::Rejoined, shm + " was shrunk") != 1) return 15;
        if (findings.Count(NamedEvent::Finding::Rejoined, "this process's state (reset)") != 1) {
          return 16;
        }
        if (!event.IsShared() || event.Wait(100) != WaitResult::Timeout) return 17;
        PartnerProcess setter([&] { return NamedEvent(name, false).Set() ? 0 : 18; },
                              [] { return 0; });
        if (!setter.Ready()) return 19;
        return event.Wait(0) == WaitResult::Signaled ? 0 : 20;
      },
      std::chrono::seconds(5));
  EXPECT_EQ(code, 0) << "-1: the process died";
  shm_unlink(shm.c_str());
}

// The object in use is lost while the event is reset (the login manager removes the partner's
// objects at logout; an administrator clears /dev/shm; the partner replaces it): the next test
// rejoins the name. It takes the state of an object that the partner made meanwhile, and makes
// the object again in its own state when nobody did; either way one state for both from then on.
TEST(NamedEventTest, AsRootALostObjectIsRejoinedWithinOneTest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  PartnerFolder folder;
  ASSERT_TRUE(folder.ok());
  struct Case {
    const char* what;
    bool partnerMakesOne;  // the partner opens the name once it is gone, and sets its event
    bool expectSet;
    const char* reported;
  } cases[] = {
      {"removed, the partner makes it again and sets it", true, true, "taken (set)"},
      {"removed, nobody makes a new one", false, false, "this process's state (reset)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("lost");
    const std::string shm = NamedEvent::ShmName(name);
    Findings findings;
    NamedEvent event(name, true, folder.path(), findings.Reporter());
    ASSERT_TRUE(event.IsShared());
    ASSERT_TRUE(event.Reset());
    ASSERT_EQ(shm_unlink(shm.c_str()), 0);  // as the login manager does
    std::unique_ptr<NamedEvent> partnersEvent;
    std::unique_ptr<PartnerProcess> partner;
    if (c.partnerMakesOne) {
      partner = std::make_unique<PartnerProcess>(
          [&] {
            partnersEvent = std::make_unique<NamedEvent>(name, false);
            return partnersEvent->IsShared() && partnersEvent->Set() ? 0 : 10;
          },
          [&] { return partnersEvent->Wait(0) == WaitResult::Timeout ? 0 : 11; });
      ASSERT_TRUE(partner->Ready());
    }
    EXPECT_EQ(event.Wait(0), c.expectSet ? WaitResult::Signaled : WaitResult::Timeout);
    EXPECT_TRUE(event.IsShared());
    EXPECT_EQ(findings.Count(NamedEvent::Finding::Rejoined, c.reported), 1) << findings.Text();
    EXPECT_EQ(findings.Count(NamedEvent::Finding::Rejoined, shm + " was removed"), 1);
    struct stat st;
    ASSERT_EQ(::stat((kShmFolder + shm).c_str(), &st), 0) << "the name is there again";
    EXPECT_EQ(st.st_uid, 65534u) << "the partner can open it";
    if (partner) {
      event.Reset();  // one state: the partner sees it
      ASSERT_TRUE(partner->Release());
      EXPECT_EQ(partner->Wait(), 0);
    } else {
      const int seen = RunAsAnotherUser([&] {
        NamedEvent mine(name, true);
        return mine.IsShared() && mine.Wait(0) == WaitResult::Timeout ? 0 : 10;
      });
      EXPECT_EQ(seen, 0) << "the partner sees the object made again, reset";
    }
  }
}

// The object that a root process makes at the name belongs to the partner folder's owner from the
// start: the partner, opening the name at any moment while the root process makes the object again
// and again (after each removal), is never refused it.
TEST(NamedEventTest, AsRootAnObjectMadeAgainIsNeverRefusedToThePartner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  PartnerFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string name = UniqueName("remade");
  const std::string shm = NamedEvent::ShmName(name);
  const auto span = std::chrono::milliseconds(1000);
  NamedEvent event(name, true, folder.path());
  ASSERT_TRUE(event.IsShared());
  ASSERT_TRUE(event.Reset());
  PartnerProcess partner([] { return 0; },
                         [&] {
                           int refused = 0;
                           const auto until = std::chrono::steady_clock::now() + span;
                           while (std::chrono::steady_clock::now() < until) {
                             const int fd = shm_open(shm.c_str(), O_RDWR | O_NOFOLLOW, 0);
                             if (fd >= 0) close(fd);
                             refused += fd < 0 && errno == EACCES;
                           }
                           return std::min(refused, 100);
                         });
  ASSERT_TRUE(partner.Ready());
  ASSERT_TRUE(partner.Release());
  const auto until = std::chrono::steady_clock::now() + span;
  int remade = 0;
  while (std::chrono::steady_clock::now() < until) {
    shm_unlink(shm.c_str());  // as the login manager does
    ASSERT_EQ(event.Wait(0), WaitResult::Timeout) << "still reset";
    ++remade;
  }
  EXPECT_EQ(partner.Wait(), 0) << "times the partner was refused its own event (" << remade
                               << " objects made)";
  shm_unlink(shm.c_str());
}

// The partner replaces the object in use by one of its own (renamed over the name): the next
// test takes the state of the partner's object.
TEST(NamedEventTest, AsRootAnObjectReplacedByThePartnerIsJoined) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  PartnerFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string name = UniqueName("swapped");
  const std::string shm = NamedEvent::ShmName(name);
  const std::string staging = UniqueName("staging");
  Findings findings;
  NamedEvent event(name, true, folder.path(), findings.Reporter());
  ASSERT_TRUE(event.IsShared());
  ASSERT_TRUE(event.Reset());
  std::unique_ptr<NamedEvent> mine;
  PartnerProcess partner(
      [&] {
        // A set event of the partner's, put in place of the one in use.
        mine = std::make_unique<NamedEvent>(staging, true);
        if (!mine->IsShared()) return 10;
        return rename((kShmFolder + NamedEvent::ShmName(staging)).c_str(),
                      (kShmFolder + shm).c_str()) == 0
                   ? 0
                   : 11;
      },
      [&] { return 0; });
  ASSERT_TRUE(partner.Ready());
  const ino_t theirs = InodeOf(name);
  EXPECT_EQ(event.Wait(0), WaitResult::Signaled) << "the partner's state";
  EXPECT_EQ(InodeOf(name), theirs) << "joined, not replaced";
  EXPECT_EQ(findings.Count(NamedEvent::Finding::Rejoined, "taken (set)"), 1) << findings.Text();
  ASSERT_TRUE(partner.Release());
  EXPECT_EQ(partner.Wait(), 0);
  shm_unlink(shm.c_str());
}

// The partner folder cannot be read when the event is set up (a share that hiccups): the
// partner's own object is kept, not replaced as another user's; the event joins it as soon as
// the folder can be read again. With no object there, the event makes one and gives it to the
// folder's owner once the folder can be read.
TEST(NamedEventTest, AsRootAFolderUnreadableAtSetUpKeepsThePartnersObject) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  PartnerFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string away = std::string(folder.path()) + ".away";
  {
    SCOPED_TRACE("the partner's object, reset");
    const std::string name = UniqueName("unreadable");
    std::unique_ptr<NamedEvent> mine;
    PartnerProcess partner(
        [&] {
          mine = std::make_unique<NamedEvent>(name, true);
          return mine->IsShared() && mine->Reset() ? 0 : 10;
        },
        [&] { return mine->Wait(0) == WaitResult::Signaled ? 0 : 11; });
    ASSERT_TRUE(partner.Ready());
    const ino_t made = InodeOf(name);
    ASSERT_EQ(rename(folder.path(), away.c_str()), 0);
    Findings findings;
    NamedEvent event(name, true, folder.path(), findings.Reporter());
    EXPECT_EQ(InodeOf(name), made) << "kept: " << findings.Text();
    EXPECT_EQ(findings.Count(NamedEvent::Finding::Replaced, ""), 0);
    EXPECT_FALSE(event.IsShared());
    EXPECT_EQ(findings.Count(NamedEvent::Finding::Private, "cannot be told"), 1) << findings.Text();
    ASSERT_EQ(rename(away.c_str(), folder.path()), 0);
    EXPECT_EQ(event.Wait(0), WaitResult::Timeout) << "the partner's state";
    EXPECT_TRUE(event.IsShared());
    EXPECT_EQ(InodeOf(name), made);
    event.Set();
    ASSERT_TRUE(partner.Release());
    EXPECT_EQ(partner.Wait(), 0);
  }
  {
    SCOPED_TRACE("no object yet");
    const std::string name = UniqueName("unreadable");
    ASSERT_EQ(rename(folder.path(), away.c_str()), 0);
    NamedEvent event(name, true, folder.path());
    EXPECT_TRUE(event.IsShared());
    event.Reset();
    ASSERT_EQ(rename(away.c_str(), folder.path()), 0);
    EXPECT_EQ(event.Wait(0), WaitResult::Timeout);
    struct stat st;
    ASSERT_EQ(::stat((kShmFolder + NamedEvent::ShmName(name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "given to the folder's owner once known";
    const int code = RunAsAnotherUser([&] {
      NamedEvent mine(name, false);
      return mine.IsShared() && mine.Wait(0) == WaitResult::Timeout && mine.Set() ? 0 : 10;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(event.Wait(0), WaitResult::Signaled);

    // A logout while the folder cannot be read: the owner last read still counts, so the object
    // that the partner makes meanwhile is joined, not replaced.
    ASSERT_EQ(rename(folder.path(), away.c_str()), 0);
    ASSERT_EQ(shm_unlink(NamedEvent::ShmName(name).c_str()), 0);
    std::unique_ptr<NamedEvent> mine;
    PartnerProcess partner(
        [&] {
          mine = std::make_unique<NamedEvent>(name, false);  // made by the partner, reset
          return mine->IsShared() ? 0 : 10;
        },
        [] { return 0; });
    ASSERT_TRUE(partner.Ready());
    const ino_t theirs = InodeOf(name);
    EXPECT_EQ(event.Wait(0), WaitResult::Timeout) << "the partner's object and state";
    EXPECT_EQ(InodeOf(name), theirs);
    EXPECT_TRUE(event.IsShared());
    ASSERT_TRUE(partner.Release());
    EXPECT_EQ(partner.Wait(), 0);
    ASSERT_EQ(rename(away.c_str(), folder.path()), 0);
  }
}

// Another user who re-creates the object as fast as it is removed cannot keep the event closed:
// while the name keeps changing the event runs on a private state, and it moves to the named
// object once that user stops.
TEST(NamedEventTest, AnotherUserRecreatingTheObjectAtOnceCannotCloseTheEvent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string name = UniqueName("race");
  const std::string shm = NamedEvent::ShmName(name);
  std::vector<pid_t> racers;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      for (;;) {
        const int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) close(fd);
      }
    }
    racers.push_back(pid);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (InodeOf(name) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Findings findings;
  std::vector<std::unique_ptr<NamedEvent>> events;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    events.push_back(std::make_unique<NamedEvent>(name, true, "", findings.Reporter()));
    NamedEvent& event = *events.back();
    EXPECT_TRUE(event.IsValid()) << event.Error();
    EXPECT_EQ(event.Wait(0), WaitResult::Signaled) << "the event starts open";
    event.Reset();
    EXPECT_EQ(event.Wait(0), WaitResult::Timeout);
    event.Set();
  }
  for (pid_t pid : racers) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  NamedEvent& last = *events.back();
  last.Reset();
  EXPECT_EQ(last.Wait(0), WaitResult::Timeout) << "its state carried over";
  EXPECT_TRUE(last.IsShared()) << last.Error();
  struct stat st;
  ASSERT_EQ(::stat((kShmFolder + shm).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  events.clear();
  shm_unlink(shm.c_str());
}

// Another user who keeps swapping a file and a FIFO at the name cannot make the thread that opens
// the event wait for good (a FIFO opened for reading alone waits for a writer).
TEST(NamedEventTest, AnotherUsersFifoAtTheNameHoldsNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string name = UniqueName("fifo");
  const std::string shm = NamedEvent::ShmName(name);
  const std::string path = kShmFolder + shm;
  auto swapper = std::make_unique<PartnerProcess>(
      [] { return 0; },
      [&] {
        for (;;) {
          const int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
          if (fd >= 0) close(fd);
          for (volatile int spin = 0; spin < 2000; ++spin) {
          }
          unlink(path.c_str());
          mkfifo(path.c_str(), 0666);
          for (volatile int spin = 0; spin < 200; ++spin) {
          }
          unlink(path.c_str());
        }
        return 0;
      });
  ASSERT_TRUE(swapper->Ready());
  ASSERT_TRUE(swapper->Release());
  const int code = RunInChild(
      [&] {
        for (int round = 0; round < 2000; ++round) {
          NamedEvent event(name, true);
          if (!event.IsValid()) return 10;
        }
        return 0;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(code, 0) << "-1: held by the FIFO";
  swapper.reset();  // killed
  unlink(path.c_str());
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
