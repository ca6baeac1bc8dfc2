// Label: threaded
#include "verb_service/CloudClientTokenProvider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Constants.h"
#include "foundation/ServiceSettings.h"
#include "foundation/ServiceStop.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/StoreHome.h"
#include "support/TempDir.h"

namespace {

using ServerLib::CloudClientTokenProvider;
using TestSupport::LogCapture;

// A sign-in stand-in that answers what the test says and counts its calls.
struct ScriptedSignIn {
  enum class Kind { Token, UserMustAct, Error, Unreachable };
  Kind kind = Kind::Token;
  std::string token = "Bearer abcdefghijklmnopqrstuvwxyz0123456789";
  std::atomic<int> calls{0};
  std::vector<Platform::SignInRenewal> renewals;  // what each call was told

  CloudClientTokenProvider::SignInFn Fn() {
    return [this](const std::string& dataPath, const DatabaseLib::ProxySettings&,
                  const Platform::SignInRenewal& renewal) {
      ++calls;
      renewals.push_back(renewal);
      ServerStartAuthResult r;
      if (kind == Kind::Error || kind == Kind::Unreachable) {
        r.errorText = kind == Kind::Error ? "token file is not private" : "renewal timed out";
        r.resultCode = -1;
        r.passing = kind == Kind::Unreachable;
        return r;
      }
      r.success = true;
      r.dataPath = dataPath;
      if (kind == Kind::UserMustAct) {
        r.userInteractionRequired = true;
        r.interactionText = "sign in again";
      } else {
        r.token = token;
      }
      return r;
    };
  }
};

DatabaseLib::ProxySettings NoProxy() {
  DatabaseLib::ProxySettings p;
  std::memset(&p, 0, sizeof p);
  return p;
}

TEST(CloudClientTokenProviderTest, TokenTail) {
  struct Case {
    std::string token, tail;
  } cases[] = {{"", ""},
               {"0123456789", ""},
               {"x0123456789", "0123456789"},
               {"Bearer eyJhbGciOi.secret.SIGNATURE1", "SIGNATURE1"}};
  for (const auto& c : cases)
    EXPECT_EQ(CloudClientTokenProvider::TokenTail(c.token), c.tail) << c.token;
}

TEST(CloudClientTokenProviderTest, TokenIsReturnedAndLoggedOnlyByItsTail) {
  ScriptedSignIn signIn;
  CloudClientTokenProvider provider("/data/acme", NoProxy(), signIn.Fn());
  LogCapture log;
  EXPECT_EQ(provider.GetToken(), signIn.token);
  EXPECT_EQ(provider.GetToken(), signIn.token) << "no token is cached: each request signs in";
  EXPECT_EQ(signIn.calls.load(), 2);
  const std::string text = log.Text();
  EXPECT_EQ(log.Count("{CloudClientTokenProvider::FetchToken before ScopedLock"), 2);
  EXPECT_TRUE(log.Contains(
      "CloudClientTokenProvider::FetchToken after ScopedLock, enabled=1, datapath=/data/acme"));
  EXPECT_EQ(log.Count("CloudClientTokenProvider::FetchToken calling ServerStartAuth"), 2);
  EXPECT_EQ(log.Count("CloudClientTokenProvider::FetchToken, 0123456789}"), 2);
  EXPECT_EQ(text.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << text;
  EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;

  signIn.token = "Bearer ab";  // 9 characters: an empty tail
  LogCapture shortLog;
  EXPECT_EQ(provider.GetToken(), "Bearer ab");
  EXPECT_TRUE(shortLog.Contains("CloudClientTokenProvider::FetchToken, }"));
  EXPECT_FALSE(shortLog.Contains("Bearer"));
}

// After a sign-in without a token, no further sign-in runs until the flag is cleared.
TEST(CloudClientTokenProviderTest, NoTokenSuppressesSignInUntilCleared) {
  for (auto kind : {ScriptedSignIn::Kind::UserMustAct, ScriptedSignIn::Kind::Error}) {
    ScriptedSignIn signIn;
    signIn.kind = kind;
    CloudClientTokenProvider provider("C:\\Data\\Co1", NoProxy(), signIn.Fn());
    LogCapture log;
    EXPECT_EQ(provider.GetToken(), "");
    EXPECT_TRUE(log.Contains("CloudClientTokenProvider::FetchToken requires user interaction"));
    EXPECT_EQ(log.Contains("CloudClientTokenProvider::FetchToken Error: token file is not private "
                           "(requires user interaction)"),
              kind == ScriptedSignIn::Kind::Error);
    EXPECT_TRUE(log.Contains("CloudClientTokenProvider::FetchToken, }"));

    LogCapture suppressed;
    EXPECT_EQ(provider.GetToken(), "");
    EXPECT_EQ(provider.GetToken(), "");
    EXPECT_EQ(signIn.calls.load(), 1);
    EXPECT_EQ(suppressed.Count("Suppressing ServerStartAuth as User Interaction required"), 2);
    EXPECT_FALSE(suppressed.Contains("calling ServerStartAuth"));

    signIn.kind = ScriptedSignIn::Kind::Token;
    LogCapture cleared;
    provider.ClearUserInteractionRequired();
    EXPECT_TRUE(cleared.Contains("{CloudClientTokenProvider::ClearUserInteractionRequired}"));
    EXPECT_EQ(provider.GetToken(), signIn.token);
    EXPECT_EQ(signIn.calls.load(), 2);
    EXPECT_EQ(provider.GetToken(), signIn.token) << "a sign-in with a token clears the flag";
  }
}

// A sign-in that may pass (the identity service unreachable or not answering, descriptors short) is
// no reason to ask the user: the request fails as a connection failure. The sign-in is then held
// back: requests fail at once without signing in, whenever they come, until the connectivity
// watcher's retry gets an answer.
TEST(CloudClientTokenProviderTest, APassingFailureHoldsTheSignInBackUntilTheWatchersRetryAnswers) {
  ScriptedSignIn signIn;
  CloudClientTokenProvider provider("/data/acme", NoProxy(), signIn.Fn());
  EXPECT_TRUE(provider.RetryHeldBackSignIn()) << "nothing held back";
  EXPECT_EQ(signIn.calls.load(), 0);

  signIn.kind = ScriptedSignIn::Kind::Unreachable;
  LogCapture log;
  EXPECT_THROW(provider.GetToken(), std::runtime_error);
  EXPECT_TRUE(
      log.Contains("CloudClientTokenProvider::FetchToken Error: renewal timed out (no "
                   "connection, the sign-in is tried again later)"));
  EXPECT_FALSE(log.Contains("requires user interaction")) << log.Text();
  EXPECT_TRUE(provider.SignInHeldBack());

  // However often and late the worker or a lock heartbeat asks, it fails at once.
  for (int i = 0; i < 3; ++i) {
    provider.ClearUserInteractionRequired();
    EXPECT_THROW(provider.GetToken(), std::runtime_error);
  }
  EXPECT_EQ(signIn.calls.load(), 1);
  EXPECT_TRUE(
      log.Contains("Suppressing ServerStartAuth after a failure that may pass, until the "
                   "connectivity watcher's sign-in gets an answer"));

  // The watcher's retry while the identity service still does not answer: still held back.
  EXPECT_FALSE(provider.RetryHeldBackSignIn());
  EXPECT_EQ(signIn.calls.load(), 2);
  EXPECT_THROW(provider.GetToken(), std::runtime_error);
  EXPECT_EQ(signIn.calls.load(), 2);

  // The identity service is back: only the watcher's retry finds out.
  signIn.kind = ScriptedSignIn::Kind::Token;
  EXPECT_THROW(provider.GetToken(), std::runtime_error);
  EXPECT_EQ(signIn.calls.load(), 2);
  EXPECT_TRUE(provider.RetryHeldBackSignIn());
  EXPECT_FALSE(provider.SignInHeldBack());
  EXPECT_EQ(provider.GetToken(), signIn.token);
  EXPECT_EQ(signIn.calls.load(), 4);

  // An answer that the user must act also ends the hold: the request gets its empty token.
  signIn.kind = ScriptedSignIn::Kind::Unreachable;
  EXPECT_THROW(provider.GetToken(), std::runtime_error);
  signIn.kind = ScriptedSignIn::Kind::UserMustAct;
  EXPECT_TRUE(provider.RetryHeldBackSignIn());
  EXPECT_EQ(provider.GetToken(), "");
}

// The user signs in again from the desktop product while the sign-in is held back: the token file
// it writes is used by the next request, without waiting for the watcher's pass.
TEST(CloudClientTokenProviderTest, ATokenFileWrittenWhileHeldBackIsSignedInWithAtOnce) {
  TestSupport::TempDir data;
  TestSupport::ScopedEnv xdg("XDG_DATA_HOME", data.path());
  ScriptedSignIn signIn;
  CloudClientTokenProvider provider("/data/acme", NoProxy(), signIn.Fn());
  const std::string folder = SignInTokenFolder("/data/acme");
  ASSERT_FALSE(folder.empty());
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/token.json";
  std::ofstream(file) << "{\"access_token\":\"expired\"}";

  signIn.kind = ScriptedSignIn::Kind::Unreachable;
  EXPECT_THROW(provider.GetToken(), std::runtime_error);
  EXPECT_THROW(provider.GetToken(), std::runtime_error);
  EXPECT_EQ(signIn.calls.load(), 1);

  // Only touched (or saved again as it was): read, but the renewal that failed is not made again
  // by the request; the sign-in, told so, fails as passing and the hold stays.
  const auto touched = std::filesystem::last_write_time(file) + std::chrono::seconds(1);
  std::filesystem::last_write_time(file, touched);
  EXPECT_THROW(provider.GetToken(), std::runtime_error);
  EXPECT_EQ(signIn.calls.load(), 2);
  EXPECT_FALSE(signIn.renewals.back().allowed) << "the request renewed the token itself";
  EXPECT_TRUE(provider.SignInHeldBack());
  EXPECT_THROW(provider.GetToken(), std::runtime_error);
  EXPECT_EQ(signIn.calls.load(), 2);

  std::filesystem::remove(file);
  std::ofstream(file) << "{\"access_token\":\"signed in again\"}";
  signIn.kind = ScriptedSignIn::Kind::Token;
  EXPECT_EQ(provider.GetToken(), signIn.token);
  EXPECT_FALSE(signIn.renewals.back().allowed);
  EXPECT_FALSE(provider.SignInHeldBack());
  EXPECT_EQ(signIn.calls.load(), 3);
  EXPECT_EQ(provider.GetToken(), signIn.token);
  EXPECT_TRUE(signIn.renewals.back().allowed) << "the hold is over";
}

// Two data paths whose token folder is the same share one token file: once its renewal failed for
// a passing reason, the other dataset does not renew it again, and the watcher's retry through
// either ends the hold for both.
TEST(CloudClientTokenProviderTest, DatasetsOfOneTokenFolderShareTheHold) {
  TestSupport::TempDir data;
  TestSupport::ScopedEnv xdg("XDG_DATA_HOME", data.path());
  ASSERT_EQ(SignInTokenFolder("/data/shared"), SignInTokenFolder("/data:shared"));
  ScriptedSignIn first;
  ScriptedSignIn second;
  CloudClientTokenProvider one("/data/shared", NoProxy(), first.Fn());
  CloudClientTokenProvider other("/data:shared", NoProxy(), second.Fn());

  first.kind = second.kind = ScriptedSignIn::Kind::Unreachable;
  EXPECT_THROW(one.GetToken(), std::runtime_error);
  EXPECT_THROW(other.GetToken(), std::runtime_error);
  EXPECT_TRUE(other.SignInHeldBack());
  EXPECT_EQ(second.calls.load(), 0) << "the failed renewal was made again";

  first.kind = second.kind = ScriptedSignIn::Kind::Token;
  EXPECT_TRUE(one.RetryHeldBackSignIn());
  EXPECT_FALSE(other.SignInHeldBack());
  EXPECT_EQ(other.GetToken(), second.token);
}

// A sign-in that blocks, for one data path, until the test lets it go.
// With `renews`, it says that its renewal is on the wire (SignInRenewal::onRenewalStart) before it
// blocks, as the sign-in does once it has read the token file.
struct HangingSignIn {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  bool renews = false;
  std::atomic<int> calls{0};

  CloudClientTokenProvider::SignInFn Fn() {
    return [this](const std::string&, const DatabaseLib::ProxySettings&,
                  const Platform::SignInRenewal& renewal) {
      ++calls;
      if (renews && renewal.onRenewalStart) renewal.onRenewalStart();
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
      ServerStartAuthResult r;
      r.errorText = "renewal timed out";
      r.passing = true;
      return r;
    };
  }
  void AwaitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    entered = released = false;
  }
};

// Runs `call` on `thread` and tells whether it ended within 5 s; the caller joins the thread.
bool EndsPromptly(std::thread& thread, std::function<void()> call) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  thread = std::thread([call = std::move(call), done] {
    call();
    done->store(true);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done->load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done->load();
}

// While one dataset's renewal hangs at the identity service, another dataset's valid token is
// had at once; and a request of the hanging dataset made meanwhile, once that renewal has failed,
// does not sign in again.
TEST(CloudClientTokenProviderTest, ARenewalThatHangsHoldsUpNoOtherDataset) {
  TestSupport::TempDir data;
  TestSupport::ScopedEnv xdg("XDG_DATA_HOME", data.path());
  HangingSignIn hanging;
  ScriptedSignIn valid;
  auto stalled =
      std::make_shared<CloudClientTokenProvider>("/data/stalled", NoProxy(), hanging.Fn());
  CloudClientTokenProvider other("/data/other", NoProxy(), valid.Fn());

  std::thread renewal([stalled] { EXPECT_THROW(stalled->GetToken(), std::runtime_error); });
  hanging.AwaitEntered();
  std::string token;
  std::thread fetch;
  EXPECT_TRUE(EndsPromptly(fetch, [&] { token = other.GetToken(); }))
      << "the valid token waited for the other dataset's renewal";
  hanging.Release();
  renewal.join();
  fetch.join();
  EXPECT_EQ(token, valid.token);

  // The watcher's retry hangs again; the worker's request meanwhile fails at once.
  hanging.Reset();
  std::thread retry([stalled] { EXPECT_FALSE(stalled->RetryHeldBackSignIn()); });
  hanging.AwaitEntered();
  std::thread worker;
  EXPECT_TRUE(EndsPromptly(worker, [stalled] {
    EXPECT_THROW(stalled->GetToken(), std::runtime_error);
  })) << "the worker waited for the watcher's retry";
  hanging.Release();
  retry.join();
  worker.join();
  EXPECT_EQ(hanging.calls.load(), 2);
}

// No request waits for a renewal on the wire, whoever started it: the worker's own request (then a
// lock heartbeat of the dataset asks), or the watcher's retry of a held-back sign-in after which
// the token file was touched (then the worker asks, the gate opened again). The request fails at
// once as no connection, the sign-in counts as held back, and the watcher's retry meanwhile does
// not wait either.
TEST(CloudClientTokenProviderTest, NoRequestWaitsForARenewalOnTheWire) {
  for (const bool byTheWatcher : {false, true}) {
    SCOPED_TRACE(byTheWatcher ? "the watcher's retry, the file touched" : "the worker's request");
    TestSupport::TempDir data;
    TestSupport::ScopedEnv xdg("XDG_DATA_HOME", data.path());
    const std::string folder = SignInTokenFolder("/data/renewing");
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/token.json";
    std::ofstream(file) << "{\"access_token\":\"expired\"}";
    HangingSignIn hanging;
    hanging.renews = true;
    auto provider =
        std::make_shared<CloudClientTokenProvider>("/data/renewing", NoProxy(), hanging.Fn());

    std::thread renewal;
    if (byTheWatcher) {
      std::thread first([provider] { EXPECT_THROW(provider->GetToken(), std::runtime_error); });
      hanging.AwaitEntered();
      hanging.Release();
      first.join();
      hanging.Reset();
      renewal = std::thread([provider] { EXPECT_FALSE(provider->RetryHeldBackSignIn()); });
      hanging.AwaitEntered();
      const auto touched = std::filesystem::last_write_time(file) + std::chrono::seconds(1);
      std::filesystem::last_write_time(file, touched);
    } else {
      renewal = std::thread([provider] { EXPECT_THROW(provider->GetToken(), std::runtime_error); });
      hanging.AwaitEntered();
    }
    const int calls = hanging.calls.load();
    EXPECT_TRUE(provider->SignInHeldBack());
    LogCapture log;
    std::thread request;
    EXPECT_TRUE(EndsPromptly(request, [provider] {
      EXPECT_THROW(provider->GetToken(), std::runtime_error);
    })) << "the request waited for the renewal on the wire";
    std::thread retry;
    EXPECT_TRUE(EndsPromptly(retry, [provider] { EXPECT_FALSE(provider->RetryHeldBackSignIn()); }))
        << "the watcher's retry waited for the renewal on the wire";
    EXPECT_EQ(hanging.calls.load(), calls) << "a second renewal started";
    EXPECT_TRUE(
        log.Contains("CloudClientTokenProvider::FetchToken A renewal of the sign-in of "
                     "/data/renewing is on the wire, no request waits for it"));
    hanging.Release();
    renewal.join();
    request.join();
    retry.join();
    EXPECT_TRUE(provider->SignInHeldBack()) << "the renewal failed for a passing reason";
  }
}

// A sign-in of the token folder that ends as another starts its renewal leaves that renewal marked
// as on the wire: one dataset's sign-ins end over and over while the other's renew, and every
// renewal is still seen as on the wire once it has started (or a request would wait for it).
TEST(CloudClientTokenProviderTest, ASignInThatEndsLeavesTheNextRenewalMarked) {
  TestSupport::TempDir data;
  TestSupport::ScopedEnv xdg("XDG_DATA_HOME", data.path());
  ScriptedSignIn quick;
  std::atomic<int> renewals{0};
  std::atomic<int> unmarked{0};
  std::shared_ptr<CloudClientTokenProvider> renewing;
  renewing = std::make_shared<CloudClientTokenProvider>(
      "/data/shared", NoProxy(),
      [&](const std::string&, const DatabaseLib::ProxySettings&,
          const Platform::SignInRenewal& renewal) {
        renewal.onRenewalStart();
        ++renewals;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!renewing->SignInHeldBack()) ++unmarked;
        ServerStartAuthResult r;
        r.success = true;
        r.token = quick.token;
        return r;
      });
  CloudClientTokenProvider ending("/data:shared", NoProxy(), quick.Fn());
  ASSERT_EQ(SignInTokenFolder("/data/shared"), SignInTokenFolder("/data:shared"));
  LogCapture log;
  // Rounds of fresh threads, each round on its own schedule.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (unmarked.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::atomic<bool> done{false};
    auto hammer = [&done](CloudClientTokenProvider& provider) {
      while (!done.load()) {
        try {
          provider.GetToken();
        } catch (const std::runtime_error&) {
          // the other's renewal was on the wire
        }
      }
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] { hammer(ending); });
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { hammer(*renewing); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done.store(true);
    for (auto& thread : threads) thread.join();
  }
  EXPECT_GT(renewals.load(), 0);
  EXPECT_EQ(unmarked.load(), 0) << "of " << renewals.load() << " renewals";
}

