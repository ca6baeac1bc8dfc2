/*
 * Tests the registry readers against a text export file named by OX70SVC_REGISTRY_FILE, with
 * values written under one fixed key. The fixture writes that file per test, and a later read sees
 * a rewritten file. Each reader reports success as a bool and leaves the caller's output untouched
 * when it fails. An unusable file or value is reported on standard error and in the log once per
 * fault.
 */
#include "foundation/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using TestSupport::ScopedEnv;
using TestSupport::TempDir;

class RegistryTest : public testing::Test {
 protected:
  // Writes the registry file with `values` under the service's key.
  void WriteValues(const std::string& values) {
    // The header and CRLF line endings follow an exported registry file. Only values under the key
    // written here are found, as the case with the other key below shows.
    dir_.Write("registry.reg",
               "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70]\r\n" +
                   values);
  }

  TempDir dir_;
  // Declared after dir_ so the folder exists to build the path, and the variable is restored
  // before the folder goes away.
  ScopedEnv env_{"OX70SVC_REGISTRY_FILE", dir_.File("registry.reg")};
};

TEST_F(RegistryTest, ReadsDwordsOfAtMostFourBytes) {
  WriteValues(
      "\"ox70svc_verb_interval\"=dword:0000ea60\r\n"
      "\"TwoBytes\"=hex:34,12\r\n"
      "\"NoBytes\"=hex:\r\n"
      "\"Short\"=\"ab\"\r\n"
      "\"Qword\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "\"Long\"=\"abcd\"\r\n");
  // Each read starts from 7, so a false result must leave 7 in place. Names match without regard
  // to case. Stored data of at most four bytes is read low byte first and zero-extended, whatever
  // its type: 34,12 gives 0x1234.
  struct Case {
    const char* name;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"ox70svc_verb_interval", true, 60000},
      {"OX70SVC_Verb_Interval", true, 60000},
      {"TwoBytes", true, 0x1234},  // zero-extended
      {"NoBytes", true, 0},
      {"Short", true, 0x006261},  // "ab" and its terminator: 3 bytes, type not examined
      {"Qword", false, 7},        // 8 bytes: fails, result untouched
      {"Long", false, 7},         // "abcd" + NUL: 5 bytes
      {"Missing", false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t value = 7;
    EXPECT_EQ(UtilsLib::ReadRegistryDword(c.name, &value), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(RegistryTest, ReadsStringsUpToTheirFirstNul) {
  WriteValues(
      "\"ox70svc_oidscope\"=\"abc\"\r\n"
      "\"Empty\"=\"\"\r\n"
      "\"Expand\"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,00,00\r\n"
      "\"NoTerminator\"=hex:78,79\r\n"
      "\"Number\"=dword:00000041\r\n");
  // A string read takes the stored bytes up to the first NUL, or all of them when there is none.
  // It does no expansion and no type check, so dword 0x41 reads as "A".
  struct Case {
    const char* name;
    bool ok;
    std::string value;
  } cases[] = {
      {"ox70svc_oidscope", true, "abc"},
      {"Empty", true, ""},
      {"Expand", true, "%HOME%"},  // not expanded
      {"NoTerminator", true, "xy"},
      {"Number", true, "A"},  // type not examined: bytes 41 00 00 00
      {"Missing", false, "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value = "kept";
    EXPECT_EQ(UtilsLib::ReadRegistryString(&value, c.name), c.ok);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(value.size(), c.value.size());
  }
}

TEST_F(RegistryTest, MissingFileOrKeyReadsNothing) {
  uint32_t number = 5;
  std::string text = "kept";
  EXPECT_FALSE(UtilsLib::ReadRegistryDword("ox70svc_verb_interval", &number));
  EXPECT_FALSE(UtilsLib::ReadRegistryString(&text, "ox70svc_oidscope"));

  // The same value names under a different key: the readers must not find them, so the key section
  // decides, not the names alone.
  dir_.Write("registry.reg",
             "Windows Registry Editor Version 5.00\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 71]\r\n"
             "\"ox70svc_verb_interval\"=dword:00000001\r\n"
             "\"ox70svc_oidscope\"=\"x\"\r\n");
  EXPECT_FALSE(UtilsLib::ReadRegistryDword("ox70svc_verb_interval", &number));
  EXPECT_FALSE(UtilsLib::ReadRegistryString(&text, "ox70svc_oidscope"));
  EXPECT_EQ(number, 5u);
  EXPECT_EQ(text, "kept");
}

TEST_F(RegistryTest, SeesAChangedValueOnTheNextRead) {
  WriteValues("\"LockGracePeriod\"=dword:00000001\r\n");
  uint32_t value = 0;
  ASSERT_TRUE(UtilsLib::ReadRegistryDword("LockGracePeriod", &value));
  EXPECT_EQ(value, 1u);
  // Rewritten between two reads with nothing reset in between: the second read must see the new
  // value, so nothing is cached across calls.
  WriteValues("\"LockGracePeriod\"=dword:00000002\r\n");
  ASSERT_TRUE(UtilsLib::ReadRegistryDword("LockGracePeriod", &value));
  EXPECT_EQ(value, 2u);
}

// A broken registry file must not pass in silence: the readers keep the caller's default, and the
// file and its fault are named on standard error and in the log, once until the file is mended.
TEST_F(RegistryTest, UnusableFileIsReportedOnceOnStandardErrorAndInTheLog) {
  TestSupport::LogCapture log;
  const std::string folderProblem =
      "registry file \"" + dir_.File("registry.reg") + "\" is a folder, not a file";
  // A directory at the registry path makes the file unusable. Three reads follow, yet standard
  // error and the log must each carry the report only once.
  ASSERT_EQ(mkdir(dir_.File("registry.reg").c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  uint32_t number = 5;
  std::string text = "kept";
  EXPECT_FALSE(UtilsLib::ReadRegistryDword("ox70svc_verb_interval", &number));
  EXPECT_FALSE(UtilsLib::ReadRegistryString(&text, "ox70svc_oidscope"));
  EXPECT_FALSE(UtilsLib::ReadRegistryDword("LockGracePeriod", &number));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(number, 5u);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(err, "Oxlo 70 Ledger Verb Service: " + folderProblem +
                     "; every setting in it counts as absent and keeps its default\n");
  EXPECT_EQ(log.Count(folderProblem), 1) << log.Text();

  // Mended, then broken in another way: the new fault is reported.
  ASSERT_EQ(rmdir(dir_.File("registry.reg").c_str()), 0);
  // One bad value beside a good one: only the bad one fails, it is reported once though read
  // twice, and the good value still reads.
  WriteValues("\"ox70svc_verb_interval\"=dword:xyz\r\n\"LockGracePeriod\"=dword:00000001\r\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(UtilsLib::ReadRegistryDword("ox70svc_verb_interval", &number));
  EXPECT_FALSE(UtilsLib::ReadRegistryDword("ox70svc_verb_interval", &number));
  EXPECT_TRUE(UtilsLib::ReadRegistryDword("LockGracePeriod", &number));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(number, 1u);
  const std::string valueProblem =
      "the value \"ox70svc_verb_interval\" under "
      "[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70] cannot be read: "
      "dword:xyz; the setting counts as absent and keeps its default";
  EXPECT_NE(err.find(valueProblem), std::string::npos) << err;
  EXPECT_EQ(err.find(valueProblem), err.rfind(valueProblem)) << err;
  EXPECT_EQ(log.Count(valueProblem), 1) << log.Text();

  // Broken as a folder again after a sound read: reported again.
  dir_.Write("registry.reg", "");
  uint32_t unused = 0;
  UtilsLib::ReadRegistryDword("ox70svc_verb_interval", &unused);
  ASSERT_EQ(unlink(dir_.File("registry.reg").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.File("registry.reg").c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  UtilsLib::ReadRegistryDword("ox70svc_verb_interval", &unused);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(folderProblem), std::string::npos);
  EXPECT_EQ(log.Count(folderProblem), 2);
  ASSERT_EQ(rmdir(dir_.File("registry.reg").c_str()), 0);
}

}  // namespace
