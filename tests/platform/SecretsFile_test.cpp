/*
 * Tests loading a name=value secrets file and asking for its values. Load first refuses a file
 * that is not a small regular file owned by the running user, or one that group or others may read
 * or write. It then parses lines, skipping blanks and # comments, trimming spaces and carriage
 * returns, splitting at the first '=', and letting a later line for a name win. Require throws
 * SecretsFileError for an absent, empty or too short value. Error messages name the file and the
 * value or line at fault, but never a value's text.
 */
#include "platform/SecretsFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

using Platform::SecretsFile;
using Platform::SecretsFileError;

// The message of the SecretsFileError that `f` throws ("" when it throws none).
template <typename F>
std::string ErrorOf(F f) {
  // Only SecretsFileError is caught; any other exception propagates and fails the test.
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
                               "scope=openid api\n",
                               0600);
  SecretsFile file = SecretsFile::Load(path);
  EXPECT_EQ(file.Require("service_pass_phrase"), "12345,6");
  EXPECT_EQ(file.Require("sign_in_credential"), "a=b=c");
  EXPECT_EQ(file.Require("scope"), "openid api");
  EXPECT_EQ(file.path(), path);
}

TEST(SecretsFileTest, ErrorsNameTheFileAndValueButNeverAValue) {
  TestSupport::TempDir dir;
  std::string path = dir.Write("secrets.conf", "present=s3cr3t-value\nempty=\n", 0600);
  SecretsFile file = SecretsFile::Load(path);
  // An empty value counts as missing, so Require throws for "empty=" just as for an absent name.
  for (const char* name : {"absent", "empty"}) {
    std::string message = ErrorOf([&] { file.Require(name); });
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find(name), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  }

  std::string missing = dir.File("missing.conf");
  std::string message = ErrorOf([&] { SecretsFile::Load(missing); });
  EXPECT_NE(message.find(missing), std::string::npos) << message;

  std::string bad = dir.Write("bad.conf", "ok=1\ns3cr3t-without-equals\n", 0600);
  message = ErrorOf([&] { SecretsFile::Load(bad); });
  // A line without '=' fails the whole load and is named by its number, counted from 1, without
  // quoting its text.
  EXPECT_NE(message.find("line 2"), std::string::npos) << message;
  EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
}

TEST(SecretsFileTest, AFileOthersMayReadOrWriteIsRefusedWithHowToFixIt) {
  TestSupport::TempDir dir;
  // Each mode grants read or write to the group or others; the message says to use chmod 600.
  for (unsigned mode : {0644u, 0640u, 0604u, 0620u, 0602u, 0660u}) {
    SCOPED_TRACE(mode);
    std::string path = dir.Write("secrets.conf", "service_pass_phrase=s3cr3t\n", mode);
    std::string message = ErrorOf([&] { SecretsFile::Load(path); });
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find("chmod 600"), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  }
  // Owner-only modes load, including read-only 0400.
  for (unsigned mode : {0600u, 0400u}) {
    SCOPED_TRACE(mode);
    std::string path = dir.Write("secrets.conf", "service_pass_phrase=s3cr3t\n", mode);
    EXPECT_EQ("s3cr3t", SecretsFile::Load(path).Require("service_pass_phrase"));
  }
}

TEST(SecretsFileTest, AFileOfAnotherUserIsRefused) {
  // Only root can give a file to another user, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TestSupport::TempDir dir;
  std::string path = dir.Write("secrets.conf", "service_pass_phrase=s3cr3t\n", 0600);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  std::string message = ErrorOf([&] { SecretsFile::Load(path); });
  EXPECT_NE(message.find(path), std::string::npos) << message;
  EXPECT_NE(message.find("owner uid 65534"), std::string::npos) << message;
  EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
}

TEST(SecretsFileTest, AValueShorterThanItsLeastLengthIsNamed) {
  TestSupport::TempDir dir;
  std::string path = dir.Write("secrets.conf", "vector=s3cr3t-123\n", 0600);
  SecretsFile file = SecretsFile::Load(path);
  // The second argument is a least length: the 10-character value passes 10 and fails 16, and that
  // message names the 16.
  EXPECT_EQ("s3cr3t-123", file.Require("vector", 10));
  std::string message = ErrorOf([&] { file.Require("vector", 16); });
  EXPECT_NE(message.find(path), std::string::npos) << message;
  EXPECT_NE(message.find("\"vector\""), std::string::npos) << message;
  EXPECT_NE(message.find("16"), std::string::npos) << message;
  EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
}

// A FIFO or a folder in place of the file, or a file far larger than a few settings, is refused
// with a message naming it, and nothing blocks (the alarm ends the test if the open waits for a
// writer).
TEST(SecretsFileTest, WhatIsNotASmallRegularFileIsRefusedWithoutBlocking) {
  TestSupport::TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("pipe.conf").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.File("folder.conf").c_str(), 0700), 0);
  // "a=", kMaxFileSize x's and a newline make kMaxFileSize + 3 bytes, just over the limit.
  const std::string big =
      dir.Write("big.conf", "a=" + std::string(SecretsFile::kMaxFileSize, 'x') + "\n", 0600);
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir.File("pipe.conf"), "not a regular file (a FIFO)"},
      {dir.File("folder.conf"), "not a regular file (a folder)"},
      {big, "larger than " + std::to_string(SecretsFile::kMaxFileSize) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // If Load blocks while opening the FIFO, the alarm ends the test process after 10 seconds;
    // alarm(0) cancels it once Load returns.
    alarm(10);
    const std::string message = ErrorOf([&] { SecretsFile::Load(c.path); });
    alarm(0);
    // The whole message is fixed: the prefix, the quoted path, then the reason.
    EXPECT_EQ(message, "cannot read the secrets file \"" + c.path + "\": " + c.reason);
  }
}

}  // namespace
