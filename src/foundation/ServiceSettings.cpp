#include "foundation/ServiceSettings.h"

#include <memory>
#include <mutex>

#include "platform/Locations.h"
#include "platform/SecretsFile.h"

namespace UtilsLib {
namespace {

// Every cipher takes the first 16 bytes of the vector; a shorter one would make every verb fail
// its check without a word.
constexpr size_t kInitVectorLength = 16;

std::mutex& SettingsLock() {
  static std::mutex lock;
  return lock;
}

// The settings in force; null until loaded or set. Set overwrites them in place, so a reference
// handed out by Get stays valid.
std::unique_ptr<ServiceSettings>& Current() {
  static std::unique_ptr<ServiceSettings> current;
  return current;
}

// The value of `name`, refused like a missing one while it is still the placeholder that the
// shipped example file (packaging/secrets.conf.example) holds for it: with it no stored password
// decrypts and no sign-in succeeds.
const std::string& RequireFilledIn(const Platform::SecretsFile& file, const std::string& name,
                                   const char* placeholder, size_t minLength = 1) {
  const std::string& value = file.Require(name, minLength);
  if (value == placeholder) {
    throw Platform::SecretsFileError("the secrets file \"" + file.path() +
                                     "\" still holds the example's "
                                     "placeholder for \"" +
                                     name + "\": replace it with the value used on this machine");
  }
  return value;
}

}  // namespace

ServiceSettings ServiceSettings::LoadFromFile(const std::string& path) {
  Platform::SecretsFile file = Platform::SecretsFile::Load(path);
  ServiceSettings s;
  s.servicePassPhrase = RequireFilledIn(file, "service_pass_phrase", "00000,0");
  s.serviceInitVector =
      RequireFilledIn(file, "service_init_vector", "0000000000000000", kInitVectorLength);
  s.signInCredential =
      RequireFilledIn(file, "sign_in_credential", "PlaceholderCredential00000000000");
  s.defaultSignInScope = RequireFilledIn(file, "default_sign_in_scope", "placeholder");
  return s;
}

const ServiceSettings& ServiceSettings::Get() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  auto& current = Current();
  if (!current)
    current = std::make_unique<ServiceSettings>(LoadFromFile(Platform::SecretsFilePath()));
  return *current;
}

void ServiceSettings::Set(const ServiceSettings& settings) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  auto& current = Current();
  if (current) {
    *current = settings;
  } else {
    current = std::make_unique<ServiceSettings>(settings);
  }
}

}  // namespace UtilsLib
