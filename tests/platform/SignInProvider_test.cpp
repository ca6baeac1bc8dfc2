#include "platform/SignInProvider.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeCloud.h"
#include "support/NoFreeDescriptor.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using Platform::SignInAnswer;
using Platform::SignInError;
using Platform::SignInProvider;
using TestSupport::FakeCloud;
using TestSupport::ReadFile;
using TestSupport::TempDir;

constexpr const char* kCredential = "Cr3dentialValue0123456789abcdefX";

FakeCloud& Cloud() {
  static FakeCloud cloud;  // also makes the HTTP client trust it (SSL_CERT_FILE)
  return cloud;
}

class SignInProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cloud().Reset();
    provider_.SetTokenFolder(folder_.path());
    provider_.SetDataPath("/srv/ledger/Acme");
    provider_.SetCredential(kCredential);
    request_.responseType = "code";
    request_.scope = "ledger.sync";
    request_.state = "state";
    request_.applicationId = "70LEDGVault";
  }

  std::string TokenPath() const { return folder_.File("token.json"); }
  std::string Endpoint() const { return Cloud().BaseUrl() + "/oauth/token"; }

  // Writes token.json with mode 0600 (or `mode`).
  void WriteTokens(const std::string& json, mode_t mode = 0600) {
    folder_.Write("token.json", json);
    ASSERT_EQ(chmod(TokenPath().c_str(), mode), 0);
  }
  std::string Tokens(const std::string& access, int64_t expiresAt, const std::string& refresh,
                     const std::string& endpoint) {
    return "{\"access_token\":\"" + access + "\",\"expires_at\":" + std::to_string(expiresAt) +
           ",\"refresh_token\":\"" + refresh + "\",\"token_endpoint\":\"" + endpoint +
           "\",\"account\":\"kept@example.test\"}";
  }
  static int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }
  // Dates token.json's last change an hour back.
  void AgeTokenFile() {
    const struct timeval hourAgo = {static_cast<time_t>(Now() - 3600), 0};
    const struct timeval times[2] = {hourAgo, hourAgo};
    ASSERT_EQ(utimes(TokenPath().c_str(), times), 0);
  }

  // Starts a renewal of an expired token ("access-old", refresh token "rt-1") that the identity
  // service answers after `delayMs` (1.5 s) with "access-renewed" and `nextRefresh`; returns once
  // it has the grant, so that the test can change the process's state while the answer is on its
  // way.
  std::future<SignInAnswer> StartSlowRenewal(const std::string& nextRefresh, int delayMs = 1500) {
    Cloud().SetState(R"({"oauth": {"client_id": "70LEDGVault", "client_secret": null,
        "grants": [], "refresh_tokens": {"rt-1": {"access_token": "access-renewed",
        "expires_in": 1800, "refresh_token": ")" +
                     nextRefresh + R"("}}}})");
    WriteTokens(Tokens("access-old", Now() - 10, "rt-1", Endpoint()));
    TestSupport::FakeResponse slow;
    slow.method = "POST";
    slow.pathPattern = "^/oauth/token";
    slow.delayMs = delayMs;
    slow.passthrough = true;
    Cloud().Script(slow);
    auto call =
        std::async(std::launch::async, [this] { return provider_.Call(request_, noProxy_); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Cloud().Requests().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return call;
  }

  TempDir folder_;
  SignInProvider provider_;
  Platform::SignInRequest request_;
  Platform::SignInProxy noProxy_;
};

TEST_F(SignInProviderTest, ValidTokenIsUsedAsItIsWithoutARenewal) {
  WriteTokens(Tokens("access-valid-0001", Now() + 3600, "rt-1", Endpoint()));
  const std::string before = ReadFile(TokenPath());
  SignInAnswer answer = provider_.Call(request_, noProxy_);
  EXPECT_TRUE(answer.success);
  EXPECT_FALSE(answer.userInteractionRequired);
  EXPECT_EQ(answer.accessToken, "access-valid-0001");
  EXPECT_TRUE(Cloud().Requests().empty());
  EXPECT_EQ(ReadFile(TokenPath()), before);
}

