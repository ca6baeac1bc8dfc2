#include "verb_service/CloudClientTokenProvider.h"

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

// Looked at before TokenFetchLock is taken. `held`: the last sign-in of the token folder failed
// for a passing reason (its sign-in is held back); `text`: why; `stamp`: the token file it failed
// with (Platform::SignInProvider::TokenFileStamp).
struct CloudClientTokenProvider::Hold {
  std::mutex lock;  // guards the members below
  bool held = false;
  std::string text;
  std::string stamp;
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
    : proxySettings_(ReadProxySettings()),
      dataPath_(dataPath),
      signIn_(&ServerStartAuth) {}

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
  return hold.held;
}

void CloudClientTokenProvider::ThrowIfHeldBack() {
  Hold& hold = HoldOfTokenFolder();
  std::lock_guard<std::mutex> guard(hold.lock);
  if (!hold.held) return;
  // A token file written since (the user signed in again from the desktop product) is a new
  // sign-in to try at once, not a renewal the watcher has to wait for.
  if (Platform::SignInProvider::TokenFileStamp(SignInTokenFolder(dataPath_)) != hold.stamp) {
    Log().Log(kTrace, kCategory,
              "CloudClientTokenProvider::FetchToken The token file of %s changed since the sign-in "
              "failed, it is signed in again",
              dataPath_.c_str());
    hold.held = false;
    return;
  }
  Log().Log(kTrace, kCategory,
            "CloudClientTokenProvider::FetchToken Suppressing ServerStartAuth after a failure that "
            "may pass, until the connectivity watcher's sign-in gets an answer");
  throw std::runtime_error("No sign-in token for " + dataPath_ + " for now: " + hold.text);
}

std::string CloudClientTokenProvider::FetchToken() {
  // Looked at before the token folder's lock, which this dataset's renewal may hold for up to its
  // time-out: while the renewal is held back, a request fails at once instead of queueing.
  ThrowIfHeldBack();
  return SignIn(false);
}

bool CloudClientTokenProvider::RetryHeldBackSignIn() {
  if (!SignInHeldBack()) return true;
  try {
    SignIn(true);
    return true;  // a token, or an answer that the user must act
  } catch (const std::runtime_error&) {
    return false;  // failed for a passing reason again
  }
}

std::string CloudClientTokenProvider::SignIn(bool retry) {
  Log().Log(kTrace, kCategory, "{CloudClientTokenProvider::FetchToken before ScopedLock");
  const std::string folder = SignInTokenFolder(dataPath_);
  UtilsLib::ScopedLock lock(UtilsLib::TokenFetchLock(folder.empty() ? dataPath_ : folder));
  // A renewal of the same token file that failed for a passing reason while this call waited is
  // not made again here.
  if (!retry) ThrowIfHeldBack();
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
      renewal.allowed = !UtilsLib::ServiceStop::IsRequested();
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
        Hold& hold = HoldOfTokenFolder();
        std::lock_guard<std::mutex> guard(hold.lock);
        hold.held = passingFailure;
        hold.text = result.errorText;
        hold.stamp = stamp;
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
        Log().Log(kTrace, kCategory, "CloudClientTokenProvider::FetchToken requires user interaction");
      }
    }
  }
  Log().Log(kTrace, kCategory, "CloudClientTokenProvider::FetchToken, %s}", TokenTail(token).c_str());
  if (passingFailure) {
    Hold& hold = HoldOfTokenFolder();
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
