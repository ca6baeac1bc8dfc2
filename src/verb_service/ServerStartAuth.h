#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/SignInProvider.h"

namespace DatabaseLib {
struct ProxySettings;
}

// The answer of one sign-in call. It keeps the sign-in provider only when the user must act; the
// provider is released with the last copy of the result.
struct ServerStartAuthResult {
  bool success = false;                  // the sign-in answered and reported success
  std::string errorText;                 // why the call failed (never holds a secret)
  bool userInteractionRequired = false;  // the user must act before a token can be issued
  std::string interactionText;           // what the user has to do
  std::string token;     // "Bearer " + access token; only on success without interaction
  std::string dataPath;  // copied on success
  std::shared_ptr<Platform::SignInProvider> provider;  // kept only when the user must act
  int32_t resultCode = 0;                              // code of a caught failure, 0 otherwise
  // With success false: the failure may pass by itself (the identity service could not be reached
  // or read, descriptors or memory ran short, or a renewal was not allowed), so the sign-in is
  // worth trying again later; false for a failure that the user or the desktop product must mend.
  bool passing = false;
};

// Obtains a bearer token for the dataset at dataPath from the sign-in module. The token folder is
// the local application data folder + "/Oxlo/Zqb/Ledger/Quorate/" + dataPath with every '/', ':'
// and '\' replaced by '_' (SignInTokenFolder); it must fit in 259 characters. The sign-in gets that
// folder, the data path, the sign-in credential, a request ("code", the sign-in scope setting,
// "state", "", "70LEDGVault") and the proxy settings.
//
// Never throws: a folder that cannot be built or is too long, an unreadable or unsafe token file
// and a failed token renewal come back as success false with errorText and resultCode, and passing
// set when the sign-in module said the failure may pass (Platform::SignInError::IsPassing); a token
// file that is missing or holds no refresh token, and a refused renewal, come back as success true
// with userInteractionRequired and a message saying what to do (also logged, trace 1, category
// 4: for a missing file it names the path looked for). Renewed tokens that were not written back
// (the file changed meanwhile, or the write failed) are logged (trace 1, category 4, no token) and
// the token is returned. `renewal` says whether a renewal
// may start and which token the cloud refused (Platform::SignInRenewal). Callers serialise calls
// of the same token folder with its TokenFetchLock (the token provider does).
ServerStartAuthResult ServerStartAuth(
    const std::string& dataPath, const DatabaseLib::ProxySettings& proxy,
    const Platform::SignInRenewal& renewal = Platform::SignInRenewal());

// The token folder of dataPath, or "" when the local application data folder is unknown or the
// result would exceed 259 characters.
std::string SignInTokenFolder(const std::string& dataPath);