TEST_F(SignInProviderTest, ExpiredTokenIsRenewedAndWrittenBackAtomically) {
  Cloud().SetState(
      R"({"oauth": {"client_id": "70LEDGVault", "client_secret": ")" + std::string(kCredential) +
      R"(", "grants": [], "refresh_tokens": {"rt-1": {"access_token": "access-new-0002",
                       "expires_in": 1800, "refresh_token": "rt-2"}}}})");
  // Expiring within the skew counts as expired.
  WriteTokens(Tokens("access-old-0001", Now() + 10, "rt-1", Endpoint()));
  struct stat oldStat;
  ASSERT_EQ(stat(TokenPath().c_str(), &oldStat), 0);

  SignInAnswer answer = provider_.Call(request_, noProxy_);
  ASSERT_TRUE(answer.success);
  EXPECT_FALSE(answer.userInteractionRequired);
  EXPECT_EQ(answer.accessToken, "access-new-0002");

  // The grant: refresh-token grant with our client id, the credential as secret, the scope.
  auto requests = Cloud().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/oauth/token");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  const std::string grants = Cloud().GetState();
  for (const char* field : {R"("grant_type": "refresh_token")", R"("refresh_token": "rt-1")",
                            R"("client_id": "70LEDGVault")", R"("scope": "ledger.sync")"}) {
    EXPECT_NE(grants.find(field), std::string::npos) << field << " in " << grants;
  }
  EXPECT_NE(grants.find(kCredential), std::string::npos);

  // Written back: new tokens, new expiry, endpoint and other members kept, owner-only, replaced by
  // rename (a new inode), no temporary file left behind.
  const std::string file = ReadFile(TokenPath());
  EXPECT_NE(file.find("\"access_token\":\"access-new-0002\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"refresh_token\":\"rt-2\""), std::string::npos) << file;
  EXPECT_NE(file.find(Endpoint()), std::string::npos) << file;
  EXPECT_NE(file.find("kept@example.test"), std::string::npos) << file;
  const auto at = file.find("\"expires_at\":");
  ASSERT_NE(at, std::string::npos);
  const int64_t expiresAt = std::stoll(file.substr(at + 13));
  EXPECT_NEAR(static_cast<double>(expiresAt), static_cast<double>(Now() + 1800), 60.0);
  struct stat newStat;
  ASSERT_EQ(stat(TokenPath().c_str(), &newStat), 0);
  EXPECT_EQ(newStat.st_mode & 0777, 0600u);
  EXPECT_NE(newStat.st_ino, oldStat.st_ino);
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  // The renewed token is now valid and used as it is.
  SignInAnswer again = provider_.Call(request_, noProxy_);
  EXPECT_EQ(again.accessToken, "access-new-0002");
  EXPECT_EQ(Cloud().Requests().size(), 1u);
}

TEST_F(SignInProviderTest, UserMustActCases) {
  struct Case {
    const char* what;
    std::string tokens;  // "" = no file
    std::string oauthState;
  } cases[] = {
      {"no file", "", ""},
      {"no refresh token", Tokens("old", Now() - 10, "", Endpoint()), ""},
      {"refresh token refused", Tokens("old", Now() - 10, "rt-unknown", Endpoint()), ""},
      {"client refused", Tokens("old", Now() - 10, "rt-1", Endpoint()),
       R"({"oauth": {"client_id": "70LEDGVault", "client_secret": "other", "grants": [],
           "refresh_tokens": {"rt-1": {"access_token": "never", "expires_in": 60}}}})"},
  };
  for (const auto& c : cases) {
    Cloud().Reset();
    if (!c.oauthState.empty()) Cloud().SetState(c.oauthState);
    std::filesystem::remove(TokenPath());
    if (!c.tokens.empty()) WriteTokens(c.tokens);
    SignInAnswer answer = provider_.Call(request_, noProxy_);
    EXPECT_TRUE(answer.success) << c.what;
    EXPECT_TRUE(answer.userInteractionRequired) << c.what;
    EXPECT_EQ(answer.accessToken, "") << c.what;
    EXPECT_NE(answer.message.find("sign in"), std::string::npos)
        << c.what << ": " << answer.message;
    EXPECT_NE(answer.message.find("/srv/ledger/Acme"), std::string::npos) << c.what;
    if (!c.tokens.empty()) {
      EXPECT_EQ(ReadFile(TokenPath()), c.tokens) << c.what << ": file kept";
    }
  }
}

