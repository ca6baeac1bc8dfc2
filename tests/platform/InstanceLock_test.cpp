#include "platform/InstanceLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/TempDir.h"

namespace {

using Platform::InstanceLock;
using Platform::InstanceLockError;
using TestSupport::TempDir;

// The message of the InstanceLockError that taking the lock throws ("" when none).
std::string RefusalOf(const std::string& guarded) {
  try {
    InstanceLock second(guarded);
  } catch (const InstanceLockError& e) {
    return e.what();
  }
  return "";
}

TEST(InstanceLockTest, ASecondHolderIsRefusedWithAMessageNamingTheStore) {
  TempDir dir;
  const std::string store = dir.Write("Ox70Svc.sqlite3", "");
  {
    InstanceLock first(store);
    EXPECT_EQ(store, first.guardedPath());
    const std::string message = RefusalOf(store);
    EXPECT_NE(std::string::npos, message.find("already running")) << message;
    EXPECT_NE(std::string::npos, message.find("\"" + store + "\"")) << message;
    EXPECT_EQ("", RefusalOf(dir.File("other.sqlite3"))) << "another store is not held";
  }
  EXPECT_EQ("", RefusalOf(store)) << "given back on destruction";
}

// The lock is the store file's own: no other name for the file, and no file beside it, lets a
// second process in.
TEST(InstanceLockTest, EveryPathToTheStoreMeetsTheSameLock) {
  TempDir dir;
  const std::string home = dir.File("home");
  ASSERT_EQ(0, ::mkdir(home.c_str(), 0700));
  const std::string store = dir.Write("home/Ox70Svc.sqlite3", "");
  InstanceLock first(store);

  const struct {
    const char* name;
    std::string path;
    std::string link;  // made a symbolic link to `target` first, when not empty
    std::string target;
  } cases[] = {
      {"symbolic link to the store", dir.File("other-home.sqlite3"), dir.File("other-home.sqlite3"),
       store},
      {"home reached through a symbolic link", dir.File("linked-home/Ox70Svc.sqlite3"),
       dir.File("linked-home"), home},
      {"hard link to the store", dir.File("hard.sqlite3"), "", ""},
      {"the store's own name", store, "", ""},
  };
  ASSERT_EQ(0, ::link(store.c_str(), dir.File("hard.sqlite3").c_str()));
  // A lock file beside the store, removed and made anew, changes nothing either.
  ::unlink((store + ".lock").c_str());
  dir.Write("home/Ox70Svc.sqlite3.lock", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.link.empty()) {
      ASSERT_EQ(0, ::symlink(c.target.c_str(), c.link.c_str()));
    }
    const std::string message = RefusalOf(c.path);
    EXPECT_NE(std::string::npos, message.find("already running")) << message;
  }
}

// A backup put back by renaming it over the store gives the store's name to a new file while the
// holder still runs on the old one: that name, by whatever path, must not let a second holder in.
TEST(InstanceLockTest, AStoreReplacedByANewFileIsStillHeld) {
  TempDir dir;
  const std::string home = dir.File("home");
  ASSERT_EQ(0, ::mkdir(home.c_str(), 0700));
  const std::string store = dir.Write("home/Ox70Svc.sqlite3", "");
  ASSERT_EQ(0, ::symlink(home.c_str(), dir.File("linked-home").c_str()));
  ASSERT_EQ(0, ::mkdir(dir.File("other-home").c_str(), 0700));
  ASSERT_EQ(0, ::symlink(store.c_str(), dir.File("other-home/Ox70Svc.sqlite3").c_str()));
  InstanceLock first(dir.File("other-home/Ox70Svc.sqlite3"));

  const std::string restored = dir.Write("home/Ox70Svc.sqlite3.restored", "");
  ASSERT_EQ(0, ::rename(restored.c_str(), store.c_str()));
  for (const std::string& path :
       {store, dir.File("linked-home/Ox70Svc.sqlite3"), dir.File("other-home/Ox70Svc.sqlite3")}) {
    SCOPED_TRACE(path);
    const std::string message = RefusalOf(path);
    EXPECT_NE(std::string::npos, message.find("already running")) << message;
  }
}