// The token that the cloud refused goes to the next sign-in only (which renews it once); after a
// stop, no sign-in may start a renewal.
TEST(CloudClientTokenProviderTest, TellsTheSignInTheRefusedTokenOnceAndForbidsRenewalsAfterAStop) {
  ScriptedSignIn signIn;
  CloudClientTokenProvider provider("/data/acme", NoProxy(), signIn.Fn());
  EXPECT_TRUE(provider.OnTokenRejected(signIn.token));
  EXPECT_EQ(provider.GetToken(), signIn.token);
  EXPECT_TRUE(provider.OnTokenRejected(""));  // a skipped attempt refuses nothing
  EXPECT_EQ(provider.GetToken(), signIn.token);
  ASSERT_EQ(signIn.renewals.size(), 2u);
  EXPECT_EQ(signIn.renewals[0].refusedToken, "abcdefghijklmnopqrstuvwxyz0123456789");
  EXPECT_TRUE(signIn.renewals[0].allowed);
  EXPECT_EQ(signIn.renewals[1].refusedToken, "");

  UtilsLib::ServiceStop::Request();
  EXPECT_EQ(provider.GetToken(), signIn.token);
  UtilsLib::ServiceStop::ClearForTests();
  ASSERT_EQ(signIn.renewals.size(), 3u);
  EXPECT_FALSE(signIn.renewals[2].allowed);
}

