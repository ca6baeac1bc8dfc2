/*
 * Tests StoreCheck::Problems, which takes a store file path and returns one line of text per
 * problem; an empty list means the file is usable. The first test builds sound stores, one with
 * the full schema and one with other letter case and a view, and expects no lines. The second
 * builds one broken file per case and expects exactly one problem, which must start with the
 * quoted path and contain the expected wording.
 */
#include "store/StoreCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/StoreSchema.h"
#include "support/TempDir.h"

namespace DatabaseLib {
namespace {

using TestSupport::TempDir;

// Ends every line with a newline, so a failing check prints all problems and an empty list
// compares equal to "".
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST(StoreCheckTest, TheServiceStoreIsSound) {
  TempDir dir;
  const std::string path = dir.File("Ox70Svc.sqlite3");
  TestSupport::CreateStoreSchema(path);
  EXPECT_EQ(Joined(StoreCheck::Problems(path)), "");
  // SQL names are not case-sensitive: tables made with other letter case count.
  const std::string other = dir.File("other.sqlite3");
  // VerbsProcessed is a view here, so a view passes the check as a table does.
  TestSupport::ExecSql(other,
                       "CREATE TABLE DATASETS(Path TEXT); CREATE TABLE verbspending(id INTEGER);"
                       "CREATE VIEW VerbsProcessed AS SELECT 1; CREATE TABLE Settings(UseProxy);");
  EXPECT_EQ(Joined(StoreCheck::Problems(other)), "");
}

TEST(StoreCheckTest, NamesTheFileAndWhatIsWrongWithIt) {
  TempDir dir;
  // 4096 bytes of 'x' lack the SQLite header, so SQLite reports that the file is not a database.
  const std::string notADatabase = dir.Write("text.sqlite3", std::string(4096, 'x'));
  const std::string empty = dir.Write("empty.sqlite3", "");
  const std::string twoTables = dir.File("two.sqlite3");
  // This file lacks two tables and the next lacks one, so the message is checked in its plural and
  // singular wording.
  TestSupport::ExecSql(twoTables, "CREATE TABLE Datasets(Path TEXT); CREATE TABLE SETTINGS(a);");
  const std::string oneTable = dir.File("one.sqlite3");
  TestSupport::ExecSql(oneTable, TestSupport::kStoreSchemaSql);
  TestSupport::ExecSql(oneTable, "DROP TABLE VerbsProcessed;");
  ASSERT_EQ(mkdir(dir.File("folder.sqlite3").c_str(), 0755), 0);

  struct Case {
    std::string path;
    std::string problem;
  } cases[] = {
      {notADatabase,
       "is not an SQLite database (file is not a database); the service runs on but "
       "can do nothing with it"},
      {empty,
       "lacks the tables Datasets, VerbsPending, VerbsProcessed, SETTINGS that the service "
       "uses; the service runs on and uses them once created"},
      {twoTables, "lacks the tables VerbsPending, VerbsProcessed that the service uses"},
      {oneTable,
       "lacks the table VerbsProcessed that the service uses; the service runs on and "
       "uses it once created"},
      {dir.File("folder.sqlite3"), "is a folder, not a database file"},
      {dir.File("missing.sqlite3"), "cannot be opened: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> problems = StoreCheck::Problems(c.path);
    ASSERT_EQ(problems.size(), 1u) << Joined(problems);
    // rfind from position 0 checks only that the problem begins with the quoted path and a space.
    EXPECT_EQ(problems[0].rfind("store \"" + c.path + "\" ", 0), 0u) << problems[0];
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
  }
  // The check opens read-only: it creates nothing.
  struct stat info;
  // stat failing on the missing file shows the check did not create it.
  EXPECT_NE(stat(dir.File("missing.sqlite3").c_str(), &info), 0);
}

}  // namespace
}  // namespace DatabaseLib
