/*
 * Reads the proxy SETTINGS row through ServerDatabase::GetProxySettings into a fixed ProxySettings
 * record, decrypting the password with the service pass phrase and vector that SetUp installs.
 * Texts are cut to the record's capacity and zero-filled after their end. Flags are parsed from
 * text, and a missing row clears the whole record. Every check starts from a record full of
 * garbage, so any byte left unwritten shows.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/ServiceSettings.h"
#include "store/ServerDatabase.h"
#include "support/StoreHome.h"
#include "support/StoreSchema.h"

namespace DatabaseLib {
namespace {

// Test secrets. The cipher texts below were made outside our code with
//   openssl enc -aes-128-cbc -iv $(printf '1234567890123456' | xxd -p)
//       -K $(printf '12345,6' | openssl dgst -md5 -binary | xxd -p)
// (AES-128-CBC, PKCS #7 padding, key = MD5 of the pass phrase, vector = the 16 characters).
constexpr const char* kPassPhrase = "12345,6";
constexpr const char* kInitVector = "1234567890123456";
constexpr const char* kEncryptedPlain = "X'214ff32d9c99bffbbde886695908da47'";     // "Pr0xy pa'ss"
constexpr const char* kEncryptedWithZero = "X'f38c6e82bfc25fc7571987f4c900bd82'";  // "secret-67"

class ServerDatabaseProxyTest : public ::testing::Test {
 protected:
  // The store takes its decryption secrets from the installed service settings, so they must be
  // set before any read.
  void SetUp() override {
    UtilsLib::ServiceSettings secrets;
    secrets.servicePassPhrase = kPassPhrase;
    secrets.serviceInitVector = kInitVector;
    secrets.signInCredential = "unused";
    secrets.defaultSignInScope = "unused";
    UtilsLib::ServiceSettings::Set(secrets);
  }

  // Replaces the SETTINGS rows with one row of SQL literals.
  void SetRow(const std::string& useProxy, const std::string& address, const std::string& user,
              const std::string& password, const std::string& domain) {
    // The values are joined raw into the SQL, so callers pass literals that are already quoted,
    // such as 'jo''e' for jo'e.
    TestSupport::ExecSql(home_.DatabasePath(),
                         "DELETE FROM SETTINGS; INSERT INTO SETTINGS VALUES(" + useProxy + "," +
                             address + "," + user + "," + password + "," + domain + ");");
  }

  // A record filled with garbage, as a caller's uninitialised one may be.
  static ProxySettings Dirty() {
    ProxySettings settings;
    // Filling with 0xAB makes any byte the store leaves unwritten show up.
    std::memset(&settings, 0xAB, sizeof settings);
    return settings;
  }

  // Checks that every byte from `from` to the end is zero, proving the field is cleared past its
  // terminator.
  static bool AllZeroFrom(const char (&field)[ProxySettings::kTextCapacity], size_t from) {
    for (size_t i = from; i < ProxySettings::kTextCapacity; ++i) {
      if (field[i] != 0) return false;
    }
    return true;
  }

  TestSupport::StoreHome home_;
  ServerDatabase store_;
};

TEST_F(ServerDatabaseProxyTest, ReadsTheRowAndDecryptsThePassword) {
  SetRow("1", "'proxy.example:8080'", "'jo''e'", kEncryptedPlain, "'CORP'");
  ProxySettings settings = Dirty();
  ASSERT_TRUE(store_.GetProxySettings(settings));
  EXPECT_TRUE(settings.useProxy);
  EXPECT_STREQ("proxy.example:8080", settings.address);
  EXPECT_TRUE(settings.hasCredentials);
  EXPECT_STREQ("CORP", settings.domain);
  EXPECT_STREQ("jo'e", settings.user);
  EXPECT_STREQ("Pr0xy pa'ss", settings.password);
  // Zero from strlen onward means the whole tail after the text was cleared.
  EXPECT_TRUE(AllZeroFrom(settings.address, std::strlen(settings.address)));
  EXPECT_TRUE(AllZeroFrom(settings.password, std::strlen(settings.password)));
}

// Cipher text is read whole: a zero byte inside it does not cut the password short.
TEST_F(ServerDatabaseProxyTest, CipherTextHoldingAZeroByteDecrypts) {
  // The NULL domain reads as an empty string.
  SetRow("1", "'p'", "'u'", kEncryptedWithZero, "NULL");
  ProxySettings settings = Dirty();
  ASSERT_TRUE(store_.GetProxySettings(settings));
  EXPECT_STREQ("secret-67", settings.password);
  EXPECT_STREQ("", settings.domain);
}

TEST_F(ServerDatabaseProxyTest, PasswordThatCannotBeDecryptedStaysEmpty) {
  // Text that is not a cipher, an empty string and NULL all leave an all-zero password, yet the
  // row still counts as found.
  for (const char* password : {"'not a cipher'", "''", "NULL"}) {
    SetRow("1", "'p'", "'u'", password, "'d'");
    ProxySettings settings = Dirty();
    EXPECT_TRUE(store_.GetProxySettings(settings)) << password;
    EXPECT_TRUE(AllZeroFrom(settings.password, 0)) << password;
  }
}

TEST_F(ServerDatabaseProxyTest, UseProxyReadsAsANumberWithBase) {
  // useProxy is parsed as a number with a base prefix, and any nonzero value is true: "0x10" is
  // 16, "010" is octal 8, "-1" is nonzero. Empty, NULL and "yes" give 0.
  const std::pair<std::string, bool> cases[] = {{"1", true},     {"'0x10'", true}, {"'010'", true},
                                                {"'-1'", true},  {"0", false},     {"''", false},
                                                {"NULL", false}, {"'yes'", false}};
  for (const auto& [useProxy, expected] : cases) {
    SetRow(useProxy, "'p'", "''", "NULL", "NULL");
    ProxySettings settings = Dirty();
    ASSERT_TRUE(store_.GetProxySettings(settings));
    EXPECT_EQ(expected, settings.useProxy) << useProxy;
    // An empty user means no credentials.
    EXPECT_FALSE(settings.hasCredentials);
    EXPECT_STREQ("", settings.user);
  }
}

// Each field holds at most 254 characters plus a terminator: 300 and 255 are cut to 254, and 254
// fits exactly.
TEST_F(ServerDatabaseProxyTest, LongTextsAreCutTo254Characters) {
  const std::string address(300, 'a');
  SetRow("1", "'" + address + "'", "'" + std::string(255, 'u') + "'", "NULL",
         "'" + std::string(254, 'd') + "'");
  ProxySettings settings = Dirty();
  ASSERT_TRUE(store_.GetProxySettings(settings));
  EXPECT_EQ(std::string(254, 'a'), settings.address);
  EXPECT_EQ(std::string(254, 'u'), settings.user);
  EXPECT_EQ(std::string(254, 'd'), settings.domain);
  EXPECT_EQ('\0', settings.address[254]);
}

TEST_F(ServerDatabaseProxyTest, NoRowGivesFalseAndAClearedRecord) {
  ProxySettings settings = Dirty();
  // With no row the call returns false and zeroes every byte of the record.
  EXPECT_FALSE(store_.GetProxySettings(settings));
  ProxySettings zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(0, std::memcmp(&zero, &settings, sizeof settings));
}

TEST_F(ServerDatabaseProxyTest, OnlyTheFirstRowCounts) {
  // Only the row that comes back first is read, here the first one inserted.
  TestSupport::ExecSql(home_.DatabasePath(),
                       "INSERT INTO SETTINGS VALUES(0, 'first', '', NULL, NULL);"
                       "INSERT INTO SETTINGS VALUES(1, 'second', 'u', NULL, NULL);");
  ProxySettings settings = Dirty();
  ASSERT_TRUE(store_.GetProxySettings(settings));
  EXPECT_STREQ("first", settings.address);
  EXPECT_FALSE(settings.useProxy);
}

}  // namespace
}  // namespace DatabaseLib
