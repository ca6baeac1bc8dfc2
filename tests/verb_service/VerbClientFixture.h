#pragma once

// Shared set-up of the verb-client tests: a real store file, the fake cloud service with its
// stateful routes, a signed-in token provider for the dataset, a virtual clock for the cloud lock
// and a captured log. Header-only; included by the verb_service test files that need it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/AesCipher.h"
#include "foundation/ServiceSettings.h"
#include "store/ProxySettings.h"
#include "store/ServerDatabase.h"
#include "support/FakeCloud.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/ScopedEnv.h"
#include "support/StoreSchema.h"
#include "support/TempDir.h"
#include "verb_service/AuthThreadEvent.h"
#include "verb_service/CloudClientTokenProvider.h"
#include "verb_service/CloudLock.h"
#include "verb_service/CloudVerbClient.h"

namespace VerbClientTest {

inline constexpr const char* kPassPhrase = "test service pass phrase";
inline constexpr const char* kInitVector = "0123456789ABCDEF";
inline constexpr const char* kDatasetGuid = "7d0c4b8e-ds01";
inline constexpr const char* kClientId = "c1a2b3c4-client";

// A JSON string literal of `text` (quotes and backslashes escaped).
inline std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs tests/verb_service/make_verbs.py on `request` (a JSON object) and returns its output.
inline std::string MakeVerbs(const std::string& request) {
  TestSupport::TempDir dir;
  const std::string requestFile = dir.Write("request.json", request);
  const char* source = std::getenv("OX70SVC_SOURCE_DIR");
  const std::string command = std::string("python3 ") + (source ? source : ".") +
                              "/tests/verb_service/make_verbs.py " + requestFile;
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

// The dataset password as the store keeps it: encrypted under the test service settings. Made
// once per password and process (each run of the helper costs a Python start).
inline std::string StoredPassword(const std::string& plain) {
  static std::map<std::string, std::string> made;
  const auto known = made.find(plain);
  if (known != made.end()) return known->second;
  const std::string out =
      MakeVerbs(std::string("{\"password_blob\":{\"pass_phrase\":") + Quote(kPassPhrase) +
                ",\"init_vector\":" + Quote(kInitVector) + ",\"password\":" + Quote(plain) + "}}");
  const size_t at = out.find("\"hex\": \"");
  if (at == std::string::npos) throw std::runtime_error("unexpected: " + out);
  std::string bytes;
  for (size_t i = at + 8; i + 1 < out.size() && out[i] != '"'; i += 2) {
    bytes += static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16));
  }
  made[plain] = bytes;
  return bytes;
}

// Instructions built by make_verbs.py, as one JSON array text; `verbs` are VERB objects.
inline std::string RawInstructions(const std::vector<std::string>& verbs) {
  std::string request = "{\"instructions\":[";
  for (size_t i = 0; i < verbs.size(); ++i) request += (i ? "," : "") + verbs[i];
  return MakeVerbs(request + "]}");
}

class Fixture : public ::testing::Test {
 protected:
  // False for tests that must not start the fake (they point the service elsewhere first).
  virtual bool UsesFakeCloud() const { return true; }

  void SetUp() override {
    if (UsesFakeCloud()) {
      cloud_ = &TestSupport::FakeCloud::Shared();
      cloud_->Reset();
    }
    env_.push_back(std::make_unique<TestSupport::ScopedEnv>("OX70SVC_HOME", home_.path()));
    env_.push_back(std::make_unique<TestSupport::ScopedEnv>("OX70SVC_REGISTRY_FILE",
                                                            home_.File("no-registry.reg")));
    env_.push_back(std::make_unique<TestSupport::ScopedEnv>("OX70SVC_QUEUE_PARSER", std::nullopt));
    UtilsLib::ServiceSettings settings;
    settings.servicePassPhrase = kPassPhrase;
    settings.serviceInitVector = kInitVector;
    settings.signInCredential = "0123456789abcdef0123456789abcdef";
    settings.defaultSignInScope = "test.scope1";
    UtilsLib::ServiceSettings::Set(settings);
    dbPath_ = home_.File("Ox70Svc.sqlite3");
    TestSupport::CreateStoreSchema(dbPath_);
    dataPath_ = dataset_.path();
    // Signed in: every token request gets a token without the sign-in module.
    ServerLib::TokenProviderRegistry()[dataPath_] =
        std::make_shared<ServerLib::CloudClientTokenProvider>(
            dataPath_, DatabaseLib::ProxySettings{},
            [](const std::string& path, const DatabaseLib::ProxySettings&,
               const Platform::SignInRenewal&) {
              ServerStartAuthResult result;
              result.success = true;
              result.token = "Bearer test-access-token";
              result.dataPath = path;
              return result;
            });
  }

  void TearDown() override {
    clock_->Release();
    client_.reset();
  }

  // Adds the dataset row; `password` is the plain verb password ("" = none stored).
  void AddDataset(const std::string& clientId, const std::string& password,
                  const std::string& priority = "5") {
    TestSupport::DatasetFixture row(dataPath_, kDatasetGuid, priority);
    row.cloudClientId = clientId;
    if (!password.empty()) row.encryptionPassword = StoredPassword(password);
    TestSupport::InsertDataset(dbPath_, row);
  }

