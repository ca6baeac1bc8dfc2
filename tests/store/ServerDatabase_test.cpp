/*
 * Tests ServerDatabase against a real SQLite file in a temporary home folder, chosen through the
 * OX70SVC_HOME environment variable. Each test first builds its fixture with the support helpers
 * (StoreHome, InsertDataset, ExecSql), which write to the file directly. It then opens a store and
 * checks its answers. Some tests also read the file back with QueryInt or QueryText to see what
 * the store wrote or deleted. The cases cover where the file lies, its creation, its closing when
 * the last shared holder goes, failure values without tables, the purge of vanished dataset paths,
 * id numbering, the quoting helpers and long bound values.
 */
#include "store/ServerDatabase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "support/ScopedEnv.h"
#include "support/StoreHome.h"
#include "support/StoreSchema.h"
#include "support/TempDir.h"

namespace DatabaseLib {
namespace {

using TestSupport::DatasetFixture;
using TestSupport::InsertDataset;
using TestSupport::QueryInt;
using TestSupport::QueryText;

// How many of this process's descriptors refer to `path`.
int OpenDescriptorsOf(const std::string& path) {
  int count = 0;
  // Each entry in /proc/self/fd is a symbolic link to what that descriptor has open, so this count
  // works only where that folder exists.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A link that cannot be read gives an empty path with the error set, so it never equals `path`
    // and is not counted.
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

TEST(ServerDatabaseTest, FileLiesInTheProgramFolder) {
  TestSupport::TempDir dir;
  // A home with and without a trailing slash must both give exactly one separator before the file
  // name, so both yield the same path.
  for (const std::string& home : {dir.path(), dir.path() + "/"}) {
    // The variable is set before the store is built, since the store's path is taken from it.
    TestSupport::ScopedEnv env("OX70SVC_HOME", home);
    ServerDatabase store;
    EXPECT_EQ(dir.path() + "/Ox70Svc.sqlite3", store.DatabasePath());
  }
}

TEST(ServerDatabaseTest, MissingFileIsCreatedEmpty) {
  // Passing false sets up the home without creating the database file, as the assert below
  // confirms.
  TestSupport::StoreHome home(false);
  ASSERT_FALSE(std::filesystem::exists(home.DatabasePath()));
  // Even when constructed with the purge flag used in the purge tests, the store creates the
  // missing file.
  ServerDatabase store(true);
  EXPECT_TRUE(std::filesystem::exists(home.DatabasePath()));
}

TEST(ServerDatabaseTest, DestroyingTheLastHolderClosesTheFile) {
  TestSupport::StoreHome home;
  std::shared_ptr<ServerDatabase> store = ServerDatabase::Create();
  // Two shared_ptr copies hold one store: the file must stay open after the first reset and close
  // only when the second goes.
  std::shared_ptr<ServerDatabase> second = store;
  // NextId returning 1 shows the store reached the file and found an empty table.
  EXPECT_EQ(1, store->NextId("VerbsPending"));
  EXPECT_GE(OpenDescriptorsOf(home.DatabasePath()), 1);
  store.reset();
  EXPECT_GE(OpenDescriptorsOf(home.DatabasePath()), 1);
  second.reset();
  EXPECT_EQ(0, OpenDescriptorsOf(home.DatabasePath()));
}

// A file without the tables, and a store whose file cannot be opened at all: every operation
// gives its failure value and nothing throws.
TEST(ServerDatabaseTest, EveryOperationGivesItsFailureValueWithoutTables) {
  TestSupport::TempDir missingParent;
  // The first pass has a file without tables; the second points the home under a folder that does
  // not exist, so the file cannot be opened.
  for (bool openable : {true, false}) {
    SCOPED_TRACE(openable ? "empty file" : "unopened");
    TestSupport::StoreHome home(false);
    TestSupport::ScopedEnv env("OX70SVC_HOME",
                               openable ? home.Folder() : missingParent.File("no/such/folder"));
    ServerDatabase store(true);

    // Outputs are filled in beforehand to show that failing reads leave them as they were: one row
    // stays, the password keeps {1, 2} and the failed map keeps its entry.
    std::vector<DatasetRow> rows(1);
    store.GetCloudEnabledDatasets(rows);
    EXPECT_EQ(1u, rows.size());
    EXPECT_EQ(0, store.GetPriorityLevel("/p"));
    EXPECT_EQ("", store.GetCloudGuid("/p"));
    EXPECT_EQ("", store.GetCloudClientId("/p"));
    EXPECT_EQ("", store.GetSyncState("/p", "/$verb"));
    std::vector<uint8_t> password{1, 2};
    store.GetEncryptionPassword("/p", password);
    EXPECT_EQ((std::vector<uint8_t>{1, 2}), password);
    ProxySettings proxy;
    proxy.useProxy = true;
    // The proxy read is different: it returns false and also clears useProxy.
    EXPECT_FALSE(store.GetProxySettings(proxy));
    EXPECT_FALSE(proxy.useProxy);
    // 0 is the failure value, distinct from the 1 that an empty table gives.
    EXPECT_EQ(0, store.NextId("VerbsPending"));
    ServerDatabase::FailedVerbMap failed{{"x", 1}};
    store.GetFailedPendingVerbs(failed, "d");
    EXPECT_EQ(1u, failed.size());
    ServerDatabase::PendingVerbMap pending;
    store.GetPendingVerbs(pending, "d");
    EXPECT_TRUE(pending.empty());

    // The writes are called only to show they return without throwing; their results are not
    // checked.
    store.SetCloudClientId("c", "/p");
    store.SetSyncState("s", "/p", "/$verb");
    store.SetLastCloudActivityTime("/p");
    store.AddPendingVerb("v", "id", "d");
    store.AddFailedVerb("id", "d");
    store.MoveVerbToProcessed("id", "d");
    store.IncrementReplayAttempts("id", "d", DatabaseLib::ServerDatabase::VerbRows::kPending);
    store.DeletePendingVerb("id", "d");
  }
}

TEST(ServerDatabaseTest, PurgeKeepsExistingPathsAndDeletesVanishedOnes) {
  TestSupport::StoreHome home;
  const std::string kept = home.File("kept");
  const std::string keptQuoted = home.File("it's kept");
  std::filesystem::create_directory(kept);
  std::filesystem::create_directory(keptQuoted);
  const std::string gone = home.File("gone");
  const std::string goneQuoted = home.File("it's gone");
  // "gone" is inserted twice, and "kept/not-a-dir/x" lies under an existing folder but does not
  // exist, so it counts as vanished; the names with a quote check that quoting does not break the
  // lookup or the delete.
  for (const std::string& path :
       {kept, keptQuoted, gone, goneQuoted, gone, home.File("kept/not-a-dir/x")}) {
    InsertDataset(home.DatabasePath(), DatasetFixture(path));
  }
  // A plain file counts as existing, like a folder.
  const std::string file = home.File("Ox70Svc.sqlite3");
  InsertDataset(home.DatabasePath(), DatasetFixture(file));

  {
    // Without the purge flag nothing is deleted and no path is reported, so all 7 rows remain.
    ServerDatabase withoutPurge;
    EXPECT_TRUE(withoutPurge.PurgedDatasetPaths().empty());
  }
  EXPECT_EQ(7, QueryInt(home.DatabasePath(), "SELECT COUNT(*) FROM Datasets"));

  {
    ServerDatabase withPurge(true);
    // Each deleted path is named once, so that the start can report it.
    EXPECT_EQ((std::vector<std::string>{gone, goneQuoted, home.File("kept/not-a-dir/x")}),
              withPurge.PurgedDatasetPaths());
  }
  EXPECT_EQ(3, QueryInt(home.DatabasePath(), "SELECT COUNT(*) FROM Datasets"));
  EXPECT_EQ(kept + "|" + keptQuoted + "|" + file,
            QueryText(home.DatabasePath(), "SELECT group_concat(Path, '|') FROM Datasets"));
}

// A path that cannot be looked at (no permission) is not known to be gone: its row stays.
TEST(ServerDatabaseTest, PurgeKeepsAPathItCannotLookAt) {
  // Root can enter a folder with mode 0, so the unreadable case could not arise.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TestSupport::StoreHome home;
  const std::string locked = home.File("locked");
  std::filesystem::create_directory(locked);
  InsertDataset(home.DatabasePath(), DatasetFixture(locked + "/data"));
  // The data folder exists, but mode 0 on its parent makes a lookup fail instead of report it
  // missing.
  std::filesystem::create_directory(locked + "/data");
  ASSERT_EQ(0, chmod(locked.c_str(), 0));
  { ServerDatabase withPurge(true); }
  // Permissions come back before the check so the folder can be walked and removed again.
  chmod(locked.c_str(), 0700);
  EXPECT_EQ(1, QueryInt(home.DatabasePath(), "SELECT COUNT(*) FROM Datasets"));
}

TEST(ServerDatabaseTest, NextIdFollowsTheLargestId) {
  TestSupport::StoreHome home;
  ServerDatabase store;
  EXPECT_EQ(1, store.NextId("VerbsPending"));
  // Ids 41 and 7 are inserted out of order; the result is the largest plus one, 42, not the row
  // count plus one, 3.
  TestSupport::ExecSql(
      home.DatabasePath(),
      "INSERT INTO VerbsPending(id) VALUES(41); INSERT INTO VerbsPending(id) VALUES(7);");
  EXPECT_EQ(42, store.NextId("VerbsPending"));
  // An empty table gives 1; a table that does not exist gives the failure value 0.
  EXPECT_EQ(1, store.NextId("VerbsProcessed"));
  EXPECT_EQ(0, store.NextId("NoSuchTable"));
  // A name carrying a second statement is not run: it gives 0, and the Datasets table is queried
  // afterwards to confirm it is still there.
  EXPECT_EQ(0, store.NextId("VerbsPending; DROP TABLE Datasets"));
  EXPECT_EQ(0,
            QueryInt(home.DatabasePath(), "SELECT COUNT(*) FROM Datasets"));  // table still there
}

TEST(ServerDatabaseTest, QuotingHelpers) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"plain", "plain"}, {"it's", "it''s"}, {"''", "''''"}, {"'a'b'", "''a''b''"}};
  for (const auto& [text, quoted] : cases)
    EXPECT_EQ(quoted, ServerDatabase::EscapeQuotes(text)) << text;