TEST(CloudClientTokenProviderTest, FixedAnswersAndEnableOnlyLogs) {
  ScriptedSignIn signIn;
  CloudClientTokenProvider provider("/data/acme", NoProxy(), signIn.Fn());
  EXPECT_EQ(provider.GetApplicationName(), "Ledger");
  EXPECT_TRUE(provider.OnTokenRejected(""));
  EXPECT_TRUE(provider.OnTokenRejected("Bearer x"));
  LogCapture log;
  provider.Enable(false);
  EXPECT_TRUE(log.Contains("CloudClientTokenProvider::Enable, enable=0"));
  EXPECT_EQ(provider.GetToken(), signIn.token);
  EXPECT_TRUE(log.Contains("after ScopedLock, enabled=1"));
}

TEST(CloudClientTokenProviderTest, EmptyDataPathNeverSignsIn) {
  ScriptedSignIn signIn;
  CloudClientTokenProvider provider("", NoProxy(), signIn.Fn());
  LogCapture log;
  EXPECT_EQ(provider.GetToken(), "");
  EXPECT_EQ(signIn.calls.load(), 0);
  EXPECT_TRUE(log.Contains(
      "CloudClientTokenProvider::FetchToken attempting to renew a (temp) token with no data path"));
}

// Two data paths with the same token folder share its token file: their sign-ins never overlap.
TEST(CloudClientTokenProviderTest, SignInsOfOneTokenFolderAreSerialised) {
  TestSupport::TempDir data;
  TestSupport::ScopedEnv xdg("XDG_DATA_HOME", data.path());
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto slow = [&](const std::string&, const DatabaseLib::ProxySettings&,
                  const Platform::SignInRenewal&) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
    ServerStartAuthResult r;
    r.success = true;
    r.token = "Bearer 0123456789abcdef";
    return r;
  };
  CloudClientTokenProvider a("C:/a", NoProxy(), slow);
  CloudClientTokenProvider b("C:\\a", NoProxy(), slow);  // the same folder, C__a
  ASSERT_EQ(SignInTokenFolder("C:/a"), SignInTokenFolder("C:\\a"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 5; ++n) EXPECT_EQ((i % 2 ? a : b).GetToken(), "Bearer 0123456789abcdef");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(CloudClientTokenProviderTest, RegistryKeepsOneProviderPerExactPath) {
  TestSupport::StoreHome home;
  auto first = ServerLib::GetTokenProvider("C:\\Data\\Company1");
  auto again = ServerLib::GetTokenProvider("C:\\Data\\Company1");
  auto otherCase = ServerLib::GetTokenProvider("c:\\data\\company1");
  EXPECT_EQ(first, again);
  EXPECT_NE(first, otherCase);
  EXPECT_EQ(ServerLib::TokenProviderRegistry().count("C:\\Data\\Company1"), 1u);
}

// The real sign-in call behind a registry provider: the token file of the dataset's token folder.
TEST(CloudClientTokenProviderTest, RegistryProviderSignsInFromTheTokenFolder) {
  TestSupport::StoreHome home;
  TestSupport::TempDir data;
  TestSupport::ScopedEnv xdg("XDG_DATA_HOME", data.path());
  UtilsLib::ServiceSettings settings;
  settings.signInCredential = "0123456789abcdefABCDEF0123456789";
  settings.defaultSignInScope = "ledger.sync";
  UtilsLib::ServiceSettings::Set(settings);

  auto provider = ServerLib::GetTokenProvider("C:\\Acc/Co:1");
  EXPECT_EQ(provider->GetToken(), "") << "no token file yet";

  const std::string file =
      data.Write("Oxlo/Zqb/Ledger/Quorate/C__Acc_Co_1/token.json",
                 R"({"access_token":"tok-0123456789-abcdef","expires_at":4102444800,)"
                 R"("refresh_token":"r","token_endpoint":"https://127.0.0.1:1/t"})");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(provider->GetToken(), "") << "suppressed until cleared";
  provider->ClearUserInteractionRequired();
  LogCapture log;
  EXPECT_EQ(provider->GetToken(), "Bearer tok-0123456789-abcdef");
  EXPECT_TRUE(log.Contains("FetchToken, 789-abcdef}"));
  EXPECT_FALSE(log.Contains("tok-0123456789")) << log.Text();
}

}  // namespace
