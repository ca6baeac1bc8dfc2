/*
 * Checks the fixed strings in Constants, the per-folder TokenFetchLock and AnsiToWide's
 * conversion. The lock test shows one CriticalSection per folder string that is reentrant on its
 * own thread and leaves other folders' locks free.
 */
#include "foundation/Constants.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(ConstantsTest, ResourceKindsCompareExactly) {
  const char* kinds[] = {UtilsLib::ResourceKindData, UtilsLib::ResourceKindFiles,
                         UtilsLib::ResourceKindVerb};
  EXPECT_STREQ(UtilsLib::ResourceKindVerb, "/$verb");
  EXPECT_STREQ(UtilsLib::ResourceKindData, "/data");
  EXPECT_STREQ(UtilsLib::ResourceKindFiles, "/files");
  // A change of case, a trailing blank or slash, or an empty string must make the value equal to
  // no kind.
  for (const char* other : {"/$Verb", "/$verb ", "/Data", "/files/", ""}) {
    for (const char* kind : kinds) EXPECT_NE(std::string(other), kind);
  }
  EXPECT_STREQ(UtilsLib::BearerPrefix, "Bearer ");
  EXPECT_STREQ(UtilsLib::PauseEventPrefix, "OIDPE");
  EXPECT_STREQ(UtilsLib::TokenFolderSuffix, "\\Oxlo\\Zqb\\Ledger\\Quorate");
}

// One reentrant lock per token folder: a renewal of one folder does not hold up another's sign-in.
TEST(ConstantsTest, TokenFetchLockIsOneReentrantLockPerFolder) {
  UtilsLib::CriticalSection& lock = UtilsLib::TokenFetchLock("/data/Oxlo/a");
  // A const char* and a std::string with the same text give the same lock.
  EXPECT_EQ(&lock, &UtilsLib::TokenFetchLock(std::string("/data/Oxlo/a")));
  UtilsLib::CriticalSection& other = UtilsLib::TokenFetchLock("/data/Oxlo/b");
  EXPECT_NE(&lock, &other);
  lock.Enter();
  // TryEnter succeeds on the thread that already holds the lock because the lock is reentrant, and
  // it adds a second hold.
  EXPECT_TRUE(lock.TryEnter());
  bool otherFree = false;
  // The other folder's lock is tried from a second thread, where a shared lock would be refused;
  // the join orders the write of otherFree before its check.
  std::thread([&] {
    otherFree = other.TryEnter();
    if (otherFree) other.Leave();
  }).join();
  EXPECT_TRUE(otherFree);
  lock.Leave();
  // Two Leave calls balance the Enter and the TryEnter.
  lock.Leave();
}

TEST(AnsiToWideTest, KeepsUtf8TextUpToTheFirstNul) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\xC2\xA3 and \xE2\x82\xAC and \xF0\x9F\x98\x80",
       "\xC2\xA3 and \xE2\x82\xAC and \xF0\x9F\x98\x80"},
      {std::string("ab\0cd", 5), "ab"},
      // Bytes that are not UTF-8 become U+FFFD, one per byte.
      {"a\xA3z", "a\xEF\xBF\xBDz"},
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // over-long form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(UtilsLib::AnsiToWide(c.in), c.out);
}

}  // namespace
