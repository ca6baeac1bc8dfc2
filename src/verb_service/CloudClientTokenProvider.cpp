#include "verb_service/CloudClientTokenProvider.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "foundation/Constants.h"
#include "foundation/Logger.h"
#include "foundation/ScopedLock.h"
#include "foundation/ServiceStop.h"
#include "store/ServerDatabase.h"

namespace ServerLib {

namespace {

constexpr uint32_t kTrace = 1;
constexpr uint32_t kCategory = 4;
constexpr size_t kTokenTailLength = 10;

LoggingLib::Logger& Log() { return LoggingLib::Logger::Instance(); }

DatabaseLib::ProxySettings ReadProxySettings() {
  DatabaseLib::ProxySettings settings;
  std::memset(&settings, 0, sizeof settings);
  // The answer is not consulted: settings that cannot be read leave the record cleared (no proxy).
  if (auto store = DatabaseLib::ServerDatabase::Create()) store->GetProxySettings(settings);
  return settings;
}

std::mutex& RegistryMutex() {
  static std::mutex* mutex = new std::mutex();  // lives until the process ends
  return *mutex;
}

}  // namespace

// The state of a token folder's sign-ins, looked at before its TokenFetchLock is taken. `held`: the
// last sign-in of the token file failed for a passing reason (its sign-in is held back); `text`:
// why; `stamp`: the token file it failed with (Platform::SignInProvider::TokenFileStamp).
// `renewing`: the holder of the TokenFetchLock has a renewal on the wire. `changed` is told when
// `renewing` is set and when the TokenFetchLock is left.
struct CloudClientTokenProvider::Hold {
  std::mutex lock;  // guards the members below
  std::condition_variable changed;
  bool held = false;
  std::string text;
  std::string stamp;
  bool renewing = false;
};

CloudClientTokenProvider::Hold& CloudClientTokenProvider::HoldOfTokenFolder() {
  // Never destroyed, like the token folders' locks; one entry per token folder ever signed in.
  static std::mutex* const guard = new std::mutex;
  static auto* const holds = new std::map<std::string, std::unique_ptr<Hold>>;
  const std::string folder = SignInTokenFolder(dataPath_);
  std::lock_guard<std::mutex> hold(*guard);
  std::unique_ptr<Hold>& entry = (*holds)[folder.empty() ? dataPath_ : folder];
  if (!entry) entry = std::make_unique<Hold>();
  return *entry;
}

CloudClientTokenProvider::CloudClientTokenProvider(const std::string& dataPath)
    : proxySettings_(ReadProxySettings()), dataPath_(dataPath), signIn_(&ServerStartAuth) {}

CloudClientTokenProvider::CloudClientTokenProvider(const std::string& dataPath,
                                                   const DatabaseLib::ProxySettings& proxy,
                                                   SignInFn signIn)
    : proxySettings_(proxy), dataPath_(dataPath), signIn_(std::move(signIn)) {}

std::string CloudClientTokenProvider::GetToken() { return FetchToken(); }

std::string CloudClientTokenProvider::GetApplicationName() { return applicationName_; }

bool CloudClientTokenProvider::OnTokenRejected(const std::string& token) {
  if (!token.empty()) {
    std::lock_guard<std::mutex> guard(refusedLock_);
    refusedToken_ = token;
  }
  return true;
}

void CloudClientTokenProvider::Enable(bool enable) {
  Log().Log(kTrace, kCategory, "CloudClientTokenProvider::Enable, enable=%d", enable ? 1 : 0);
}

void CloudClientTokenProvider::ClearUserInteractionRequired() {
  Log().Log(kTrace, kCategory, "{CloudClientTokenProvider::ClearUserInteractionRequired}");
  userInteractionRequired_.store(false);
}

std::string CloudClientTokenProvider::TokenTail(const std::string& token) {
  return token.size() > kTokenTailLength ? token.substr(token.size() - kTokenTailLength) : "";
}

bool CloudClientTokenProvider::SignInHeldBack() {
  Hold& hold = HoldOfTokenFolder();
  std::lock_guard<std::mutex> guard(hold.lock);
  return hold.held || hold.renewing;
}

bool CloudClientTokenProvider::MayRenewLocked(Hold& hold, bool retry) {
  // No request waits for a renewal on the wire, which may take up to its time-out: it fails as no
  // connection, and the renewal's answer ends or keeps the hold.
  if (hold.renewing) {
    Log().Log(kTrace, kCategory,
              "CloudClientTokenProvider::FetchToken A renewal of the sign-in of %s is on the wire, "
              "no request waits for it (no connection, the sign-in is tried again later)",
              dataPath_.c_str());
    throw std::runtime_error("No sign-in token for " + dataPath_ +
                             " for now: its renewal is on the wire");
  }
  if (retry || !hold.held) return true;
  // A token file written since (the user signed in again from the desktop product) is read at
  // once; the renewal that failed is the watcher's to try again, even when the file was only
  // touched or saved again as it was.
  if (Platform::SignInProvider::TokenFileStamp(SignInTokenFolder(dataPath_)) != hold.stamp) {
    Log().Log(kTrace, kCategory,
              "CloudClientTokenProvider::FetchToken The token file of %s changed since the sign-in "
              "failed, it is signed in again without a renewal",
              dataPath_.c_str());
    return false;
  }
  Log().Log(kTrace, kCategory,
            "CloudClientTokenProvider::FetchToken Suppressing ServerStartAuth after a failure that "
            "may pass, until the connectivity watcher's sign-in gets an answer");
  throw std::runtime_error("No sign-in token for " + dataPath_ + " for now: " + hold.text);
}

std::string CloudClientTokenProvider::FetchToken() { return SignIn(false); }

bool CloudClientTokenProvider::RetryHeldBackSignIn() {
  if (!SignInHeldBack()) return true;
  try {
    SignIn(true);
    return true;  // a token, or an answer that the user must act
  } catch (const std::runtime_error&) {
    return false;  // failed for a passing reason again, or a renewal is on the wire
  }
}

namespace {

// Leaves a token folder's TokenFetchLock and tells its waiters (who wait on `changed` under `lock`,
// so that none misses it). Its renewal is marked as no longer on the wire before the lock is left,
// under `lock`: the next holder's renewal, marked once it holds the lock, keeps its mark.
class FetchLockHolder {
 public:
  FetchLockHolder(UtilsLib::CriticalSection& fetchLock, std::mutex& lock,
                  std::condition_variable& changed, bool& renewing)
      : fetchLock_(fetchLock), lock_(lock), changed_(changed), renewing_(renewing) {}
  ~FetchLockHolder() {
    std::lock_guard<std::mutex> guard(lock_);
    renewing_ = false;
    fetchLock_.Leave();
    changed_.notify_all();
  }
  FetchLockHolder(const FetchLockHolder&) = delete;
  FetchLockHolder& operator=(const FetchLockHolder&) = delete;

