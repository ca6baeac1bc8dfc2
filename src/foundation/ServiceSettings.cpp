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

}  // namespace

ServiceSettings ServiceSettings::LoadFromFile(const std::string& path) {
  Platform::SecretsFile file = Platform::SecretsFile::Load(path);
  ServiceSettings s;
  s.servicePassPhrase = file.Require("service_pass_phrase");
  s.serviceInitVector = file.Require("service_init_vector", kInitVectorLength);
  s.signInCredential = file.Require("sign_in_credential");
  s.defaultSignInScope = file.Require("default_sign_in_scope");
  return s;
}

const ServiceSettings& ServiceSettings::Get() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  auto& current = Current();
  if (!current) current = std::make_unique<ServiceSettings>(LoadFromFile(Platform::SecretsFilePath()));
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