// A store name that is a symbolic link, turned to another file while the holder runs on the first,
// must not let a second holder in by that name either.
TEST(InstanceLockTest, AStoreLinkTurnedToAnotherFileIsStillHeld) {
  TempDir dir;
  const std::string first = dir.Write("first.sqlite3", "");
  const std::string second = dir.Write("second.sqlite3", "");
  const std::string store = dir.File("Ox70Svc.sqlite3");
  ASSERT_EQ(0, ::symlink(first.c_str(), store.c_str()));
  InstanceLock held(store);

  ASSERT_EQ(0, ::symlink(second.c_str(), dir.File("turned").c_str()));
  ASSERT_EQ(0, ::rename(dir.File("turned").c_str(), store.c_str()));
  const std::string message = RefusalOf(store);
  EXPECT_NE(std::string::npos, message.find("already running")) << message;
}

// Two processes starting on a store that is not there yet must not both miss the lock.
TEST(InstanceLockTest, AMissingStoreIsCreatedEmptyAndOwnerOnly) {
  TempDir dir;
  const std::string store = dir.File("Ox70Svc.sqlite3");
  const mode_t oldMask = ::umask(0);
  {
    InstanceLock first(store);
    ::umask(oldMask);
    EXPECT_NE("", RefusalOf(store));
  }
  ::umask(oldMask);
  struct stat st {};
  ASSERT_EQ(0, ::stat(store.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0, st.st_size);
  EXPECT_EQ(0600u, st.st_mode & 0777u);
}

// A service killed while it held the lock leaves its lock file behind; that must not block the
// next start.
TEST(InstanceLockTest, AKilledHolderLeavesTheLockFree) {
  TempDir dir;
  const std::string store = dir.File("Ox70Svc.sqlite3");
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t child = ::fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    ::close(ready[0]);
    try {
      InstanceLock held(store);
      if (::write(ready[1], "1", 1) != 1) ::_exit(2);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(3);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(1, ::read(ready[0], &byte, 1));
  ::close(ready[0]);

  EXPECT_NE("", RefusalOf(store)) << "held by another process";
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_EQ("", RefusalOf(store));
}

TEST(InstanceLockTest, AStoreThatCannotBeOpenedIsAClearError) {
  TempDir dir;
  const std::string store = dir.File("no-such-folder/Ox70Svc.sqlite3");
  const std::string message = RefusalOf(store);
  EXPECT_NE(std::string::npos, message.find("\"" + store + "\"")) << message;
  EXPECT_EQ(std::string::npos, message.find("already running")) << message;
}

// No program can work on a store name that is a FIFO or a device, and opening it elsewhere (the
// store's own connection) would wait for ever: it is refused at once, naming it. A folder is left
// to the store's own checks.
TEST(InstanceLockTest, AStoreThatIsAFifoOrADeviceIsRefusedWithoutWaiting) {
  TempDir dir;
  const std::string fifo = dir.File("fifo.sqlite3");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string device = dir.File("device.sqlite3");
  ASSERT_EQ(0, ::symlink("/dev/null", device.c_str()));
  for (const std::string& store : {fifo, device}) {
    SCOPED_TRACE(store);
    const std::string message = RefusalOf(store);
    EXPECT_NE(std::string::npos, message.find("\"" + store + "\"")) << message;
    EXPECT_NE(std::string::npos, message.find("not a regular file")) << message;
  }
  const std::string folder = dir.File("folder.sqlite3");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  EXPECT_EQ("", RefusalOf(folder));
}

// The lock file beside the store is created by a service that may run as root in a folder others
// can write: whatever lies there under its name is not followed, and only a regular file is used.
TEST(InstanceLockTest, ALockFileNameThatIsNotARegularFileIsAClearError) {
  TempDir dir;
  const std::string store = dir.Write("Ox70Svc.sqlite3", "");
  const std::string target = dir.File("elsewhere");
  ASSERT_EQ(0, ::symlink(target.c_str(), (store + ".lock").c_str()));
  std::string message = RefusalOf(store);
  EXPECT_NE(std::string::npos, message.find("\"" + store + ".lock\"")) << message;
  EXPECT_EQ(std::string::npos, message.find("already running")) << message;
  struct stat st {};
  EXPECT_NE(0, ::lstat(target.c_str(), &st)) << "the link was followed";

  ASSERT_EQ(0, ::unlink((store + ".lock").c_str()));
  ASSERT_EQ(0, ::mkfifo((store + ".lock").c_str(), 0600));
  message = RefusalOf(store);
  EXPECT_NE(std::string::npos, message.find("not a regular file")) << message;
  ASSERT_EQ(0, ::unlink((store + ".lock").c_str()));
  EXPECT_EQ("", RefusalOf(store)) << "the store's own lock was given back after the refusals";
}

}  // namespace
