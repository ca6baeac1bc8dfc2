/*
 * Builds the sign-in token folder for a dataset, sets up a sign-in provider with that folder, the
 * data path and the configured credential, sends one fixed sign-in request through the configured
 * proxy, and turns the answer or any exception into a ServerStartAuthResult. SignInTokenFolder
 * runs first because an empty folder stops the call before any provider is made. Every failure
 * goes through Fail, so the function returns a result instead of throwing.
 */
#include "verb_service/ServerStartAuth.h"

#include <cstring>
#include <exception>
#include <new>

#include "foundation/Constants.h"
#include "foundation/Logger.h"
#include "foundation/ServiceSettings.h"
#include "platform/Locations.h"
#include "platform/SignInProvider.h"
#include "store/ProxySettings.h"

namespace {

// The token folder is built in a buffer of 260 characters: at most 259 fit.
constexpr size_t kMaxTokenFolderLength = 259;
// The application identifier the service is registered with at the identity service.
constexpr const char* kApplicationId = "70LEDGVault";
constexpr const char* kSignInState = "state";

// Copies up to the first NUL or `capacity` characters, whichever comes first, so a field that
// fills its whole buffer without a terminator is never read past its end.
std::string FixedText(const char* field, size_t capacity) {
  return std::string(field, strnlen(field, capacity));
}

// Without useProxy the default SignInProxy is returned untouched. User and password are copied
// only when hasCredentials is set.
Platform::SignInProxy ProxyDescription(const DatabaseLib::ProxySettings& settings) {
  constexpr size_t n = DatabaseLib::ProxySettings::kTextCapacity;
  Platform::SignInProxy proxy;
  if (!settings.useProxy) return proxy;  // only the use-proxy property
  proxy.useProxy = true;
  proxy.address = FixedText(settings.address, n);
  proxy.domain = FixedText(settings.domain, n);
  proxy.option = 0;
  proxy.hasCredentials = settings.hasCredentials;
  if (settings.hasCredentials) {
    proxy.user = FixedText(settings.user, n);
    proxy.password = FixedText(settings.password, n);
  }
  return proxy;
}

// Resets the whole result first, so success, dataPath, token or provider set before the failure
// never come back next to an error. `passing` is false unless the caller says otherwise.
void Fail(ServerStartAuthResult& result, const std::string& text, int32_t code,
          bool passing = false) {
  result = ServerStartAuthResult();
  result.errorText = text;
  result.resultCode = code;
  result.passing = passing;
}

}  // namespace

// Backslashes in the suffix become '/', and separators in dataPath become '_'. For example,
// "C:/data" adds "C__data" after the suffix and '/'. An unknown local data folder or a result
// longer than 259 characters gives "".
std::string SignInTokenFolder(const std::string& dataPath) {
  const std::string base = Platform::LocalAppDataDir();
  if (base.empty()) return "";
  std::string suffix = UtilsLib::TokenFolderSuffix;
  for (char& c : suffix) {
    if (c == '\\') c = '/';
  }
  std::string folder = base + suffix + "/";
  for (char c : dataPath) folder += (c == '/' || c == ':' || c == '\\') ? '_' : c;
  return folder.size() > kMaxTokenFolderLength ? "" : folder;
}

ServerStartAuthResult ServerStartAuth(const std::string& dataPath,
                                      const DatabaseLib::ProxySettings& proxy,
                                      const Platform::SignInRenewal& renewal) {
  ServerStartAuthResult result;
  try {
    // Make the provider: token folder, data path, credential, in this order.
    const std::string folder = SignInTokenFolder(dataPath);
    // An empty folder is the only failure signal of SignInTokenFolder. Both of its causes are
    // named in the text because the caller cannot tell them apart.
    if (folder.empty()) {
      Fail(result,
           "The sign-in token folder for " + dataPath +
               " cannot be built: the local data folder is unknown (set XDG_DATA_HOME or HOME) or "
               "the path is longer than 259 characters.",
           Platform::SignInError::kFailureCode);
      return result;
    }
    const UtilsLib::ServiceSettings& settings = UtilsLib::ServiceSettings::Get();
    // Held by shared_ptr so the result can keep the provider alive after this call when the user
    // must act.
    auto provider = std::make_shared<Platform::SignInProvider>();
    provider->SetTokenFolder(folder);
    provider->SetDataPath(dataPath);
    provider->SetCredential(settings.signInCredential);

    Platform::SignInRequest request;
    request.responseType = UtilsLib::SignInCodeText;
    request.scope = settings.defaultSignInScope;
    request.state = kSignInState;
    request.prompt = "";
    request.applicationId = kApplicationId;
    request.option = 0;

    const Platform::SignInAnswer answer = provider->Call(request, ProxyDescription(proxy), renewal);
    // A failed write-back of renewed tokens is only logged. The answer's success still decides the
    // result.
    if (!answer.storeFailure.empty()) {
      LoggingLib::Logger::Instance().Log(
          1, 4, "ServerStartAuth The renewed sign-in tokens of %s were not stored: %s",
          dataPath.c_str(), answer.storeFailure.c_str());
    }
    if (answer.success) {
      result.success = true;
      result.dataPath = dataPath;
      // The provider is kept only in this branch, and the token stays empty. The interaction text
      // goes both to the log and to the caller.
      if (answer.userInteractionRequired) {
        // What the user has to do, and for a missing sign-in the token file looked for.
        LoggingLib::Logger::Instance().Log(1, 4, "ServerStartAuth %s", answer.message.c_str());
        result.provider = provider;
        result.userInteractionRequired = true;
        result.interactionText = answer.message;
      } else {
        result.token = std::string(UtilsLib::BearerPrefix) + answer.accessToken;
      }
    }
  } catch (const Platform::SignInError& e) {
    // A SignInError keeps its own code and passing flag. bad_alloc is marked passing. Any other
    // exception gets the generic failure code and is not passing.
    Fail(result, e.what(), e.Code(), e.IsPassing());
  } catch (const std::bad_alloc& e) {
    Fail(result, e.what(), Platform::SignInError::kFailureCode, true);  // memory short for a moment
  } catch (const std::exception& e) {
    Fail(result, e.what(), Platform::SignInError::kFailureCode);
  } catch (...) {
    Fail(result, "Unknown failure of the sign-in", Platform::SignInError::kFailureCode);
  }
  return result;
}
