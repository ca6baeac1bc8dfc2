/*
 * Checks that the platform path functions take their locations from environment variables and fall
 * back to fixed defaults. Each ScopedEnv sets or clears a variable and restores it when its scope
 * ends, so no case leaks into the next; overrides given with a trailing slash come back without
 * it.
 */
#include "platform/Locations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/ScopedEnv.h"

namespace {

using TestSupport::ScopedEnv;

TEST(LocationsTest, DefaultsAndOverrides) {
  struct Case {
    const char* variable;
    std::string (*get)();
    const char* fallback;
  } cases[] = {
      {"OX70SVC_REGISTRY_FILE", &Platform::RegistryFilePath, "/etc/ox70svc/registry.reg"},
      {"OX70SVC_SYSTEM_DIR", &Platform::SystemDir, "/etc/ox70svc"},
      {"OX70SVC_LOG_FILE", &Platform::LogFilePath, "/var/log/ox70svc/ZWSDK Verb Log.txt"},
      {"OX70SVC_SECRETS_FILE", &Platform::SecretsFilePath, "/etc/ox70svc/secrets.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    {
      ScopedEnv unset(c.variable, std::nullopt);
      EXPECT_EQ(c.get(), c.fallback);
    }
    {
      // An empty value counts as unset.
      ScopedEnv empty(c.variable, "");
      EXPECT_EQ(c.get(), c.fallback);
    }
    // Lives until the end of this loop pass, so it is restored before the next case.
    ScopedEnv set(c.variable, "/tmp/elsewhere/x");
    EXPECT_EQ(c.get(), "/tmp/elsewhere/x");
  }
  EXPECT_EQ(Platform::FallbackDatabasePath(), "/var/lib/ox70svc/Ox70Svc.sqlite3");
}

TEST(LocationsTest, ExecutableDirIsTheProgramsFolderUnlessOverridden) {
  {
    ScopedEnv unset("OX70SVC_HOME", std::nullopt);
    char exe[4096] = {};
    // readlink writes no terminator; the zeroed buffer and the size less one keep one.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string expected(exe);
    EXPECT_EQ(Platform::ExecutableDir(), expected.substr(0, expected.rfind('/')));
  }
  ScopedEnv set("OX70SVC_HOME", "/opt/ox70svc/");
  EXPECT_EQ(Platform::ExecutableDir(), "/opt/ox70svc");
}

TEST(LocationsTest, LocalAppDataFollowsXdgThenHome) {
  ScopedEnv home("HOME", "/home/svc");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg/");
    EXPECT_EQ(Platform::LocalAppDataDir(), "/data/xdg");
  }
  // With XDG_DATA_HOME unset, HOME "/home/svc" yields "/home/svc/.local/share".
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(Platform::LocalAppDataDir(), "/home/svc/.local/share");
}

}  // namespace
