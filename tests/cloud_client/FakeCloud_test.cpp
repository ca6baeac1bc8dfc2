// The fake cloud service itself: scripting, recording, state and the certificate it makes.
#include "support/FakeCloud.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/TempDir.h"

namespace TestSupport {
namespace {

// The fake points SSL_CERT_FILE at its own PEM certificate file, so clients trust it without
// further setup.
TEST(FakeCloudTest, StartsAndTrustsItsCertificateThroughSslCertFile) {
  FakeCloud cloud;
  // The port is chosen when the fake starts, so only its being positive is checked.
  EXPECT_GT(cloud.Port(), 0);
  EXPECT_EQ(cloud.BaseUrl(), "https://127.0.0.1:" + std::to_string(cloud.Port()));
  const char* trusted = std::getenv("SSL_CERT_FILE");
  ASSERT_NE(trusted, nullptr);
  EXPECT_EQ(std::string(trusted), cloud.CertificateFile());
  EXPECT_NE(ReadFile(cloud.CertificateFile()).find("BEGIN CERTIFICATE"), std::string::npos);
}

// Each SetState merges its object's members into the state kept so far; a JSON text that is not an
// object throws std::runtime_error.
TEST(FakeCloudTest, StateMergesAndResetClearsScriptsRequestsAndState) {
  FakeCloud cloud;
  cloud.SetState(R"({"alpha": 1})");
  cloud.SetState(R"({"beta": "two"})");
  std::string state = cloud.GetState();
  EXPECT_NE(state.find("\"alpha\": 1"), std::string::npos) << state;
  EXPECT_NE(state.find("\"beta\": \"two\""), std::string::npos) << state;
  EXPECT_THROW(cloud.SetState("[1, 2]"), std::runtime_error);

  // Reset empties the state and the recorded requests together.
  cloud.Reset();
  EXPECT_EQ(cloud.GetState().find("alpha"), std::string::npos);
  EXPECT_TRUE(cloud.Requests().empty());
}

// The written configuration puts the fake in "fake" mode and points both URLs at its own base URL.
TEST(FakeCloudTest, WritesAServiceConfigurationNamingItself) {
  FakeCloud cloud;
  TempDir dir;
  std::string path = cloud.WriteServiceConfig(dir.path());
  EXPECT_EQ(path, dir.path() + "/Oxlo.Kumulo.Service.config");
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("mode=\"fake\""), std::string::npos);
  EXPECT_NE(text.find("url=\"" + cloud.BaseUrl() + "\""), std::string::npos);
  EXPECT_NE(text.find("ahapi=\"" + cloud.BaseUrl() + "/ahapi\""), std::string::npos);
}

}  // namespace
}  // namespace TestSupport
