#include "platform/BoundedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

using Platform::BoundedFile;
using Platform::BoundedFileError;

constexpr size_t kMax = 1000;

// Anything that is not a regular file within the bound is refused before a byte is read, and
// nothing blocks: a FIFO without a writer would hang a blocking open (the alarm ends the test).
TEST(BoundedFileTest, ReadsASmallRegularFileAndRefusesAnythingElseWithoutBlocking) {
  TestSupport::TempDir dir;
  const std::string atLimit = dir.Write("limit.conf", std::string(kMax, 'x'), 0640);
  const std::string overLimit = dir.Write("big.conf", std::string(kMax + 1, 'x'));
  ASSERT_EQ(symlink(atLimit.c_str(), dir.File("link.conf").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.File("pipe.conf").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.File("folder.conf").c_str(), 0700), 0);

  using Fault = BoundedFileError::Fault;
  struct Case {
    std::string path;
    std::string error;  // "" when the file is read
    int errorNumber;
    Fault cause;
    long long size;  // as the error gives it
  };
  const std::vector<Case> cases = {
      {atLimit, "", 0, Fault::kOpen, -1},
      {dir.File("link.conf"), "", 0, Fault::kOpen, -1},
      {overLimit, "larger than 1000 bytes", 0, Fault::kTooLarge, kMax + 1},
      {dir.File("pipe.conf"), "not a regular file (a FIFO)", 0, Fault::kNotRegular, -1},
      {dir.File("folder.conf"), "not a regular file (a folder)", 0, Fault::kFolder, -1},
      {"/dev/zero", "not a regular file (a character device)", 0, Fault::kNotRegular, -1},
      {dir.File("missing.conf"), "No such file or directory", ENOENT, Fault::kOpen, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    alarm(10);
    try {
      const BoundedFile file = BoundedFile::Read(c.path, kMax);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(file.text, std::string(kMax, 'x'));
      EXPECT_EQ(file.ownerUid, geteuid());
      EXPECT_EQ(file.permissions, 0640u);
    } catch (const BoundedFileError& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(e.Error(), c.errorNumber);
      EXPECT_EQ(e.Cause(), c.cause);
      EXPECT_EQ(e.Size(), c.size);
    }
    alarm(0);
  }
}

}  // namespace
