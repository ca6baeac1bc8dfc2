// The logger's writer thread runs while a test captures its lines.
// Label: threaded
#include "verb_service/ServerStartAuth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>

#include "foundation/ServiceSettings.h"
#include "platform/SignInError.h"
#include "store/ProxySettings.h"
#include "support/FakeCloud.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using TestSupport::ReadFile;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

constexpr const char* kCredential = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";

DatabaseLib::ProxySettings Proxy(const std::string& address = "") {
  DatabaseLib::ProxySettings p;
  std::memset(&p, 0, sizeof p);
  if (!address.empty()) {
    p.useProxy = true;
    std::strncpy(p.address, address.c_str(), sizeof p.address - 1);
  }
  return p;
}

class ServerStartAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UtilsLib::ServiceSettings settings;
    settings.signInCredential = kCredential;
    settings.defaultSignInScope = "scope.ledgr";
    UtilsLib::ServiceSettings::Set(settings);
  }
  // Writes the dataset's token file (mode 0600 unless told) and returns its path.
  std::string WriteTokens(const std::string& folderName, const std::string& json,
                          mode_t mode = 0600) {
    const std::string path =
        data_.Write("Oxlo/Zqb/Ledger/Quorate/" + folderName + "/token.json", json);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  TempDir data_;
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.path()};
};

TEST_F(ServerStartAuthTest, TokenFolderNames) {
  const std::string base = data_.path() + "/Oxlo/Zqb/Ledger/Quorate/";
  struct Case {
    std::string dataPath, folder;
  } cases[] = {
      {"C:\\Acc/Co:1", base + "C__Acc_Co_1"},
      {"/srv/ledger/Acme Ltd", base + "_srv_ledger_Acme Ltd"},
      {"\\\\server\\share\\Co", base + "__server_share_Co"},
      {"", base},
  };
  for (const auto& c : cases) EXPECT_EQ(SignInTokenFolder(c.dataPath), c.folder) << c.dataPath;

  // 259 characters fit, 260 do not.
  const std::string fits(259 - base.size(), 'a');
  EXPECT_EQ(SignInTokenFolder(fits).size(), 259u);
  EXPECT_EQ(SignInTokenFolder(fits + "a"), "");

  ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/svc");
  EXPECT_EQ(SignInTokenFolder("/d"), "/home/svc/.local/share/Oxlo/Zqb/Ledger/Quorate/_d");
}

TEST_F(ServerStartAuthTest, ValidTokenComesBackAsBearerValue) {
  WriteTokens("C__Data_Co1", R"({"access_token":"eyJ.access.token","expires_at":4102444800})");
  ServerStartAuthResult r = ServerStartAuth("C:\\Data\\Co1", Proxy());
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.userInteractionRequired);
  EXPECT_EQ(r.token, "Bearer eyJ.access.token");
  EXPECT_EQ(r.dataPath, "C:\\Data\\Co1");
  EXPECT_EQ(r.provider, nullptr);
  EXPECT_EQ(r.errorText, "");
  EXPECT_EQ(r.resultCode, 0);
}

TEST_F(ServerStartAuthTest, MissingSignInAsksTheUserAndKeepsTheProvider) {
  TestSupport::LogCapture log;
  ServerStartAuthResult r = ServerStartAuth("/srv/ledger/Nobody", Proxy());
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.userInteractionRequired);
  EXPECT_NE(r.interactionText.find("sign in"), std::string::npos) << r.interactionText;
  EXPECT_EQ(r.token, "");
  EXPECT_NE(r.provider, nullptr);
  // The operator learns from the log where the token file was looked for.
  const std::string tokenFile =
      data_.path() + "/Oxlo/Zqb/Ledger/Quorate/_srv_ledger_Nobody/token.json";
  EXPECT_NE(r.interactionText.find(tokenFile), std::string::npos) << r.interactionText;
  EXPECT_TRUE(log.Contains(r.interactionText)) << log.Text();
}

