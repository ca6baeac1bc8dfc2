#include "platform/SecretsFile.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

using Platform::SecretsFile;
using Platform::SecretsFileError;

// The message of the SecretsFileError that `f` throws ("" when it throws none).
template <typename F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const SecretsFileError& e) {
    return e.what();
  }
  return "";
}

TEST(SecretsFileTest, ReadsNameValueLines) {
  TestSupport::TempDir dir;
  std::string path = dir.Write("secrets.conf",
                               "# service secrets\r\n"
                               "\n"
                               "service_pass_phrase = 12345,6\r\n"
                               "  # indented comment\n"
                               "sign_in_credential=a=b=c\n"
                               "scope=first\n"
                               "scope=openid api\n");
  SecretsFile file = SecretsFile::Load(path);
  EXPECT_EQ(file.Require("service_pass_phrase"), "12345,6");
  EXPECT_EQ(file.Require("sign_in_credential"), "a=b=c");
  EXPECT_EQ(file.Require("scope"), "openid api");
  EXPECT_EQ(file.path(), path);
}

TEST(SecretsFileTest, ErrorsNameTheFileAndValueButNeverAValue) {
  TestSupport::TempDir dir;
  std::string path = dir.Write("secrets.conf", "present=s3cr3t-value\nempty=\n");
  SecretsFile file = SecretsFile::Load(path);
  for (const char* name : {"absent", "empty"}) {
    std::string message = ErrorOf([&] { file.Require(name); });
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find(name), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  }

  std::string missing = dir.File("missing.conf");
  std::string message = ErrorOf([&] { SecretsFile::Load(missing); });
  EXPECT_NE(message.find(missing), std::string::npos) << message;

  std::string bad = dir.Write("bad.conf", "ok=1\ns3cr3t-without-equals\n");
  message = ErrorOf([&] { SecretsFile::Load(bad); });
  EXPECT_NE(message.find("line 2"), std::string::npos) << message;
  EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
}

}  // namespace