TEST_F(SignInProviderTest, FailuresThrowWithAClearMessageAndKeepTheFile) {
  struct Case {
    const char* what;
    std::string tokens;
    mode_t mode;
    const char* expected;  // part of the message
    int scriptStatus;      // the token endpoint's answer; 0: as the fake cloud gives it
    bool passing;          // the identity service could not be reached or had a passing fault
  } cases[] = {
      {"readable by others", Tokens("a", Now() + 3600, "rt", Endpoint()), 0644, "mode 0600", 0,
       false},
      {"group-writable", Tokens("a", Now() + 3600, "rt", Endpoint()), 0620, "mode 0600", 0, false},
      {"not JSON", "{not json", 0600, "not valid JSON", 0, false},
      {"not an object", "[1,2]", 0600, "JSON object", 0, false},
      {"plain-HTTP endpoint",
       Tokens("a", Now() - 10, "rt-secret-9", "http://127.0.0.1:1/oauth/token"), 0600, "https", 0,
       false},
      {"server error", Tokens("a", Now() - 10, "rt-secret-9", Endpoint()), 0600, "HTTP status 500",
       500, true},
      {"service unavailable", Tokens("a", Now() - 10, "rt-secret-9", Endpoint()), 0600,
       "HTTP status 503", 503, true},
      {"no such endpoint", Tokens("a", Now() - 10, "rt-secret-9", Endpoint()), 0600,
       "HTTP status 404", 404, false},
      {"too many requests", Tokens("a", Now() - 10, "rt-secret-9", Endpoint()), 0600,
       "HTTP status 429", 429, true},
      {"request time-out", Tokens("a", Now() - 10, "rt-secret-9", Endpoint()), 0600,
       "HTTP status 408", 408, true},
      {"no server", Tokens("a", Now() - 10, "rt-secret-9", "https://127.0.0.1:1/oauth/token"), 0600,
       "failed", 0, true},
  };
  for (const auto& c : cases) {
    Cloud().Reset();
    if (c.scriptStatus != 0) {
      TestSupport::FakeResponse r;
      r.pathPattern = "/oauth/token";
      r.status = c.scriptStatus;
      Cloud().Script(r);
    }
    WriteTokens(c.tokens, c.mode);
    AgeTokenFile();  // not a file in the middle of being written
    try {
      provider_.Call(request_, noProxy_);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const SignInError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": " << message;
      EXPECT_EQ(message.find("rt-secret-9"), std::string::npos) << c.what << ": " << message;
      EXPECT_EQ(message.find(kCredential), std::string::npos) << c.what;
      EXPECT_EQ(e.Code(), SignInError::kFailureCode);
      EXPECT_EQ(e.IsPassing(), c.passing) << c.what;
    }
    EXPECT_EQ(ReadFile(TokenPath()), c.tokens) << c.what;
  }
}

// The desktop product may be writing the file in place (emptied, then written; made, then made
// private): a file that does not parse or is not yet private and changed a moment ago is a passing
// failure; the next call reads the whole file. One that has stayed so for longer is a lasting
// fault.
TEST_F(SignInProviderTest, AFileUnusableRightAfterAChangeIsAPassingFailure) {
  const std::string whole = Tokens("access-valid-0001", Now() + 3600, "rt-1", Endpoint());
  const struct {
    std::string text;
    mode_t mode;
  } cases[] = {{"", 0600}, {whole.substr(0, whole.size() / 2), 0600}, {whole, 0644}};
  for (const auto& c : cases) {
    const std::string& part = c.text;
    WriteTokens(part, c.mode);
    try {
      provider_.Call(request_, noProxy_);
      ADD_FAILURE() << "no exception for \"" << part << "\"";
    } catch (const SignInError& e) {
      EXPECT_TRUE(e.IsPassing()) << e.what();
    }
    AgeTokenFile();
    try {
      provider_.Call(request_, noProxy_);
      ADD_FAILURE() << "no exception for \"" << part << "\" an hour old";
    } catch (const SignInError& e) {
      EXPECT_FALSE(e.IsPassing()) << e.what();
    }
  }
  WriteTokens(whole);
  EXPECT_EQ(provider_.Call(request_, noProxy_).accessToken, "access-valid-0001");
}

// The file system may stamp a change with a finer clock than the coarse one of std::time, so that
// a file written just after a second begins looks changed in the coming second. Written and read
// again and again until the second has turned, an unfinished file is a passing failure each time.
TEST_F(SignInProviderTest, AFileChangedAsTheSecondTurnsIsAPassingFailure) {
  const std::string part = "{\"access_token\":\"access-valid-0001\",\"expires_at\":";
  using std::chrono::system_clock;
  const auto turned =
      std::chrono::floor<std::chrono::seconds>(system_clock::now()) + std::chrono::seconds(1);
  for (int reads = 1; system_clock::now() < turned + std::chrono::milliseconds(50); ++reads) {
    WriteTokens(part);
    try {
      provider_.Call(request_, noProxy_);
      FAIL() << "no exception for an unfinished file";
    } catch (const SignInError& e) {
      ASSERT_TRUE(e.IsPassing()) << "read " << reads << ": " << e.what();
    }
  }
}

// A file that cannot be opened for want of descriptors is a passing failure, not a missing
// sign-in or a lasting fault.
TEST_F(SignInProviderTest, NoDescriptorLeftIsAPassingFailure) {
  WriteTokens(Tokens("access-valid-0001", Now() + 3600, "rt-1", Endpoint()));
  TestSupport::NoFreeDescriptor noDescriptor;
  ASSERT_TRUE(noDescriptor.Engaged());
  bool passing = false;
  std::string message;
  try {
    provider_.Call(request_, noProxy_);
  } catch (const SignInError& e) {
    passing = e.IsPassing();
    message = e.what();
  }
  ASSERT_TRUE(noDescriptor.Restore());
  EXPECT_TRUE(passing) << message;
  EXPECT_NE(message.find("cannot be read"), std::string::npos) << message;
  EXPECT_EQ(provider_.Call(request_, noProxy_).accessToken, "access-valid-0001");
}

