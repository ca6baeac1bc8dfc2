#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/SignInError.h"

namespace Platform {

// What the caller asks the sign-in for.
struct SignInRequest {
  std::string responseType;   // "code"
  std::string scope;          // the sign-in scope, sent with a token renewal
  std::string state;          // "state"
  std::string prompt;         // "" (reserved)
  std::string applicationId;  // the client id of a token renewal ("70LEDGVault")
  int32_t option = 0;
};

// How to reach the identity service. `password` is a secret.
struct SignInProxy {
  bool useProxy = false;
  std::string address;  // URI of the proxy
  std::string domain;   // not used on this platform
  int32_t option = 0;
  bool hasCredentials = false;
  std::string user;
  std::string password;
};

// What one call may do about renewing the token.
struct SignInRenewal {
  // False: no renewal starts (the service is stopping). A token that has not expired is returned
  // as it is, even close to its expiry or refused; one that has expired fails the call as passing.
  bool allowed = true;
  // An access token (without scheme) that the cloud refused although it had not expired. When the
  // file still holds it, it is renewed as if it were expiring, unless it was renewed less than
  // kMinRenewalIntervalSeconds ago. A secret.
  std::string refusedToken;
  // Called, when set, right before the renewal is asked for of the identity service, so that the
  // caller can tell others that a renewal is on the wire. Must not throw.
  std::function<void()> onRenewalStart;
};

// The sign-in's answer. `accessToken` is a secret.
struct SignInAnswer {
  bool success = false;
  bool userInteractionRequired = false;
  std::string message;      // what the user has to do, when userInteractionRequired
  std::string accessToken;  // without scheme; set when success and no interaction is required
  // Set when a renewal's tokens were not written back: why (never a token). The token file then
  // stays as it is.
  std::string storeFailure;
};

// The sign-in stand-in. It keeps a dataset's tokens in `<token folder>/token.json`, a JSON object
// with "access_token", "expires_at" (Unix seconds), "refresh_token" and "token_endpoint" (the
// identity service's OAuth 2.0 token endpoint, https only), written by the desktop product when the
// user signs in. A valid access token is returned as it is; one that expires within a minute is
// renewed (see kMinRenewalIntervalSeconds) with the OAuth 2.0 refresh-token grant (client id =
// request.applicationId, client secret = the credential, scope = request.scope) over HTTPS, the
// server's certificate and host name verified against the system trust store (SSL_CERT_FILE /
// SSL_CERT_DIR override it), through the given proxy. The renewed tokens are written back
// atomically (temporary file, fsync, rename) with mode 0600; other members of the file are kept.
// The room for them on disk is taken before the renewal is asked for, so that a full disk fails the
// call before the refresh token is used up. They are written, and the file replaced, when it still
// holds the text read: right before the rename, the file at its name is looked at by lstat and,
// unless it is the same file with the same size and times, read again and compared (a touch, or an
// identical copy renamed over it, keeps the renewal). That needs no descriptor beyond the ones the
// call holds. A file that holds other text (the desktop product signed in again) or is gone is left
// as it now is, and so is the file when it cannot be read to be compared (descriptors short) or the
// write fails; SignInAnswer::storeFailure says why, and the renewed access token serves that call
// only.
//
// The token endpoint's answer may hold at most 1 MiB; a larger one fails the renewal as it arrives.
//
// The user must act (success and userInteractionRequired, with a message) when the file is missing,
// holds no refresh token, or the identity service refuses the renewal (HTTP 400 or 401): only
// these definite answers say so.
// Call throws SignInError when the file cannot be read, is a symbolic link, is not owned by this
// user or is open to group or others, is not a JSON object, or when the renewal fails otherwise
// (transport, other status, bad answer). The error is passing
// (SignInError::IsPassing) when the identity service could not be reached, timed out, cut the
// exchange off or answered with a 5xx status, 408 or 429, when the file is not private or not a
// JSON object but changed within kUnsettledFileSeconds, when a file could not be opened or read for
// lack of descriptors or memory (EMFILE, ENFILE, ENOMEM), when the room for the renewed tokens
// cannot be taken (ENOSPC, EDQUOT, EFBIG), and when an expired token may not be renewed
// (SignInRenewal::allowed false); the caller then tries again later instead of asking the user.
//
// Not thread-safe; callers serialise calls (the token provider holds the token-fetch lock).
class SignInProvider {
 public:
  static constexpr const char* kTokenFileName = "token.json";
  // A token closer than this to its expiry is renewed first.
  static constexpr int64_t kExpirySkewSeconds = 60;
  // The expiry a renewal writes is now + "expires_in" as the identity service gave it (a missing or
  // unreadable one counts as the default), taken between 0 and the maximum so that the sum cannot
  // overflow; "expires_at" in the file is taken between 0 and the end of the year 9999. A short
  // lifetime is kept as it is: the service never sends a token past the expiry it was given.
  static constexpr int64_t kMaxTokenLifetimeSeconds = 24 * 3600;
  static constexpr int64_t kDefaultTokenLifetimeSeconds = 3600;
  // Renewals are bounded instead: a call renews at most once, and a token that is not yet expired
  // is used as it is while its renewal, recorded in the file as "renewed_at" (Unix seconds), is
  // younger than this, even within the skew or refused by the cloud. A token that lives less than
  // the skew is therefore renewed at most once per this interval per dataset while it lives, and
  // at every call once it has expired.
  static constexpr int64_t kMinRenewalIntervalSeconds = 5;
  // A token file that changed less than this ago may be in the middle of being written (emptied
  // and written in place, made and then made private): a file that is not private or not a JSON
  // object then fails as passing. Past this, it is a lasting fault.
  static constexpr int64_t kUnsettledFileSeconds = 10;

  void SetTokenFolder(const std::string& folder) { tokenFolder_ = folder; }
  void SetDataPath(const std::string& dataPath) { dataPath_ = dataPath; }
  void SetCredential(const std::string& credential) { credential_ = credential; }

  SignInAnswer Call(const SignInRequest& request, const SignInProxy& proxy,
                    const SignInRenewal& renewal = SignInRenewal());

  // What the token file of `tokenFolder` now is, by lstat (file, size, change times): another text
  // once it was written, replaced, touched or removed; "" while it cannot be seen. Opens nothing.
  static std::string TokenFileStamp(const std::string& tokenFolder);

  // Test seam: called once the renewed tokens are written and flushed beside the token file, right
  // before the file is looked at and replaced.
  void SetBeforeReplaceForTests(std::function<void()> hook) { beforeReplace_ = std::move(hook); }

  const std::string& TokenFolder() const { return tokenFolder_; }
  const std::string& DataPath() const { return dataPath_; }

 private:
  std::string tokenFolder_;
  std::string dataPath_;
  std::string credential_;
  std::function<void()> beforeReplace_;
};

}  // namespace Platform
