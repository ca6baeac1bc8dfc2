#pragma once

#include <string>

#include "foundation/CriticalSection.h"

namespace UtilsLib {

// Sync feeds of a dataset (compared exactly, case-sensitively). Only "/$verb" is synchronised.
inline constexpr const char* ResourceKindData = "/data";
inline constexpr const char* ResourceKindFiles = "/files";
inline constexpr const char* ResourceKindVerb = "/$verb";

// The first text the sign-in call sets on its sign-in request.
inline constexpr const char* SignInCodeText = "code";
// Appended to the local application data folder to make the sign-in token folder.
inline constexpr const char* TokenFolderSuffix = "\\Oxlo\\Zqb\\Ledger\\Quorate";
// Put before every access token the sign-in call returns.
inline constexpr const char* BearerPrefix = "Bearer ";
// Name prefix of a dataset gate's pause event.
inline constexpr const char* PauseEventPrefix = "OIDPE";

// The lock held around every sign-in with the token folder `tokenFolder` (one lock per folder, so
// that a renewal waits only for sign-ins of the same token file). The same folder always gives the
// same lock; locks are made on first use and never destroyed. Thread-safe.
CriticalSection& TokenFetchLock(const std::string& tokenFolder);

// Converts narrow text to the HTTP library's string type. On this platform narrow text is UTF-8
// and the library's strings are UTF-8 std::string too, so the text is kept as it is, up to its
// first NUL; byte sequences that are not valid UTF-8 become U+FFFD. Thread-safe.
std::string AnsiToWide(const std::string& text);

}  // namespace UtilsLib