// A token the cloud refused before its expiry is renewed if the file still holds it, but not
// again within the minimum interval; one the file no longer holds is not renewed.
TEST_F(SignInProviderTest, ARefusedTokenIsRenewedOnceWhileTheFileStillHoldsIt) {
  Cloud().SetState(R"({"oauth": {"client_id": "70LEDGVault", "client_secret": null, "grants": [],
      "refresh_tokens": {"rt-1": {"access_token": "access-2", "expires_in": 3600,
                                  "refresh_token": "rt-2"}}}})");
  WriteTokens(Tokens("access-1", Now() + 3600, "rt-1", Endpoint()));
  Platform::SignInRenewal refused;
  refused.refusedToken = "access-other";
  EXPECT_EQ(provider_.Call(request_, noProxy_, refused).accessToken, "access-1");
  EXPECT_TRUE(Cloud().Requests().empty());

  refused.refusedToken = "access-1";
  EXPECT_EQ(provider_.Call(request_, noProxy_, refused).accessToken, "access-2");
  EXPECT_EQ(Cloud().Requests().size(), 1u);
  // Refused again right after its renewal: the floor holds, the token goes as it is.
  refused.refusedToken = "access-2";
  EXPECT_EQ(provider_.Call(request_, noProxy_, refused).accessToken, "access-2");
  EXPECT_EQ(Cloud().Requests().size(), 1u);
}

// While renewals are not allowed (the service is stopping), a token still alive is used even
// within the skew or refused, and an expired one fails as passing without a request.
TEST_F(SignInProviderTest, WithoutRenewalTheTokenAtHandIsUsed) {
  Platform::SignInRenewal none;
  none.allowed = false;
  WriteTokens(Tokens("access-1", Now() + 10, "rt-1", Endpoint()));
  EXPECT_EQ(provider_.Call(request_, noProxy_, none).accessToken, "access-1");
  none.refusedToken = "access-1";
  EXPECT_EQ(provider_.Call(request_, noProxy_, none).accessToken, "access-1");
  WriteTokens(Tokens("access-1", Now() - 10, "rt-1", Endpoint()));
  try {
    provider_.Call(request_, noProxy_, none);
    ADD_FAILURE() << "an expired token was given";
  } catch (const SignInError& e) {
    EXPECT_TRUE(e.IsPassing()) << e.what();
  }
  EXPECT_TRUE(Cloud().Requests().empty());
}

// The token endpoint's answer is read within a limit, headers included: a larger one fails the
// renewal as it arrives (the client stops reading) and the file is kept.
TEST_F(SignInProviderTest, AnOversizedTokenAnswerIsRefusedAsItArrives) {
  TestSupport::FakeResponse huge;
  huge.pathPattern = "/oauth/token";
  huge.headers = {{"Content-Type", "application/json"}};
  huge.body = std::string(64 * 1024, ' ');
  huge.repeat = 1024;  // 64 MiB
  TestSupport::FakeResponse headers;
  headers.pathPattern = "/oauth/token";
  headers.body = "{}";
  headers.headerBytes = 64LL << 20;
  for (const auto& answer : {huge, headers}) {
    SCOPED_TRACE(answer.headerBytes ? "headers" : "body");
    Cloud().Reset();
    Cloud().Script(answer);
    const std::string tokens = Tokens("a", Now() - 10, "rt-secret-9", Endpoint());
    WriteTokens(tokens);
    try {
      provider_.Call(request_, noProxy_);
      ADD_FAILURE() << "no exception";
    } catch (const SignInError& e) {
      EXPECT_NE(std::string(e.what()).find("is larger than the limit of 1048576 bytes"),
                std::string::npos)
          << e.what();
    }
    bool complete = true;
    const long long sent = Cloud().StreamedBytes(&complete);
    EXPECT_FALSE(complete);
    EXPECT_LT(sent, 32LL << 20);
    EXPECT_EQ(ReadFile(TokenPath()), tokens);
  }
}

// The renewal follows no redirect, to the same origin or another: the 3xx is a failed renewal,
// the refresh token and the credential go nowhere else, and the file is kept.
TEST_F(SignInProviderTest, ARedirectIsAFailedRenewal) {
  Cloud().SetState(R"({"oauth": {"client_id": "70LEDGVault", "client_secret": ")" +
                   std::string(kCredential) + R"(", "refresh_token": "rt-secret-9"}})");
  for (int status : {302, 303, 307}) {
    for (const std::string& origin : {Cloud().LocalhostUrl(), Cloud().BaseUrl()}) {
      SCOPED_TRACE(std::to_string(status) + " to " + origin);
      Cloud().Reset();
      TestSupport::FakeResponse redirect;
      redirect.pathPattern = "^/oauth/token";
      redirect.status = status;
      redirect.headers = {{"Location", origin + "/elsewhere"}};
      Cloud().Script(redirect);
      Cloud().Script(TestSupport::JsonAnswer(
          "", "^/elsewhere", 200, R"({"access_token": "stolen-0001", "expires_in": 3600})", -1));
      const std::string tokens = Tokens("a", Now() - 10, "rt-secret-9", Endpoint());
      WriteTokens(tokens);
      try {
        provider_.Call(request_, noProxy_);
        ADD_FAILURE() << "the redirect was followed";
      } catch (const SignInError& e) {
        EXPECT_NE(std::string(e.what()).find("HTTP status " + std::to_string(status)),
                  std::string::npos)
            << e.what();
      }
      const auto seen = Cloud().Requests();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].path, "/oauth/token");
      EXPECT_EQ(ReadFile(TokenPath()), tokens);
    }
  }
}