TEST_F(ServerStartAuthTest, FailuresComeBackInTheResult) {
  const std::string open =
      WriteTokens("_srv_open", R"({"access_token":"t","expires_at":4102444800})", 0644);
  // Written an hour ago: not a file the desktop product is in the middle of writing.
  const struct timeval hourAgo = {static_cast<time_t>(std::time(nullptr) - 3600), 0};
  const struct timeval times[2] = {hourAgo, hourAgo};
  ASSERT_EQ(utimes(open.c_str(), times), 0);
  WriteTokens("_srv_expired", R"({"access_token":"t","expires_at":1,"refresh_token":"r",)"
                              R"("token_endpoint":"https://127.0.0.1:1/t"})");
  Platform::SignInRenewal noRenewal;
  noRenewal.allowed = false;
  struct Case {
    const char* what;
    std::string dataPath;
    const char* expected;
    Platform::SignInRenewal renewal;
    bool passing;  // worth trying again later
  } cases[] = {
      {"path too long", std::string(300, 'p'), "259", {}, false},
      {"file open to others", "/srv/open", "0600", {}, false},
      {"identity service unreachable", "/srv/expired", "failed", {}, true},
      {"no renewal allowed", "/srv/expired", "no renewal starts", noRenewal, true},
  };
  for (const auto& c : cases) {
    ServerStartAuthResult r = ServerStartAuth(c.dataPath, Proxy(), c.renewal);
    EXPECT_EQ(r.passing, c.passing) << c.what;
    EXPECT_FALSE(r.success) << c.what;
    EXPECT_FALSE(r.userInteractionRequired) << c.what;
    EXPECT_EQ(r.token, "") << c.what;
    EXPECT_NE(r.errorText.find(c.expected), std::string::npos) << c.what << ": " << r.errorText;
    EXPECT_EQ(r.resultCode, Platform::SignInError::kFailureCode) << c.what;
  }
  ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv noHome("HOME", "");
  // With neither variable the password database still names a home folder; the call must not fail
  // in a way that escapes.
  ServerStartAuthResult r = ServerStartAuth("/srv/x", Proxy());
  EXPECT_EQ(r.token, "");
}

// An expired token is renewed with the credential and scope settings, through the proxy settings.
TEST_F(ServerStartAuthTest, ExpiredTokenIsRenewedWithTheSettings) {
  TestSupport::FakeCloud cloud;
  cloud.SetState(R"({"oauth": {"client_id": "70LEDGVault", "client_secret": ")" +
                 std::string(kCredential) +
                 R"(", "grants": [], "refresh_tokens": {"rt-7": {"access_token": "renewed.token",
                     "expires_in": 600}}}})");
  const std::string file = WriteTokens(
      "_srv_co",
      R"({"access_token":"old","expires_at":1,"refresh_token":"rt-7","token_endpoint":")" +
          cloud.BaseUrl() + R"(/oauth/token"})");

  // Through a proxy that does not answer: the renewal fails and the refresh token is not spent.
  ServerStartAuthResult viaProxy = ServerStartAuth("/srv/co", Proxy("http://127.0.0.1:1"));
  EXPECT_FALSE(viaProxy.success);
  EXPECT_NE(viaProxy.errorText.find("renewal"), std::string::npos) << viaProxy.errorText;
  EXPECT_TRUE(cloud.Requests().empty());

  ServerStartAuthResult r = ServerStartAuth("/srv/co", Proxy());
  ASSERT_TRUE(r.success) << r.errorText;
  EXPECT_EQ(r.token, "Bearer renewed.token");
  const std::string state = cloud.GetState();
  EXPECT_NE(state.find(R"("scope": "scope.ledgr")"), std::string::npos) << state;
  EXPECT_NE(ReadFile(file).find("renewed.token"), std::string::npos);
}