  std::string text = "aXbXX";
  // Each X becomes XX and the search resumes after the insertion: aXbXX becomes aXXbXXXX, not an
  // endless expansion.
  ServerDatabase::ReplaceAll(text, "X", "XX");  // the inserted text is not searched again
  EXPECT_EQ("aXXbXXXX", text);
  // An empty pattern changes nothing rather than matching at every position.
  ServerDatabase::ReplaceAll(text, "", "y");
  EXPECT_EQ("aXXbXXXX", text);
}

// Every value is bound, so no value is too long for its statement: a data path, a VerbId and a
// DatasetId far beyond a kilobyte are read, written, stored, listed and moved like short ones.
TEST(ServerDatabaseTest, LongValuesAreTakenLikeShortOnes) {
  TestSupport::StoreHome home;
  // 3001 characters ending in a quote, so length and quoting are exercised together.
  const std::string longPath = "/" + std::string(3000, 'p') + "'";
  InsertDataset(home.DatabasePath(), DatasetFixture(longPath, "guid", "7"));
  ServerDatabase store;
  EXPECT_EQ(7, store.GetPriorityLevel(longPath));
  EXPECT_EQ("guid", store.GetCloudGuid(longPath));
  store.SetCloudClientId("client", longPath);
  EXPECT_EQ("client", store.GetCloudClientId(longPath));
  EXPECT_TRUE(store.SetSyncState("state", longPath, "/$verb").Ok());
  EXPECT_EQ("state", store.GetSyncState(longPath, "/$verb"));

  const std::string longId(5000, 'L');
  const std::string longDataset(2000, 'D');
  ASSERT_TRUE(store.AddPendingVerb("text", longId, longDataset).Ok());
  ASSERT_TRUE(store.AddFailedVerb(longId + "f", longDataset).Ok());
  ServerDatabase::PendingVerbMap pending;
  store.GetPendingVerbs(pending, longDataset);
  EXPECT_EQ((ServerDatabase::PendingVerbMap{{longId, "text"}}), pending);
  ServerDatabase::FailedVerbMap failed;
  store.GetFailedPendingVerbs(failed, longDataset);
  EXPECT_EQ((ServerDatabase::FailedVerbMap{{longId + "f", 114}}), failed);
  // Moving the verb copies its 5000-character id into VerbsProcessed, read back below.
  EXPECT_TRUE(store.MoveVerbToProcessed(longId, longDataset).Ok());
  EXPECT_EQ(longId,
            TestSupport::QueryText(home.DatabasePath(), "SELECT VerbId FROM VerbsProcessed"));
}

}  // namespace
}  // namespace DatabaseLib
