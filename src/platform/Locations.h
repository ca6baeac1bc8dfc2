#pragma once

#include <string>

// Fixed locations of the service on Linux. Each has a default and (where noted) one environment
// variable that overrides it; an override set to the empty string counts as unset. Every call looks
// at the environment afresh. Thread-safe as long as nobody changes the environment concurrently.
namespace Platform {

// The registry file: $OX70SVC_REGISTRY_FILE, else "/etc/ox70svc/registry.reg".
std::string RegistryFilePath();
// The configuration folder: $OX70SVC_SYSTEM_DIR, else "/etc/ox70svc".
std::string SystemDir();
// The folder of the running program: $OX70SVC_HOME, else the folder of /proc/self/exe
// ("" when that link cannot be read).
std::string ExecutableDir();
// The log file: $OX70SVC_LOG_FILE, else "/var/log/ox70svc/ZWSDK Verb Log.txt".
std::string LogFilePath();
// The database used when the program folder is unknown: "/var/lib/ox70svc/Ox70Svc.sqlite3".
std::string FallbackDatabasePath();
// The per-user data folder: $XDG_DATA_HOME, else $HOME/.local/share (HOME from the password
// database when unset), without a trailing '/'.
std::string LocalAppDataDir();
// The secrets file: $OX70SVC_SECRETS_FILE, else "/etc/ox70svc/secrets.conf".
std::string SecretsFilePath();

}  // namespace Platform