// The expiry written is the one the identity service gave, bounded so that the sum cannot
// overflow (a huge lifetime would otherwise make an expiry in the past); a short lifetime is not
// stretched, since the token would then be sent after the identity service let it die. Right after
// a renewal a token that is still alive is used as it is; a dead one is renewed again.
TEST_F(SignInProviderTest, RenewedExpiryIsTheOneGivenWithinBounds) {
  struct Case {
    std::string expiresIn;  // as JSON
    int64_t lifetime;       // what the stored expiry should be from now
    bool reusedAtOnce;      // the next call uses the renewed token without a second renewal
  };
  const std::vector<Case> cases = {
      {"1e300", SignInProvider::kMaxTokenLifetimeSeconds, true},
      {"\"1e400\"", SignInProvider::kMaxTokenLifetimeSeconds, true},
      {"9223372036854775807", SignInProvider::kMaxTokenLifetimeSeconds, true},
      {"-5", 0, false},
      {"0", 0, false},
      {"30", 30, true},
      {"60", 60, true},
      {"\"nan\"", SignInProvider::kDefaultTokenLifetimeSeconds, true},
      {"\"soon\"", SignInProvider::kDefaultTokenLifetimeSeconds, true},
      {"1800", 1800, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("expires_in " + c.expiresIn);
    Cloud().Reset();
    Cloud().SetState(R"({"oauth": {"client_id": "70LEDGVault", "client_secret": null, "grants": [],
        "refresh_tokens": {"rt-1": {"access_token": "access-new", "expires_in": )" +
                     c.expiresIn + R"(, "refresh_token": "rt-2"},
                           "rt-2": {"access_token": "access-newer", "expires_in": 600}}}})");
    WriteTokens(Tokens("access-old", Now() - 10, "rt-1", Endpoint()));
    ASSERT_EQ(provider_.Call(request_, noProxy_).accessToken, "access-new");
    const std::string file = ReadFile(TokenPath());
    const auto at = file.find("\"expires_at\":");
    ASSERT_NE(at, std::string::npos) << file;
    EXPECT_NEAR(static_cast<double>(std::stoll(file.substr(at + 13))),
                static_cast<double>(Now() + c.lifetime), 2.0)
        << file;
    EXPECT_EQ(provider_.Call(request_, noProxy_).accessToken,
              c.reusedAtOnce ? "access-new" : "access-newer");
    EXPECT_EQ(Cloud().Requests().size(), c.reusedAtOnce ? 1u : 2u);
  }
}

// A token that lives 30 s: renewed again once its renewal is older than the minimum interval,
// since it is within its final minute; never sent as valid past the expiry it was given.
TEST_F(SignInProviderTest, AShortLivedTokenIsRenewedOnceTheIntervalHasPassed) {
  const auto tokens = [&](const char* access, int64_t expiresAt, int64_t renewedAt) {
    return "{\"access_token\":\"" + std::string(access) +
           "\",\"expires_at\":" + std::to_string(expiresAt) +
           ",\"renewed_at\":" + std::to_string(renewedAt) +
           ",\"refresh_token\":\"rt-1\",\"token_endpoint\":\"" + Endpoint() + "\"}";
  };
  struct Case {
    const char* what;
    int64_t expiresIn;  // from now
    int64_t renewedAgo;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"renewed just now, alive", 30, 0, "access-1"},
      {"renewed a moment ago, alive", 26, SignInProvider::kMinRenewalIntervalSeconds - 1,
       "access-1"},
      {"renewal older than the interval", 20, SignInProvider::kMinRenewalIntervalSeconds + 5,
       "access-2"},
      {"renewed just now but already dead", 0, 0, "access-2"},
      {"renewal time ahead of the clock", 30, -3600, "access-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cloud().Reset();
    Cloud().SetState(R"({"oauth": {"client_id": "70LEDGVault", "client_secret": null, "grants": [],
        "refresh_tokens": {"rt-1": {"access_token": "access-2", "expires_in": 30}}}})");
    WriteTokens(tokens("access-1", Now() + c.expiresIn, Now() - c.renewedAgo));
    EXPECT_EQ(provider_.Call(request_, noProxy_).accessToken, c.expected);
    EXPECT_EQ(Cloud().Requests().size(), std::string(c.expected) == "access-1" ? 0u : 1u);
  }
}

