/*
 * Tests loading the secrets file into the four ServiceSettings strings, and the refusals that
 * throw Platform::SecretsFileError. Each refusal message must name the file path and the offending
 * key, and must not contain the pass phrase. Get reads the file named by OX70SVC_SECRETS_FILE
 * until a load succeeds and keeps that result. Set replaces the held value in place, so earlier
 * references see it.
 */
#include "foundation/ServiceSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/SecretsFile.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using TestSupport::ScopedEnv;
using TestSupport::TempDir;
using UtilsLib::ServiceSettings;

// One key=value line per key. The pass phrase holds a comma that must stay part of the value, and
// the vector is exactly 16 characters.
const char* const kComplete =
    "service_pass_phrase=12345,6\n"
    "service_init_vector=1234567890123456\n"
    "sisl_mw_xdxiuidobe=ZmZiCvGpGfTfQnQyBzGfEjCsKd334504\n"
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
    // Erases from the key through its newline, removing the whole line; for the last key this
    // takes the final newline too.
    content.erase(at, content.find('\n', at) + 1 - at);
    std::string path = dir.Write("secrets.conf", content, 0600);
    try {
      ServiceSettings::LoadFromFile(path);
      ADD_FAILURE() << "no error without " << name;
    } catch (const Platform::SecretsFileError& e) {
      std::string message = e.what();
      EXPECT_NE(message.find(name), std::string::npos) << message;
      EXPECT_NE(message.find(path), std::string::npos) << message;
      // The pass phrase value must not appear in the message, so a logged error does not carry the
      // secret.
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
    // Replaces the 16-character vector with a 15- or 1-character one; both must be refused like a
    // missing value.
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

// The shipped example file installs placeholders: each one stops the start like a missing value,
// named with the file, so that no verb is consumed under a pass phrase that decrypts nothing.
TEST(ServiceSettingsTest, TheExampleFilesPlaceholdersAreRefusedLikeMissingValues) {
  TempDir dir;
  // The shipped example file is read from the source tree named by OX70SVC_SOURCE_DIR, so the test
  // fails if that file is accepted or its placeholders change.
  const char* source = std::getenv("OX70SVC_SOURCE_DIR");
  ASSERT_NE(nullptr, source);
  std::ifstream in(std::string(source) + "/packaging/secrets.conf.example");
  ASSERT_TRUE(in.good());
  const std::string example((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string path = dir.Write("secrets.conf", example, 0600);
  try {
    ServiceSettings::LoadFromFile(path);
    ADD_FAILURE() << "the example file was accepted";
  } catch (const Platform::SecretsFileError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find("\"service_pass_phrase\""), std::string::npos) << message;
    EXPECT_NE(message.find("placeholder"), std::string::npos) << message;
    EXPECT_EQ(message.find("00000,0"), std::string::npos) << message;
  }
  // Each placeholder on its own, the other values real.
  const struct {
    const char* name;
    const char* placeholder;
  } placeholders[] = {{"service_pass_phrase", "00000,0"},
                      {"service_init_vector", "0000000000000000"},
                      {"sign_in_credential", "PlaceholderCredential00000000000"},
                      {"default_sign_in_scope", "placeholder"}};
  for (const auto& p : placeholders) {
    SCOPED_TRACE(p.name);
    // Confirms that each placeholder appears verbatim in the example file, so this list stays tied
    // to what is shipped.
    ASSERT_NE(example.find(std::string(p.name) + "=" + p.placeholder + "\n"), std::string::npos);
    std::string content = kComplete;
    // Position just past "name="; find hits each key at the start of its own line in kComplete.
    const size_t at = content.find(p.name) + std::strlen(p.name) + 1;
    content.replace(at, content.find('\n', at) - at, p.placeholder);
    try {
      ServiceSettings::LoadFromFile(dir.Write("secrets.conf", content, 0600));
      ADD_FAILURE() << "the placeholder was accepted";
    } catch (const Platform::SecretsFileError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + p.name + "\""), std::string::npos)
          << e.what();
    }
  }
}

TEST(ServiceSettingsTest, GetLoadsTheSecretsFileOnceUnlessSet) {
  TempDir dir;
  std::string path = dir.File("secrets.conf");
  ScopedEnv env("OX70SVC_SECRETS_FILE", path);
  // With no file at the path Get throws and keeps nothing, so the next call tries the file again.
  EXPECT_THROW(ServiceSettings::Get(), Platform::SecretsFileError);  // no file yet

  dir.Write("secrets.conf", kComplete, 0600);
  const ServiceSettings& loaded = ServiceSettings::Get();
  EXPECT_EQ(loaded.servicePassPhrase, "12345,6");

  dir.Write("secrets.conf", "broken", 0600);
  // The file now holds garbage, yet Get returns the values loaded above: once a load succeeds, the
  // file is not read again.
  EXPECT_EQ(ServiceSettings::Get().serviceInitVector, "1234567890123456");  // not read again

  ServiceSettings other;
  other.servicePassPhrase = "99999,9";
  ServiceSettings::Set(other);
  EXPECT_EQ(ServiceSettings::Get().servicePassPhrase, "99999,9");
  // Set assigns into the object Get returned, so the reference taken earlier still points at it
  // and sees the new phrase.
  EXPECT_EQ(loaded.servicePassPhrase, "99999,9");  // earlier references stay valid
}

}  // namespace
