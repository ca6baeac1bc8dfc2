#include "foundation/ServiceSettings.h"

#include <gtest/gtest.h>

#include "platform/SecretsFile.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using TestSupport::ScopedEnv;
using TestSupport::TempDir;
using UtilsLib::ServiceSettings;

const char* const kComplete =
    "service_pass_phrase=12345,6\n"
    "service_init_vector=1234567890123456\n"
    "sign_in_credential=AbCdEfGhIjKlMnOpQrStUvWxYz012345\n"
    "default_sign_in_scope=openid.test\n";

TEST(ServiceSettingsTest, LoadsTheFourValues) {
  TempDir dir;
  ServiceSettings s = ServiceSettings::LoadFromFile(dir.Write("secrets.conf", kComplete, 0600));
  EXPECT_EQ(s.servicePassPhrase, "12345,6");
  EXPECT_EQ(s.serviceInitVector, "1234567890123456");
  EXPECT_EQ(s.signInCredential, "AbCdEfGhIjKlMnOpQrStUvWxYz012345");
  EXPECT_EQ(s.defaultSignInScope, "openid.test");
}

TEST(ServiceSettingsTest, EachMissingValueIsNamed) {
  TempDir dir;
  for (const char* name : {"service_pass_phrase", "service_init_vector", "sign_in_credential",
                           "default_sign_in_scope"}) {
    std::string content = kComplete;
    size_t at = content.find(name);
    content.erase(at, content.find('\n', at) + 1 - at);
    std::string path = dir.Write("secrets.conf", content, 0600);
    try {
      ServiceSettings::LoadFromFile(path);
      ADD_FAILURE() << "no error without " << name;
    } catch (const Platform::SecretsFileError& e) {
      std::string message = e.what();
      EXPECT_NE(message.find(name), std::string::npos) << message;
      EXPECT_NE(message.find(path), std::string::npos) << message;
      EXPECT_EQ(message.find("12345,6"), std::string::npos) << message;
    }
  }
}

// Every cipher takes 16 bytes of the vector: a shorter one must stop the start, not make every verb
// fail its check in silence.
TEST(ServiceSettingsTest, AShortInitVectorIsRefusedLikeAMissingOne) {
  TempDir dir;
  for (const char* vector : {"123456789012345", "1"}) {
    SCOPED_TRACE(vector);
    std::string content = kComplete;
    content.replace(content.find("1234567890123456"), 16, vector);
    std::string path = dir.Write("secrets.conf", content, 0600);
    try {
      ServiceSettings::LoadFromFile(path);
      ADD_FAILURE() << "a short vector was accepted";
    } catch (const Platform::SecretsFileError& e) {
      std::string message = e.what();
      EXPECT_NE(message.find("service_init_vector"), std::string::npos) << message;
      EXPECT_NE(message.find(path), std::string::npos) << message;
    }
  }
}

TEST(ServiceSettingsTest, GetLoadsTheSecretsFileOnceUnlessSet) {
  TempDir dir;
  std::string path = dir.File("secrets.conf");
  ScopedEnv env("OX70SVC_SECRETS_FILE", path);
  EXPECT_THROW(ServiceSettings::Get(), Platform::SecretsFileError);  // no file yet

  dir.Write("secrets.conf", kComplete, 0600);
  const ServiceSettings& loaded = ServiceSettings::Get();
  EXPECT_EQ(loaded.servicePassPhrase, "12345,6");

  dir.Write("secrets.conf", "broken", 0600);
  EXPECT_EQ(ServiceSettings::Get().serviceInitVector, "1234567890123456");  // not read again

  ServiceSettings other;
  other.servicePassPhrase = "99999,9";
  ServiceSettings::Set(other);
  EXPECT_EQ(ServiceSettings::Get().servicePassPhrase, "99999,9");
  EXPECT_EQ(loaded.servicePassPhrase, "99999,9");  // earlier references stay valid
}

}  // namespace