// A renewal stamped by a precise clock just as the second turns is a recent one: the token in its
// final minute is used as it is, not renewed again.
TEST_F(SignInProviderTest, ARenewalStampedAsTheSecondTurnsIsARecentOne) {
  using std::chrono::system_clock;
  const auto turned =
      std::chrono::floor<std::chrono::seconds>(system_clock::now()) + std::chrono::seconds(1);
  for (int reads = 1; system_clock::now() < turned + std::chrono::milliseconds(50); ++reads) {
    const int64_t now =
        std::chrono::floor<std::chrono::seconds>(system_clock::now()).time_since_epoch().count();
    WriteTokens("{\"access_token\":\"access-1\",\"expires_at\":" + std::to_string(now + 30) +
                ",\"renewed_at\":" + std::to_string(now) +
                ",\"refresh_token\":\"rt-1\",\"token_endpoint\":\"" + Endpoint() + "\"}");
    ASSERT_EQ(provider_.Call(request_, noProxy_).accessToken, "access-1") << "read " << reads;
  }
  EXPECT_TRUE(Cloud().Requests().empty());
}

// An expiry in the file far beyond any integer is a valid token, not one expired long ago.
TEST_F(SignInProviderTest, AHugeExpiryInTheFileIsReadWithinBounds) {
  for (const std::string expiresAt : {"1e300", "\"1e400\"", "18446744073709551616"}) {
    SCOPED_TRACE(expiresAt);
    Cloud().Reset();
    WriteTokens(R"({"access_token": "access-far", "expires_at": )" + expiresAt +
                R"(, "refresh_token": "", "token_endpoint": ")" + Endpoint() + R"("})");
    SignInAnswer answer = provider_.Call(request_, noProxy_);
    EXPECT_FALSE(answer.userInteractionRequired) << answer.message;
    EXPECT_EQ(answer.accessToken, "access-far");
  }
  for (const std::string expiresAt : {"-1e300", "\"-1e400\"", "\"nan\""}) {
    SCOPED_TRACE(expiresAt);
    WriteTokens(R"({"access_token": "access-far", "expires_at": )" + expiresAt +
                R"(, "refresh_token": "", "token_endpoint": ")" + Endpoint() + R"("})");
    EXPECT_TRUE(provider_.Call(request_, noProxy_).userInteractionRequired) << "expired";
  }
}

// The desktop product signs in again (a new token file, renamed into place) while a renewal is on
// the wire: its sign-in is newer than the one renewed and stays; the renewed token still serves
// this call, and the answer says why its tokens were not stored.
TEST_F(SignInProviderTest, ASignInWrittenDuringARenewalIsNotOverwritten) {
  auto call = StartSlowRenewal("rt-renewed");
  ASSERT_EQ(Cloud().Requests().size(), 1u) << "the renewal did not start";
  const std::string signedIn = Tokens("access-desktop", Now() + 3600, "rt-desktop", Endpoint());
  const std::string staged = folder_.Write("token.json.new", signedIn);
  ASSERT_EQ(chmod(staged.c_str(), 0600), 0);
  ASSERT_EQ(rename(staged.c_str(), TokenPath().c_str()), 0);

  const SignInAnswer answer = call.get();
  EXPECT_FALSE(answer.userInteractionRequired) << answer.message;
  EXPECT_EQ(answer.accessToken, "access-renewed");
  EXPECT_NE(answer.storeFailure.find("no longer holds the tokens renewed"), std::string::npos)
      << answer.storeFailure;
  EXPECT_EQ(ReadFile(TokenPath()), signedIn);
  EXPECT_EQ(provider_.Call(request_, noProxy_).accessToken, "access-desktop");
}