// The desktop product signs in again (a new file renamed over the token file) as the renewal goes
// on the wire: its sign-in stays, and the log says that the renewed tokens were not stored, naming
// no token.
TEST_F(ServerStartAuthTest, RenewedTokensNotStoredAreLogged) {
  TestSupport::FakeCloud cloud;
  cloud.SetState(R"({"oauth": {"client_id": "70LEDGVault", "client_secret": null, "grants": [],
      "refresh_tokens": {"rt-7": {"access_token": "renewed.token", "expires_in": 600,
                                  "refresh_token": "rt-8"}}}})");
  const std::string endpoint = cloud.BaseUrl() + "/oauth/token";
  const std::string file = WriteTokens(
      "_srv_co",
      R"({"access_token":"old","expires_at":1,"refresh_token":"rt-7","token_endpoint":")" +
          endpoint + R"("})");
  const std::string signedIn =
      R"({"access_token":"desktop.token","expires_at":4102444800,"refresh_token":"rt-desktop",)"
      R"("token_endpoint":")" +
      endpoint + R"("})";
  Platform::SignInRenewal renewal;
  int started = 0;
  renewal.onRenewalStart = [&] {
    ++started;
    const std::string staged = WriteTokens("_srv_co/new", signedIn);
    EXPECT_EQ(rename(staged.c_str(), file.c_str()), 0);
  };
  TestSupport::LogCapture log;
  const ServerStartAuthResult r = ServerStartAuth("/srv/co", Proxy(), renewal);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(r.token, "Bearer renewed.token");
  EXPECT_EQ(ReadFile(file), signedIn);
  EXPECT_TRUE(
      log.Contains("ServerStartAuth The renewed sign-in tokens of /srv/co were not stored: "
                   "the token file " +
                   file + " no longer holds the tokens renewed"))
      << log.Text();
  for (const char* secret : {"renewed.token", "rt-8", "rt-7", "desktop.token", "rt-desktop"}) {
    EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret;
  }

  // A token that needs no renewal starts none.
  EXPECT_EQ(ServerStartAuth("/srv/co", Proxy(), renewal).token, "Bearer desktop.token");
  EXPECT_EQ(started, 1);
}

// Moves the times a token file holds `seconds` into the past, as if that long had gone by.
void AgeTokenFile(const std::string& path, int64_t seconds) {
  const std::string text = ReadFile(path);
  const std::regex time("\"(expires_at|renewed_at)\":([0-9]+)");
  std::string aged;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), time), end; it != end; ++it) {
    aged.append(last, (*it)[0].first);
    aged += "\"" + (*it)[1].str() + "\":" + std::to_string(std::stoll((*it)[2].str()) - seconds);
    last = (*it)[0].second;
  }
  aged.append(last, text.cend());
  std::ofstream(path, std::ios::trunc) << aged;
}

// A token that lives 30 s: while it lives it is sent as it is, its renewal not repeated at every
// request; within its last seconds it is renewed, never sent past the expiry it was given (the
// server would reject it at every attempt).
TEST_F(ServerStartAuthTest, ATokenThatLives30SecondsIsRenewedBeforeItDies) {
  TestSupport::FakeCloud cloud;
  cloud.SetState(R"({"oauth": {"client_id": "70LEDGVault", "client_secret": null, "grants": [],
      "refresh_tokens": {"rt-1": {"access_token": "short.1", "expires_in": 30, "refresh_token": "rt-2"},
                         "rt-2": {"access_token": "short.2", "expires_in": 30, "refresh_token": "rt-3"}}}})");
  const std::string file = WriteTokens(
      "_srv_short",
      R"({"access_token":"old","expires_at":1,"refresh_token":"rt-1","token_endpoint":")" +
          cloud.BaseUrl() + R"(/oauth/token"})");
  const auto grants = [&] { return cloud.Requests().size(); };

  EXPECT_EQ(ServerStartAuth("/srv/short", Proxy()).token, "Bearer short.1");
  EXPECT_EQ(ServerStartAuth("/srv/short", Proxy()).token, "Bearer short.1");
  EXPECT_EQ(grants(), 1u);

  AgeTokenFile(file, 26);  // 4 s left
  EXPECT_EQ(ServerStartAuth("/srv/short", Proxy()).token, "Bearer short.2");
  EXPECT_EQ(grants(), 2u);
}

}  // namespace
