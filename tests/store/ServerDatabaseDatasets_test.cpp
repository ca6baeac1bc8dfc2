/*
 * Reads and writes of the Datasets table through ServerDatabase, seeded with DatasetFixture rows
 * in the store home's database file. Lookups are by path. Missing rows and NULL columns read as
 * empty text, except that GetPriorityLevel gives -1 for a missing path. Sync state goes to one of
 * three columns chosen by the resource kind, and values holding quotes or SQL text round-trip
 * unchanged.
 */
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <regex>

#include "store/ServerDatabase.h"
#include "support/StoreHome.h"
#include "support/StoreSchema.h"

namespace DatabaseLib {
namespace {

using TestSupport::DatasetFixture;
using TestSupport::ExecSql;
using TestSupport::QueryText;

class ServerDatabaseDatasetsTest : public ::testing::Test {
 protected:
  // Writes the fixture row straight into the database file, outside the store under test.
  void Add(const DatasetFixture& row) { TestSupport::InsertDataset(home_.DatabasePath(), row); }

  TestSupport::StoreHome home_;
};

TEST_F(ServerDatabaseDatasetsTest, ListsOnlyCloudEnabledRowsWithTheirColumns) {
  // The listing reads priority text as a number with a base prefix: "0x10" is 16, "010" is octal
  // 8, an overlarge value is held at INT_MAX, and text that is not a number is 0.
  const std::pair<std::string, int64_t> priorities[] = {
      {"7", 7}, {"0x10", 16}, {"010", 8}, {"99999999999", INT_MAX}, {"x", 0}, {"", 0}};
  int n = 0;
  for (const auto& [text, expected] : priorities) {
    // The arguments are path, cloud guid and priority text. The loop numbers the paths so the
    // expected order can be checked.
    DatasetFixture row("/data/" + std::to_string(n++), "guid" + text, text);
    row.cloudClientId = "client";
    Add(row);
  }
  DatasetFixture disabled("/data/off", "g");
  // A row with CloudEnabled 0 is left out of the listing.
  disabled.cloudEnabled = 0;
  Add(disabled);

  ServerDatabase store;
  std::vector<DatasetRow> rows;
  store.GetCloudEnabledDatasets(rows);
  ASSERT_EQ(6u, rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ("/data/" + std::to_string(i), rows[i].Path);
    // column5 holds the guid, column6 the client id and column7 the parsed priority.
    EXPECT_EQ("guid" + priorities[i].first, rows[i].column5);
    EXPECT_EQ("client", rows[i].column6);
    EXPECT_EQ(priorities[i].second, rows[i].column7) << priorities[i].first;
  }
}

TEST(ServerDatabaseDatasetsShortTableTest, RowsWithFewerThanEightColumnsAreSkipped) {
  TestSupport::StoreHome home(false);
  // Only three columns exist, so the enabled row has too few columns to be listed.
  ExecSql(home.DatabasePath(),
          "CREATE TABLE Datasets(a, Path, CloudEnabled);"
          "INSERT INTO Datasets VALUES(1, '/p', 1);");
  ServerDatabase store;
  std::vector<DatasetRow> rows;
  store.GetCloudEnabledDatasets(rows);
  EXPECT_TRUE(rows.empty());
}

TEST_F(ServerDatabaseDatasetsTest, PriorityLevelReadsLikeAtoi) {
  // GetPriorityLevel parses in decimal like atoi: leading spaces are skipped, parsing stops at the
  // first non-digit, and text with no digits is 0.
  const std::pair<std::string, int32_t> cases[] = {
      {"7", 7}, {"abc", 0}, {" -3x", -3}, {"12.9", 12}, {"", 0} /* NULL */};
  for (const auto& [text, expected] : cases) Add(DatasetFixture("/p" + text, "", text));
  ServerDatabase store;
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(expected, store.GetPriorityLevel("/p" + text)) << text;
  // A missing path gives -1, unlike a NULL priority, which gives 0.
  EXPECT_EQ(-1, store.GetPriorityLevel("/no/such/path"));
}

// Every lookup finds, and every update matches, a path holding quotes and SQL text, and values
// holding SQL text are stored as they are.
TEST_F(ServerDatabaseDatasetsTest, QuotedPathsAndValuesRoundTrip) {
  // Quotes and SQL in the path must be matched literally, never run.
  const std::string path = "/data/O'Brien's ' OR '1'='1";
  const std::string other = "/data/other";
  DatasetFixture row(path, "guid'1", "5");
  row.encryptionPassword = "pw";
  Add(row);
  Add(DatasetFixture(other, "guid2", "6"));

  ServerDatabase store;
  EXPECT_EQ("guid'1", store.GetCloudGuid(path));
  EXPECT_EQ(5, store.GetPriorityLevel(path));
  // The client id holds SQL text of its own.
  const std::string clientId = "x'; DELETE FROM Datasets; --";
  store.SetCloudClientId(clientId, path);
  EXPECT_EQ(clientId, store.GetCloudClientId(path));
  // Only the matched row changes.
  EXPECT_EQ("", store.GetCloudClientId(other));
  store.SetSyncState("state'1", path, "/$verb");
  EXPECT_EQ("state'1", store.GetSyncState(path, "/$verb"));
  EXPECT_EQ("", store.GetSyncState(other, "/$verb"));
  store.SetLastCloudActivityTime(path);
  // The other row's activity time stays empty, so the update hit only the quoted path.
  EXPECT_EQ("", QueryText(home_.DatabasePath(),
                          "SELECT LastCloudActivityTime FROM Datasets WHERE Path='/data/other'"));
  std::vector<uint8_t> password;
  store.GetEncryptionPassword(path, password);
  EXPECT_EQ((std::vector<uint8_t>{'p', 'w'}), password);
  // Two rows remain, so the DELETE inside the client id was stored as text, not run.
  EXPECT_EQ("2", QueryText(home_.DatabasePath(), "SELECT COUNT(*) FROM Datasets"));
}

TEST_F(ServerDatabaseDatasetsTest, SyncStateColumnFollowsTheResourceKind) {
  ExecSql(home_.DatabasePath(),
          "INSERT INTO Datasets(Path, DataSyncState, FilesSyncState, VerbsSyncState)"
          " VALUES('/p', 'd-state', 'f-state', 'v-state');");
  ServerDatabase store;
  // The kind must match exactly and is case-sensitive: "/$VERB", a trailing space or an empty kind
  // select no column and read as "".
  const std::pair<std::string, std::string> kinds[] = {{"/data", "d-state"},  {"/files", "f-state"},
                                                       {"/$verb", "v-state"}, {"/$VERB", ""},
                                                       {"/data ", ""},        {"", ""}};
  for (const auto& [kind, expected] : kinds)
    EXPECT_EQ(expected, store.GetSyncState("/p", kind)) << kind;

  store.SetSyncState("new", "/p", "/$VERB");  // no such feed: nothing written
  store.SetSyncState("new", "/p", "/files");
  EXPECT_EQ(
      "d-state|new|v-state",
      QueryText(home_.DatabasePath(),
                "SELECT DataSyncState||'|'||FilesSyncState||'|'||VerbsSyncState FROM Datasets"));
  // The sync state is written as a blob, not as text.
  EXPECT_EQ("blob", QueryText(home_.DatabasePath(), "SELECT typeof(FilesSyncState) FROM Datasets"));
}

TEST_F(ServerDatabaseDatasetsTest, NullColumnsAndMissingRowsReadAsEmpty) {
  Add(DatasetFixture("/p"));
  ServerDatabase store;
  for (const char* path : {"/p", "/no/such/path"}) {
    EXPECT_EQ("", store.GetCloudGuid(path)) << path;
    EXPECT_EQ("", store.GetCloudClientId(path)) << path;
    EXPECT_EQ("", store.GetSyncState(path, "/$verb")) << path;
  }
  // A row whose priority is NULL reads 0.
  EXPECT_EQ(0, store.GetPriorityLevel("/p"));
  std::vector<uint8_t> password{9};
  store.GetEncryptionPassword("/p", password);  // a NULL value: a row, with no bytes
  EXPECT_TRUE(password.empty());
}

TEST_F(ServerDatabaseDatasetsTest, EncryptionPasswordKeepsEveryByte) {
  DatasetFixture row("/p");
  row.encryptionPassword = std::string("\x00\x80\xff\x00\x01", 5);
  Add(row);
  ServerDatabase store;
  // The vector's earlier contents are replaced, not appended to.
  std::vector<uint8_t> password{7, 7, 7, 7, 7, 7, 7};
  store.GetEncryptionPassword("/p", password);
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x80, 0xff, 0x00, 0x01}), password);

  std::vector<uint8_t> untouched;
  // A missing row leaves the vector empty.
  store.GetEncryptionPassword("/no/such/path", untouched);
  EXPECT_TRUE(untouched.empty());
}

TEST_F(ServerDatabaseDatasetsTest, LastActivityIsLocalTimeDayFirst) {
  Add(DatasetFixture("/p"));
  ServerDatabase store;
  // Builds the local date in the day/month/year form the store writes.
  auto today = [] {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%d/%m/%Y", &local);
    return std::string(text);
  };
  // Reading the date before and after the write allows for midnight passing in between.
  const std::string before = today();
  store.SetLastCloudActivityTime("/p");
  const std::string after = today();
  const std::string written =
      QueryText(home_.DatabasePath(), "SELECT LastCloudActivityTime FROM Datasets");
  // The stored form is dd/mm/yyyy hh:mm:ss.
  EXPECT_TRUE(std::regex_match(written, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)")))
      << written;
  const std::string day = written.substr(0, 10);
  EXPECT_TRUE(day == before || day == after) << written;
}

}  // namespace
}  // namespace DatabaseLib