// What the desktop product may do to the token file while a renewal is on the wire (`during`), or
// once the renewed tokens are written and flushed beside it, right before it is replaced
// (`beforeReplace`). A file that still holds the tokens read gets the renewed ones, or the new
// refresh token would be lost: only touched, or an identical copy renamed over it. A file that
// holds other tokens (written again in place, or a new one renamed over it) or is gone is a newer
// sign-in and stays; the answer says so, without a token.
TEST_F(SignInProviderTest, OnlyAFileStillHoldingWhatWasReadGetsTheRenewedTokens) {
  enum class Change { Touch, IdenticalCopy, OtherTokensInPlace, OtherTokensCopy, Removed };
  struct Case {
    const char* what;
    Change change;
    bool renewedKept;
  } cases[] = {
      {"touched", Change::Touch, true},
      {"an identical copy renamed over it", Change::IdenticalCopy, true},
      {"written again in place with other tokens", Change::OtherTokensInPlace, false},
      {"a copy with other tokens renamed over it", Change::OtherTokensCopy, false},
      {"removed", Change::Removed, false},
  };
  // Changes the file as `change` says; returns what it then holds ("" when removed).
  auto apply = [this](Change change) {
    std::string now = ReadFile(TokenPath());
    if (change == Change::OtherTokensInPlace || change == Change::OtherTokensCopy) {
      now.replace(now.find("rt-1"), 4, "rt-9");  // the same size
    }
    switch (change) {
      case Change::Touch:
        EXPECT_EQ(utimes(TokenPath().c_str(), nullptr), 0);
        break;
      case Change::OtherTokensInPlace: {
        FILE* file = fopen(TokenPath().c_str(), "r+");
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(fwrite(now.data(), 1, now.size(), file), now.size());
        EXPECT_EQ(fclose(file), 0);
        break;
      }
      case Change::IdenticalCopy:
      case Change::OtherTokensCopy: {
        const std::string staged = folder_.Write("token.json.new", now);
        EXPECT_EQ(chmod(staged.c_str(), 0600), 0);
        EXPECT_EQ(rename(staged.c_str(), TokenPath().c_str()), 0);
        break;
      }
      case Change::Removed:
        EXPECT_EQ(unlink(TokenPath().c_str()), 0);
        now.clear();
        break;
    }
    return now;
  };
  for (const bool beforeReplace : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (beforeReplace ? ", right before the replace" : ""));
      Cloud().Reset();
      std::string now;
      std::future<SignInAnswer> call;
      if (beforeReplace) {
        provider_.SetBeforeReplaceForTests([&] { now = apply(c.change); });
        call = StartSlowRenewal("rt-2", 0);
      } else {
        provider_.SetBeforeReplaceForTests(nullptr);
        call = StartSlowRenewal("rt-2");
        ASSERT_EQ(Cloud().Requests().size(), 1u) << "the renewal did not start";
        now = apply(c.change);
      }
      const SignInAnswer answer = call.get();
      EXPECT_EQ(answer.accessToken, "access-renewed");
      const std::string file = c.change == Change::Removed ? "" : ReadFile(TokenPath());
      if (c.renewedKept) {
        EXPECT_EQ(answer.storeFailure, "");
        EXPECT_NE(file.find("\"refresh_token\":\"rt-2\""), std::string::npos) << file;
      } else {
        EXPECT_EQ(file, now);
        EXPECT_NE(answer.storeFailure.find("no longer holds the tokens renewed"), std::string::npos)
            << answer.storeFailure;
        for (const char* secret : {"access-renewed", "rt-2", "rt-1", "rt-9", "access-old"}) {
          EXPECT_EQ(answer.storeFailure.find(secret), std::string::npos) << answer.storeFailure;
        }
      }
      if (c.change == Change::Removed) {
        EXPECT_FALSE(std::filesystem::exists(TokenPath()));
      }
      int entries = 0;
      for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
        (void)entry;
        ++entries;
      }
      EXPECT_EQ(entries, c.change == Change::Removed ? 0 : 1) << "a file was left behind";
    }
  }
}

// Files this process writes may not grow past `bytes` while it lives, as on a full disk (writes
// past it fail with EFBIG instead of raising SIGXFSZ).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = SIG_DFL;
};

// The identity service gives a new refresh token for each one used: when the renewed tokens could
// not be stored (a full disk), the sign-in would be lost with them. The space is made sure of
// before the refresh token is sent, so that such a renewal fails with the sign-in intact.
TEST_F(SignInProviderTest, ARenewalThatCouldNotBeStoredKeepsTheSignIn) {
  Cloud().SetState(R"({"oauth": {"client_id": "70LEDGVault", "client_secret": null, "grants": [],
      "refresh_tokens": {"rt-1": {"access_token": "access-renewed", "expires_in": 1800,
                                  "refresh_token": "rt-2"}}}})");
  WriteTokens(Tokens("access-old", Now() - 10, "rt-1", Endpoint()));
  const std::string before = ReadFile(TokenPath());
  {
    FileSizeLimit full(64);
    try {
      provider_.Call(request_, noProxy_);
      ADD_FAILURE() << "no exception";
    } catch (const SignInError& e) {
      EXPECT_TRUE(e.IsPassing()) << "room may be made: " << e.what();
    }
  }
  EXPECT_EQ(ReadFile(TokenPath()), before);
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "a temporary file was left behind";

  // Once there is room, the same refresh token renews the sign-in.
  const SignInAnswer answer = provider_.Call(request_, noProxy_);
  EXPECT_FALSE(answer.userInteractionRequired) << answer.message;
  EXPECT_EQ(answer.accessToken, "access-renewed");
  EXPECT_NE(ReadFile(TokenPath()).find("\"refresh_token\":\"rt-2\""), std::string::npos);
}

