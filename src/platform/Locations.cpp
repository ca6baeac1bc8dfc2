/*
 * Resolves the service's fixed paths, each from an environment override when set and non-empty,
 * else a built-in default. ExecutableDir falls back to the running binary's link, and
 * LocalAppDataDir falls back to the home folder.
 */
#include "platform/Locations.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace Platform {
namespace {

// The variable's value, or `fallback` when it is unset or empty.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  // A fixed 16 KiB buffer for the password entry; when getpwuid_r fails or finds no entry, "/" is
  // returned.
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return "/";
}

}  // namespace

std::string RegistryFilePath() {
  return EnvOr("OX70SVC_REGISTRY_FILE", "/etc/ox70svc/registry.reg");
}

std::string SystemDir() {
  return WithoutTrailingSlash(EnvOr("OX70SVC_SYSTEM_DIR", "/etc/ox70svc"));
}

std::string ExecutableDir() {
  const char* home = std::getenv("OX70SVC_HOME");
  if (home && *home) return WithoutTrailingSlash(home);
  std::vector<char> buf(4096);
  // One byte is left spare because readlink writes no terminator; the string is built from the
  // length n instead.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  std::string exe(buf.data(), static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "";
  // "/opt/x/prog" gives "/opt/x", and a binary directly under the root gives "/".
  return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string LogFilePath() {
  return EnvOr("OX70SVC_LOG_FILE", "/var/log/ox70svc/ZWSDK Verb Log.txt");
}

std::string FallbackDatabasePath() { return "/var/lib/ox70svc/Ox70Svc.sqlite3"; }

std::string LocalAppDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return WithoutTrailingSlash(xdg);
  std::string home = WithoutTrailingSlash(HomeDir());
  // A home of "/" yields "/.local/share" rather than "//.local/share".
  return (home == "/" ? "" : home) + "/.local/share";
}

std::string SecretsFilePath() { return EnvOr("OX70SVC_SECRETS_FILE", "/etc/ox70svc/secrets.conf"); }

}  // namespace Platform
