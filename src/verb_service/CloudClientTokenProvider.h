#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cloud_client/ITokenProvider.h"
#include "store/ProxySettings.h"
#include "verb_service/ServerStartAuth.h"

namespace ServerLib {

// The token provider of one dataset. It caches no token: every GetToken runs the sign-in call
// (ServerStartAuth) under the TokenFetchLock of the dataset's token folder, unless an earlier
// sign-in of this provider said that the user must act; then every GetToken returns "" at once
// until ClearUserInteractionRequired. Only a definite answer that the user must act does that: the
// sign-in's answer that it needs the user, or a failure that will not pass by itself (an unsafe or
// unreadable token file). A failure that may pass (the identity service unreachable, timed out or
// answering 5xx; descriptors or memory short) makes GetToken throw std::runtime_error, which the
// request pipeline counts as a failed attempt with a connection failure (service error code
// 20000, no connection): the gate closes for no connection and the connectivity watcher looks
// after the dataset. From then on the sign-in is held back: GetToken throws again at once, on any
// thread, without signing in and without waiting for the token folder's lock, until
// RetryHeldBackSignIn (the watcher's pass) gets an answer. A token file that changed meanwhile (its
// lstat stamp: the user signed in again, or it was only touched) is read by the next GetToken
// without a renewal: a token that has not expired ends the hold; one that has expired keeps it,
// its renewal being the watcher's to try.
//
// No GetToken waits for a renewal on the wire (which may take up to its time-out): while a sign-in
// of the token folder has one in flight, GetToken throws std::runtime_error at once, as a held-back
// sign-in does, and RetryHeldBackSignIn returns false at once. GetToken waits for the token
// folder's lock only while its holder reads the token file. So no dataset waits for a renewal,
// its own or another's, that another thread has started.
//
// A token the cloud refused (OnTokenRejected) is handed to the next sign-in, which renews it once
// if it is still the stored one (Platform::SignInRenewal). Once a stop of the service is asked for
// (UtilsLib::ServiceStop) no renewal starts: the sign-in gives the token at hand.
// Logs (trace 1, category 4) show a token only by its last 10 characters.
//
// The hold belongs to the token file: data paths that share a token folder share it too.
//
// Thread safety: every operation may be called from any thread; sign-ins of the same token folder
// (of any provider) are serialised by that folder's TokenFetchLock.
class CloudClientTokenProvider : public KumuloClientLib::ITokenProvider {
 public:
  using SignInFn = std::function<ServerStartAuthResult(
      const std::string&, const DatabaseLib::ProxySettings&, const Platform::SignInRenewal&)>;

  // Reads the proxy settings from a store of its own (cleared, no proxy, when they cannot be read).
  explicit CloudClientTokenProvider(const std::string& dataPath);
  // As above, but signs in through signIn instead of ServerStartAuth and takes the given proxy
  // settings (tests).
  CloudClientTokenProvider(const std::string& dataPath, const DatabaseLib::ProxySettings& proxy,
                           SignInFn signIn);

  // "Bearer ..." or "" when no token can be had without the user; throws std::runtime_error when
  // the sign-in failed for a passing reason (see above).
  std::string GetToken() override;
  // "Ledger".
  std::string GetApplicationName() override;
  // Always true: the pipeline may retry after HTTP 401. A non-empty token is kept for the next
  // sign-in, which renews it once if it is still the stored one.
  bool OnTokenRejected(const std::string& token) override;
  // Only logs the call; the provider stays enabled.
  void Enable(bool enable) override;
  // Lets the next GetToken sign in again (a held-back sign-in stays held back).
  void ClearUserInteractionRequired() override;

  std::string FetchToken();

  // True while the sign-in is held back after a failure that may pass, or while a renewal of its
  // token file is on the wire.
  bool SignInHeldBack();
  // For the connectivity watcher: while the sign-in is held back, signs in once more, renewing the
  // token when it needs it (waiting for the token folder's lock while its holder reads the file).
  // False when that sign-in failed for a passing reason again (still held back) or when a renewal
  // of the token file is on the wire; true when it got an answer (a token, or that the user must
  // act: no longer held back) or when nothing was held back.
  bool RetryHeldBackSignIn();
  // The last 10 characters of token when it is longer than 10, else "".
  static std::string TokenTail(const std::string& token);

 private:
  // Signs in under the token folder's lock; `retry`: the watcher's sign-in of a held-back provider.
  std::string SignIn(bool retry);

  const std::string applicationName_ = "Ledger";
  DatabaseLib::ProxySettings proxySettings_;
  const std::string dataPath_;
  const bool enabled_ = true;
  std::atomic<bool> userInteractionRequired_{false};
  SignInFn signIn_;
  std::mutex refusedLock_;
  std::string refusedToken_;  // guarded by refusedLock_; the "Authorization" value refused last
  // The hold of the dataset's token folder, shared by every provider of that folder.
  struct Hold;
  Hold& HoldOfTokenFolder();
  // With hold.lock held, before the token folder's lock is taken: throws std::runtime_error
  // (logged) while a renewal is on the wire, and, unless `retry`, while the sign-in is held back
  // and the token file is as it was. False when the sign-in may not renew (held back, the file
  // changed).
  bool MayRenewLocked(Hold& hold, bool retry);
};

// Every provider ever made, by exact data path; entries are never removed. Used only by
// GetTokenProvider (the worker, the cloud lock threads and the connectivity watcher call it).
using TokenProviderMap = std::map<std::string, std::shared_ptr<CloudClientTokenProvider>>;
TokenProviderMap& TokenProviderRegistry();

// The provider of dataPath (byte-wise comparison), made and registered on first use.
std::shared_ptr<CloudClientTokenProvider> GetTokenProvider(const std::string& dataPath);

}  // namespace ServerLib
