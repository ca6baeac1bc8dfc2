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
  const std::string store = dir.File("Ox70Svc.sqlite3");
  {
    InstanceLock first(store);
    EXPECT_EQ(store + ".lock", first.lockPath());
    const std::string message = RefusalOf(store);
    EXPECT_NE(std::string::npos, message.find("already running")) << message;
    EXPECT_NE(std::string::npos, message.find("\"" + store + "\"")) << message;
    EXPECT_EQ("", RefusalOf(dir.File("other.sqlite3"))) << "another store is not held";
  }
  EXPECT_EQ("", RefusalOf(store)) << "given back on destruction";

  struct stat st {};
  ASSERT_EQ(0, ::stat((store + ".lock").c_str(), &st));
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

TEST(InstanceLockTest, AnUnusableLockFileIsAClearError) {
  TempDir dir;
  const std::string store = dir.File("no-such-folder/Ox70Svc.sqlite3");
  const std::string message = RefusalOf(store);
  EXPECT_NE(std::string::npos, message.find(store + ".lock")) << message;
}

}  // namespace
