#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cloud_client/ITokenProvider.h"
#include "store/ProxySettings.h"
#include "verb_service/ServerStartAuth.h"

namespace ServerLib {

// The token provider of one dataset. It caches no token: every GetToken runs the sign-in call
// (ServerStartAuth) under the process-wide TokenFetchLock, unless an earlier sign-in of this provider
// said that the user must act; then every GetToken returns "" at once until
// ClearUserInteractionRequired. Logs (trace 1, category 4) show a token only by its last 10
// characters.
//
// Thread safety: every operation may be called from any thread; sign-ins of all providers are
// serialised by TokenFetchLock.
class CloudClientTokenProvider : public KumuloClientLib::ITokenProvider {
 public:
  using SignInFn =
      std::function<ServerStartAuthResult(const std::string&, const DatabaseLib::ProxySettings&)>;

  // Reads the proxy settings from a store of its own (cleared, no proxy, when they cannot be read).
  explicit CloudClientTokenProvider(const std::string& dataPath);
  // As above, but signs in through signIn instead of ServerStartAuth and takes the given proxy
  // settings (tests).
  CloudClientTokenProvider(const std::string& dataPath, const DatabaseLib::ProxySettings& proxy,
                           SignInFn signIn);

  // "Bearer ..." or "" when no token can be had without the user.
  std::string GetToken() override;
  // "Ledger".
  std::string GetApplicationName() override;
  // Always true: the pipeline may retry after HTTP 401.
  bool OnTokenRejected(const std::string& token) override;
  // Only logs the call; the provider stays enabled.
  void Enable(bool enable) override;
  // Lets the next GetToken sign in again.
  void ClearUserInteractionRequired() override;

  std::string FetchToken();
  // The last 10 characters of token when it is longer than 10, else "".
  static std::string TokenTail(const std::string& token);

 private:
  const std::string applicationName_ = "Ledger";
  DatabaseLib::ProxySettings proxySettings_;
  const std::string dataPath_;
  const bool enabled_ = true;
  std::atomic<bool> userInteractionRequired_{false};
  SignInFn signIn_;
};

// Every provider ever made, by exact data path; entries are never removed. Used only by
// GetTokenProvider, on the verb service's worker thread.
using TokenProviderMap = std::map<std::string, std::shared_ptr<CloudClientTokenProvider>>;
TokenProviderMap& TokenProviderRegistry();

// The provider of dataPath (byte-wise comparison), made and registered on first use.
std::shared_ptr<CloudClientTokenProvider> GetTokenProvider(const std::string& dataPath);

}  // namespace ServerLib