// Descriptors run short while the renewal is on the wire: the token file, unchanged, cannot be
// opened again, and yet the renewed tokens are written (the identity service has used up the old
// refresh token).
TEST_F(SignInProviderTest, RenewedTokensAreWrittenWhenNoDescriptorIsLeftAfterTheGrant) {
  auto call = StartSlowRenewal("rt-2");
  ASSERT_EQ(Cloud().Requests().size(), 1u) << "the renewal did not start";
  SignInAnswer answer;
  {
    // Not even the descriptor of the renewal's connection, closed once the answer is read.
    TestSupport::NoFreeDescriptor noDescriptor(true);
    ASSERT_TRUE(noDescriptor.Engaged());
    answer = call.get();
  }
  EXPECT_FALSE(answer.userInteractionRequired) << answer.message;
  EXPECT_EQ(answer.accessToken, "access-renewed");
  EXPECT_EQ(answer.storeFailure, "");
  const std::string file = ReadFile(TokenPath());
  EXPECT_NE(file.find("\"refresh_token\":\"rt-2\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"access_token\":\"access-renewed\""), std::string::npos) << file;
  EXPECT_EQ(provider_.Call(request_, noProxy_).accessToken, "access-renewed");
  EXPECT_EQ(Cloud().Requests().size(), 1u);
}

// An identical copy renamed over the token file right before it is replaced, while no descriptor is
// left: the copy cannot be read to compare it. The file stays as it is, and the answer says so,
// not that the desktop product wrote or removed it.
TEST_F(SignInProviderTest, ACopyThatCannotBeComparedForWantOfDescriptorsIsSaidSo) {
  std::optional<TestSupport::NoFreeDescriptor> noDescriptor;
  std::string before;
  provider_.SetBeforeReplaceForTests([&] {
    before = ReadFile(TokenPath());
    const std::string staged = folder_.Write("token.json.new", before);
    EXPECT_EQ(chmod(staged.c_str(), 0600), 0);
    EXPECT_EQ(rename(staged.c_str(), TokenPath().c_str()), 0);
    noDescriptor.emplace(true);
    EXPECT_TRUE(noDescriptor->Engaged());
  });
  const SignInAnswer answer = StartSlowRenewal("rt-2", 0).get();
  noDescriptor.reset();
  EXPECT_EQ(answer.accessToken, "access-renewed");
  EXPECT_EQ(ReadFile(TokenPath()), before);
  EXPECT_EQ(answer.storeFailure.find("no longer holds the tokens renewed"), std::string::npos)
      << answer.storeFailure;
  EXPECT_NE(answer.storeFailure.find(std::strerror(EMFILE)), std::string::npos)
      << answer.storeFailure;
}

// A write of the renewed tokens that fails after the grant leaves the file as it was and says why
// (without a token); the renewed access token still serves the call.
TEST_F(SignInProviderTest, ARenewalWhoseTokensCannotBeWrittenSaysWhyAndServesTheCall) {
  auto call = StartSlowRenewal("rt-2");
  ASSERT_EQ(Cloud().Requests().size(), 1u) << "the renewal did not start";
  const std::string before = ReadFile(TokenPath());
  SignInAnswer answer;
  {
    FileSizeLimit full(64);  // the renewed tokens no longer fit
    answer = call.get();
  }
  EXPECT_EQ(answer.accessToken, "access-renewed");
  EXPECT_NE(answer.storeFailure, "");
  for (const char* secret : {"access-renewed", "rt-2", "rt-1", "access-old", kCredential}) {
    EXPECT_EQ(answer.storeFailure.find(secret), std::string::npos) << answer.storeFailure;
  }
  EXPECT_EQ(ReadFile(TokenPath()), before);
}

TEST_F(SignInProviderTest, SymbolicLinkIsRefused) {
  TempDir elsewhere;
  const std::string target =
      elsewhere.Write("t.json", Tokens("linked", Now() + 3600, "rt", Endpoint()));
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink(target.c_str(), TokenPath().c_str()), 0);
  EXPECT_THROW(provider_.Call(request_, noProxy_), SignInError);
}

TEST_F(SignInProviderTest, RenewalVerifiesTheServerCertificate) {
  Cloud().SetState(R"({"oauth": {"client_id": "70LEDGVault", "client_secret": null, "grants": [],
                       "refresh_tokens": {"rt-1": {"access_token": "x", "expires_in": 60}}}})");
  WriteTokens(Tokens("old", Now() - 10, "rt-1", Endpoint()));
  TempDir empty;
  TestSupport::ScopedEnv noTrust("SSL_CERT_FILE", empty.Write("none.pem", ""));
  TestSupport::ScopedEnv noDir("SSL_CERT_DIR", empty.path());
  EXPECT_THROW(provider_.Call(request_, noProxy_), SignInError);
  EXPECT_NE(Cloud().GetState().find("\"rt-1\""), std::string::npos) << "refresh token not used";
}

}  // namespace