 private:
  UtilsLib::CriticalSection& fetchLock_;
  std::mutex& lock_;
  std::condition_variable& changed_;
  bool& renewing_;
};

}  // namespace

std::string CloudClientTokenProvider::SignIn(bool retry) {
  Log().Log(kTrace, kCategory, "{CloudClientTokenProvider::FetchToken before ScopedLock");
  const std::string folder = SignInTokenFolder(dataPath_);
  UtilsLib::CriticalSection& fetchLock =
      UtilsLib::TokenFetchLock(folder.empty() ? dataPath_ : folder);
  Hold& hold = HoldOfTokenFolder();
  // The lock is waited for only while no renewal is on the wire: its holder is then reading the
  // token file. Looked at again whenever the lock is left or a renewal starts.
  bool mayRenew = true;
  {
    std::unique_lock<std::mutex> guard(hold.lock);
    for (;;) {
      mayRenew = MayRenewLocked(hold, retry);
      if (fetchLock.TryEnter()) break;
      hold.changed.wait(guard);
    }
  }
  FetchLockHolder lock(fetchLock, hold.lock, hold.changed, hold.renewing);
  Log().Log(kTrace, kCategory,
            "CloudClientTokenProvider::FetchToken after ScopedLock, enabled=%d, datapath=%s",
            enabled_ ? 1 : 0, dataPath_.c_str());
  std::string token;
  bool passingFailure = false;
  if (enabled_) {
    if (dataPath_.empty()) {
      Log().Log(kTrace, kCategory,
                "CloudClientTokenProvider::FetchToken attempting to renew a (temp) token with no "
                "data path");
    } else if (userInteractionRequired_.load()) {
      Log().Log(kTrace, kCategory,
                "CloudClientTokenProvider::FetchToken Suppressing ServerStartAuth as User "
                "Interaction required");
    } else {
      Log().Log(kTrace, kCategory, "CloudClientTokenProvider::FetchToken calling ServerStartAuth");
      Platform::SignInRenewal renewal;
      // A stopping service starts no renewal: its last short requests use the token at hand.
      renewal.allowed = mayRenew && !UtilsLib::ServiceStop::IsRequested();
      renewal.onRenewalStart = [&hold] {
        std::lock_guard<std::mutex> guard(hold.lock);
        hold.renewing = true;
        hold.changed.notify_all();
      };
      {
        std::lock_guard<std::mutex> guard(refusedLock_);
        const std::string& prefix = UtilsLib::BearerPrefix;
        if (refusedToken_.compare(0, prefix.size(), prefix) == 0) {
          renewal.refusedToken = refusedToken_.substr(prefix.size());
        }
        refusedToken_.clear();
      }
      const std::string stamp = Platform::SignInProvider::TokenFileStamp(folder);
      ServerStartAuthResult result = signIn_(dataPath_, proxySettings_, renewal);
      passingFailure = !result.success && result.passing;
      userInteractionRequired_.store(!passingFailure);
      {
        std::lock_guard<std::mutex> guard(hold.lock);
        hold.held = passingFailure;
        hold.text = result.errorText;
        hold.stamp = stamp;
        hold.renewing = false;
      }
      if (passingFailure) {
        Log().Log(kTrace, kCategory,
                  "CloudClientTokenProvider::FetchToken Error: %s (no connection, the sign-in is "
                  "tried again later)",
                  result.errorText.c_str());
      } else if (!result.success) {
        Log().Log(kTrace, kCategory,
                  "CloudClientTokenProvider::FetchToken Error: %s (requires user interaction)",
                  result.errorText.c_str());
      } else if (!result.userInteractionRequired) {
        userInteractionRequired_.store(false);
        token = result.token;
      }
      if (userInteractionRequired_.load()) {
        Log().Log(kTrace, kCategory,
                  "CloudClientTokenProvider::FetchToken requires user interaction");
      }
    }
  }
  Log().Log(kTrace, kCategory, "CloudClientTokenProvider::FetchToken, %s}",
            TokenTail(token).c_str());
  if (passingFailure) {
    std::lock_guard<std::mutex> guard(hold.lock);
    throw std::runtime_error("No sign-in token for " + dataPath_ + " for now: " + hold.text);
  }
  return token;
}

TokenProviderMap& TokenProviderRegistry() {
  static TokenProviderMap* registry = new TokenProviderMap();  // lives until the process ends
  return *registry;
}

std::shared_ptr<CloudClientTokenProvider> GetTokenProvider(const std::string& dataPath) {
  std::lock_guard<std::mutex> guard(RegistryMutex());
  auto& registry = TokenProviderRegistry();
  auto found = registry.find(dataPath);
  if (found != registry.end()) return found->second;
  auto provider = std::make_shared<CloudClientTokenProvider>(dataPath);
  registry.emplace(dataPath, provider);
  return provider;
}

}  // namespace ServerLib
