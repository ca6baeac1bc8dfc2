#pragma once

#include <string>

namespace UtilsLib {

// Secret settings of the service, read from the secrets file (Platform::SecretsFilePath()):
//   service_pass_phrase    -> servicePassPhrase   (pass phrase of the service-wide cipher)
//   service_init_vector    -> serviceInitVector   (16 characters, every cipher's vector; a shorter
//                                                   value is refused like a missing one)
//   sign_in_credential     -> signInCredential    (handed to the sign-in call)
//   default_sign_in_scope  -> defaultSignInScope  (sign-in scope unless the registry replaces it)
// A value that is still the shipped example file's placeholder is refused like a missing one. The
// values are never logged or shown.
struct ServiceSettings {
  std::string servicePassPhrase;
  std::string serviceInitVector;
  std::string signInCredential;
  std::string defaultSignInScope;

  // The settings in force. On first use, when Set has not been called, loads them from
  // Platform::SecretsFilePath() (throws Platform::SecretsFileError naming the file and value when
  // that fails; the next call tries again). The reference stays valid for the life of the process
  // (Set overwrites what it refers to). Thread-safe against other Get calls.
  static const ServiceSettings& Get();
  // Replaces the settings in force. For start-up and tests, before other threads read them.
  static void Set(const ServiceSettings& settings);
  // Reads all four values from the secrets file at `path`; throws Platform::SecretsFileError
  // naming the file and the first missing (too short, or placeholder) value, or when the file is
  // not private (see Platform::SecretsFile::Load).
  static ServiceSettings LoadFromFile(const std::string& path);
};

}  // namespace UtilsLib