  // The cloud knows this machine as kClientId and the dataset kDatasetGuid.
  void SeedCloud(const std::string& extraState = "") {
    cloud_->SetState(
        std::string("{\"clients\":{") + Quote(kClientId) + ":{\"$uuid\":" + Quote(kClientId) +
        ",\"$title\":\"HOST\",\"priorityLevel\":5}}," + "\"datasets\":{" + Quote(kDatasetGuid) +
        ":{\"$uuid\":" + Quote(kDatasetGuid) + ",\"$title\":\"Company\"}}" + extraState + "}");
  }

  void MakeClient() {
    database_ = std::make_shared<DatabaseLib::ServerDatabase>(false, storeTiming_);
    auto serviceCipher = std::make_shared<SecurityLib::AesCipher>(servicePassPhrase_, kInitVector);
    client_ =
        std::make_unique<ServerLib::CloudVerbClient>(dataPath_, database_, serviceCipher, clock_);
  }

  // A connected client of a known machine.
  void Connect(const std::string& password = "abc", const std::string& extraState = "") {
    AddDataset(kClientId, password);
    SeedCloud(extraState);
    MakeClient();
    ASSERT_TRUE(client_->SetCloudGuid(kDatasetGuid, kClientId));
    ASSERT_TRUE(client_->IsConnected());
  }

  // Requests received by the fake, as "METHOD path" lines (query kept).
  std::vector<std::string> RequestLines() const {
    std::vector<std::string> lines;
    for (const auto& r : cloud_->Requests()) lines.push_back(r.method + " " + r.path);
    return lines;
  }
  std::vector<TestSupport::FakeRequest> RequestsTo(const std::string& pathPart) const {
    std::vector<TestSupport::FakeRequest> found;
    for (const auto& r : cloud_->Requests()) {
      if (r.path.find(pathPart) != std::string::npos) found.push_back(r);
    }
    return found;
  }

  std::string Text(const std::string& sql) const { return TestSupport::QueryText(dbPath_, sql); }
  int64_t Int(const std::string& sql) const { return TestSupport::QueryInt(dbPath_, sql); }
  bool GateOpen() {
    AuthThreadEvent probe(dataPath_);
    return probe.IsOpen();
  }

  // The fake's feed for the dataset: `verbs` are its verb objects (see routes/verbs.py).
  static std::string Feed(const std::vector<std::string>& verbs, int pageSize) {
    std::string feed = std::string(",\"verb_passwords\":{") + Quote(kDatasetGuid) +
                       ":\"abc\"},\"verb_page_size\":" + std::to_string(pageSize) + ",\"verbs\":{" +
                       Quote(kDatasetGuid) + ":[";
    for (size_t i = 0; i < verbs.size(); ++i) feed += (i ? "," : "") + verbs[i];
    return feed + "]}";
  }
  static std::string Verb(const std::string& text, const std::string& source,
                          const std::string& extra = "") {
    return "{\"text\":" + Quote(text) +
           ",\"verb\":\"apply\",\"properties\":{\"SourceIdentifier\":" + Quote(source) + "}" +
           extra + "}";
  }
  std::string Journal(const char* name) const {
    return TestSupport::ReadFile(dataPath_ + "/" + name);
  }
  // Lets the cloud lock's delay after a release run out (virtual time), so the next step may
  // acquire the lock again.
  void PassTheReleaseDelay() {
    ASSERT_TRUE(clock_->RunFor(client_->GetCloudLock()->GetReleaseDelay() + 100));
  }
  // Index of the first line of the log (since the test began) that holds `text`; -1 when none.
  long LogPos(const std::string& text) const {
    const auto at = log_.Text().find(text);
    return at == std::string::npos ? -1 : static_cast<long>(at);
  }
  // The same for the last such line.
  long LastLogPos(const std::string& text) const {
    const auto at = log_.Text().rfind(text);
    return at == std::string::npos ? -1 : static_cast<long>(at);
  }

  TestSupport::FakeCloud* cloud_ = nullptr;
  TestSupport::TempDir home_;
  TestSupport::TempDir dataset_;
  std::vector<std::unique_ptr<TestSupport::ScopedEnv>> env_;
  std::string dbPath_;
  std::string dataPath_;
  std::shared_ptr<TestSupport::ManualClock> clock_ = std::make_shared<TestSupport::ManualClock>();
  // The pass phrase of the client's service cipher (set before MakeClient); the stored passwords
  // are always encrypted under kPassPhrase.
  std::string servicePassPhrase_ = kPassPhrase;
  // How the client's store waits for other connections' locks (set before MakeClient).
  DatabaseLib::ServerDatabase::Timing storeTiming_;
  std::shared_ptr<DatabaseLib::ServerDatabase> database_;
  std::unique_ptr<ServerLib::CloudVerbClient> client_;
  TestSupport::LogCapture log_;
};

}  // namespace VerbClientTest
