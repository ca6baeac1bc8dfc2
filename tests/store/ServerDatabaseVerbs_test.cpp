#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/ServerDatabase.h"
#include "support/StoreHome.h"
#include "support/StoreSchema.h"

namespace DatabaseLib {
namespace {

using TestSupport::ExecSql;
using TestSupport::QueryInt;
using TestSupport::QueryText;

class ServerDatabaseVerbsTest : public ::testing::Test {
 protected:
  int64_t Count(const std::string& sql) { return QueryInt(home_.DatabasePath(), sql); }
  std::string Text(const std::string& sql) { return QueryText(home_.DatabasePath(), sql); }
  ServerDatabase::PendingVerbMap Pending(const std::string& datasetId) {
    ServerDatabase::PendingVerbMap verbs;
    store_.GetPendingVerbs(verbs, datasetId);
    return verbs;
  }
  // The VerbIds of the rows that GetPendingVerbRows lists, in order.
  static std::vector<std::string> Ids(const ServerDatabase::PendingVerbRows& listed) {
    std::vector<std::string> ids;
    for (const auto& row : listed) ids.push_back(row.verbId);
    return ids;
  }
  ServerDatabase::PendingVerbRows Listed(const std::string& datasetId) {
    ServerDatabase::PendingVerbRows rows;
    EXPECT_TRUE(store_.GetPendingVerbRows(rows, datasetId).Ok());
    return rows;
  }
  // The text of listed row `row`; "(gone)" when the row no longer waits.
  std::string TextOf(const ServerDatabase::PendingVerbRow& row, const std::string& datasetId) {
    ServerDatabase::PendingVerb verb;
    bool found = false;
    EXPECT_TRUE(store_.GetPendingVerbText(row, datasetId, verb, found).Ok());
    return found ? verb.text : "(gone)";
  }
  ServerDatabase::FailedVerbMap Failed(const std::string& datasetId) {
    ServerDatabase::FailedVerbMap verbs;
    store_.GetFailedPendingVerbs(verbs, datasetId);
    return verbs;
  }

  TestSupport::StoreHome home_;
  ServerDatabase store_;
};

TEST_F(ServerDatabaseVerbsTest, IdsRunOnAcrossPendingAndFailedVerbs) {
  store_.AddPendingVerb("{\"a\":1}", "v1", "ds");
  store_.AddFailedVerb("v2", "ds");
  store_.AddPendingVerb("{\"a\":3}", "v3", "ds");
  EXPECT_EQ("1:v1:0:0|2:v2:114:0|3:v3:0:0",
            Text("SELECT group_concat(id||':'||VerbId||':'||VerbError||':'||ReplayAttempts, '|')"
                 " FROM (SELECT * FROM VerbsPending ORDER BY id)"));
  EXPECT_EQ("null", Text("SELECT typeof(Verb) FROM VerbsPending WHERE VerbId='v2'"));
  EXPECT_EQ("blob", Text("SELECT typeof(Verb) FROM VerbsPending WHERE VerbId='v1'"));
}

TEST_F(ServerDatabaseVerbsTest, PendingAndFailedVerbsAreKeptApartPerDataset) {
  store_.AddPendingVerb("text of p", "p", "ds1");
  store_.AddFailedVerb("f", "ds1");
  store_.AddPendingVerb("other dataset", "q", "ds2");
  EXPECT_EQ((ServerDatabase::PendingVerbMap{{"p", "text of p"}}), Pending("ds1"));
  EXPECT_EQ((ServerDatabase::FailedVerbMap{{"f", 114}}), Failed("ds1"));
  EXPECT_EQ((ServerDatabase::PendingVerbMap{{"q", "other dataset"}}), Pending("ds2"));
  EXPECT_TRUE(Failed("ds2").empty());
  EXPECT_TRUE(Pending("nobody").empty());
}

TEST_F(ServerDatabaseVerbsTest, VerbTextsRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"quotes", "it's a 'verb' ?; --"},
      {"utf8",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"zero", std::string("before\0after", 12)},  // read up to the first zero byte
  };
  for (const auto& [id, text] : cases) store_.AddPendingVerb(text, id, "ds");
  ExecSql(home_.DatabasePath(),
          "INSERT INTO VerbsPending(id, VerbId, DatasetId, ReplayAttempts, VerbError)"
          " VALUES(9, 'null', 'ds', 0, 0);");
  const ServerDatabase::PendingVerbMap verbs = Pending("ds");
  ASSERT_EQ(5u, verbs.size());
  EXPECT_EQ("", verbs.at("empty"));
  EXPECT_EQ("it's a 'verb' ?; --", verbs.at("quotes"));
  EXPECT_EQ(
      "Gr\xC3\xBC\xC3\x9F"
      "e",
      verbs.at("utf8"));
  EXPECT_EQ("before", verbs.at("zero"));
  EXPECT_EQ("", verbs.at("null"));
  EXPECT_EQ(12,
            Count("SELECT length(Verb) FROM VerbsPending WHERE VerbId='zero'"));  // stored whole
}

TEST_F(ServerDatabaseVerbsTest, MapsAreOrderedByteWise) {
  for (const char* id : {"b", "a", "B", "\xC3\xA9", "ab", "A"})
    store_.AddPendingVerb("t", id, "ds");
  std::vector<std::string> order;
  for (const auto& entry : Pending("ds")) order.push_back(entry.first);
  EXPECT_EQ((std::vector<std::string>{"A", "B", "a", "ab", "b", "\xC3\xA9"}), order);
}

TEST_F(ServerDatabaseVerbsTest, FirstRowOfAVerbIdWins) {
  store_.AddPendingVerb("first", "dup", "ds");
  store_.AddPendingVerb("second", "dup", "ds");
  EXPECT_EQ((ServerDatabase::PendingVerbMap{{"dup", "first"}}), Pending("ds"));
  ServerDatabase::PendingVerbMap kept{{"dup", "already here"}};
  store_.GetPendingVerbs(kept, "ds");
  EXPECT_EQ("already here", kept.at("dup"));
}

TEST_F(ServerDatabaseVerbsTest, FailedVerbErrorKeepsItsLow32Bits) {
  ExecSql(home_.DatabasePath(),
          "INSERT INTO VerbsPending(id, VerbId, DatasetId, ReplayAttempts, VerbError) VALUES"
          " (1, 'big', 'ds', 0, 4294967410), (2, 'neg', 'ds', 0, -1), (3, 'null', 'ds', 0, NULL);");
  EXPECT_EQ((ServerDatabase::FailedVerbMap{{"big", 114}, {"neg", -1}}), Failed("ds"));
}

// A counted attempt hides the rows it stands for: those of its kind (failed or waiting) in its
// dataset. The waiting row of a VerbId whose failure was reported, and another dataset's rows, are
// still listed.
TEST_F(ServerDatabaseVerbsTest, CountedAttemptHidesOnlyTheRowsItStandsFor) {
  using Rows = ServerDatabase::VerbRows;
  store_.AddPendingVerb("t", "v", "ds1");
  store_.AddPendingVerb("t", "v", "ds2");
  store_.AddFailedVerb("v", "ds1");
  store_.AddFailedVerb("f", "ds1");
  store_.AddPendingVerb("t", "f", "ds1");
  store_.IncrementReplayAttempts("v", "ds1", Rows::kPending);
  store_.IncrementReplayAttempts("f", "ds1", Rows::kFailed);
  EXPECT_EQ((ServerDatabase::PendingVerbMap{{"f", "t"}}), Pending("ds1"));
  EXPECT_EQ((ServerDatabase::PendingVerbMap{{"v", "t"}}), Pending("ds2"));
  EXPECT_EQ((ServerDatabase::FailedVerbMap{{"v", 114}}), Failed("ds1"));
  EXPECT_EQ(2, Count("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=1"));
}

TEST_F(ServerDatabaseVerbsTest, MoveRecordsTheVerbAndRemovesItFromItsDataset) {
  ExecSql(home_.DatabasePath(), "INSERT INTO VerbsProcessed VALUES(41, 'old', 'ds');");
  const std::string verbId = "v'1";
  store_.AddPendingVerb("t", verbId, "ds1");
  store_.AddPendingVerb("t", verbId, "ds2");
  store_.AddPendingVerb("t", "keep", "ds1");
  store_.MoveVerbToProcessed(verbId, "ds1");
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='v''1' AND DatasetId='ds1'"));
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='v''1' AND DatasetId='ds2'"));
  EXPECT_EQ(2, Count("SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ("42|v'1|ds1",
            Text("SELECT id||'|'||VerbId||'|'||DatasetId FROM VerbsProcessed WHERE id=42"));
  // No transaction stays open: another connection can write at once.
  ExecSql(home_.DatabasePath(),
          "BEGIN IMMEDIATE; INSERT INTO VerbsProcessed VALUES(0, 'x', 'y'); COMMIT;");
}

// Each record takes an id no row of VerbsProcessed holds, also when another program (or another
// store on the same file) has added records since the last move; the table has no key that would
// refuse a taken id.
TEST_F(ServerDatabaseVerbsTest, RecordsTakeFreeIdsWhenAnotherProgramAddsRecords) {
  for (const char* verbId : {"a", "b", "c", "d"}) store_.AddPendingVerb("t", verbId, "ds");
  ServerDatabase other;
  ASSERT_TRUE(store_.MoveVerbToProcessed("a", "ds").Ok());
  ExecSql(home_.DatabasePath(), "INSERT INTO VerbsProcessed VALUES(2, 'x', 'elsewhere');");
  ASSERT_TRUE(store_.MoveVerbToProcessed("b", "ds").Ok());
  ASSERT_TRUE(other.MoveVerbToProcessed("c", "ds").Ok());
  ASSERT_TRUE(store_.MoveVerbToProcessed("d", "ds").Ok());
  EXPECT_EQ("1:a 2:x 3:b 4:c 5:d", Text("SELECT group_concat(id||':'||VerbId, ' ') FROM (SELECT * "
                                        "FROM VerbsProcessed ORDER BY id, VerbId)"));
}

// The verb has been applied: even when its VerbsProcessed record fails it leaves VerbsPending, and
// the connection is left without an open transaction.
TEST_F(ServerDatabaseVerbsTest, MoveDeletesTheVerbEvenWhenTheRecordFails) {
  ExecSql(home_.DatabasePath(),
          "CREATE TRIGGER refuse BEFORE INSERT ON VerbsProcessed"
          " WHEN NEW.VerbId='refused' BEGIN SELECT RAISE(ABORT, 'no'); END;");
  for (const std::string& verbId : {std::string("refused")}) {
    store_.AddPendingVerb("t", verbId, "ds");
    EXPECT_TRUE(store_.MoveVerbToProcessed(verbId, "ds").Ok()) << "the verb has left VerbsPending";
    EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsPending"));
    EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsProcessed"));
    ExecSql(home_.DatabasePath(), "BEGIN IMMEDIATE; COMMIT;");
  }
  store_.AddPendingVerb("t", "next", "ds");
  EXPECT_EQ(1, Count("SELECT id FROM VerbsPending"));
}

// Reading the rows first and each text on its own gives every waiting row of the dataset, in
// VerbId order and, within a VerbId, in the order the rows arrived; the first row of each VerbId is
// the one the one-shot read gives.
TEST_F(ServerDatabaseVerbsTest, VerbsReadOneAtATimeGiveEveryRowInOrder) {
  store_.AddPendingVerb("second b", "b", "ds");
  store_.AddPendingVerb("first a", "a", "ds");
  store_.AddPendingVerb(std::string("zero\0byte", 9), "B", "ds");
  store_.AddPendingVerb("later a", "a", "ds");
  store_.AddFailedVerb("f", "ds");
  store_.AddPendingVerb("elsewhere", "c", "other");
  store_.AddPendingVerb("the b of another dataset", "b", "other");
  store_.AddPendingVerb("counted", "d", "ds");
  store_.IncrementReplayAttempts("d", "ds", ServerDatabase::VerbRows::kPending);

  const ServerDatabase::PendingVerbRows rows = Listed("ds");
  std::vector<std::pair<std::string, std::string>> oneByOne;
  ServerDatabase::PendingVerbMap firstOfEach;
  for (const auto& row : rows) {
    ASSERT_TRUE(row.rowid.has_value()) << row.verbId;
    oneByOne.emplace_back(row.verbId, TextOf(row, "ds"));
    firstOfEach.emplace(row.verbId, oneByOne.back().second);
  }
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                {"B", "zero"}, {"a", "first a"}, {"a", "later a"}, {"b", "second b"}}),
            oneByOne);
  EXPECT_EQ(Pending("ds"), firstOfEach);
  // The same rows in the same order at every listing.
  const ServerDatabase::PendingVerbRows again = Listed("ds");
  ASSERT_EQ(rows.size(), again.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].rowid, again[i].rowid);
}

// A row is read by what identifies it, not by where it lies: another program's VACUUM renumbers
// the rows of a table without an INTEGER PRIMARY KEY (here giving a row's number to the next row of
// the same VerbId), and a table made WITHOUT ROWID has no row numbers at all.
TEST_F(ServerDatabaseVerbsTest, TextFollowsTheListedRowWhateverTheRowNumbers) {
  struct Layout {
    const char* name;
    const char* table;  // "" keeps the shared test schema
  };
  const Layout layouts[] = {
      {"rows renumbered by a VACUUM", ""},
      {"table without rowid",
       "DROP TABLE VerbsPending; CREATE TABLE VerbsPending(id INTEGER PRIMARY KEY, Verb BLOB,"
       " DatasetId TEXT, ReplayAttempts INTEGER, VerbId TEXT, ReceivedTime TEXT, Source TEXT,"
       " VerbError INTEGER) WITHOUT ROWID;"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ExecSql(home_.DatabasePath(), std::string("DELETE FROM VerbsPending;") + layout.table);
    store_.AddPendingVerb("other dataset", "x", "other");
    store_.AddPendingVerb("text of a", "a", "ds");
    store_.AddPendingVerb("text of a, sent again", "a", "ds");
    store_.AddPendingVerb("text of b", "b", "ds");
    const ServerDatabase::PendingVerbRows rows = Listed("ds");
    EXPECT_EQ((std::vector<std::string>{"a", "a", "b"}), Ids(rows));
    EXPECT_EQ(*layout.table == '\0', rows.front().rowid.has_value())
        << "row numbers where there are any";
    ExecSql(home_.DatabasePath(), "DELETE FROM VerbsPending WHERE VerbId='x'; VACUUM;");
    std::vector<std::string> texts;
    for (const auto& row : rows) texts.push_back(TextOf(row, "ds"));
    EXPECT_EQ((std::vector<std::string>{"text of a", "text of a, sent again", "text of b"}), texts);
  }
}

TEST_F(ServerDatabaseVerbsTest, VerbThatNoLongerWaitsIsNotFound) {
  store_.AddPendingVerb("t", "v", "ds");
  store_.AddFailedVerb("f", "ds");
  const ServerDatabase::PendingVerbRows rows = Listed("ds");
  ASSERT_EQ((std::vector<std::string>{"v"}), Ids(rows));
  EXPECT_EQ("(gone)", TextOf(ServerDatabase::PendingVerbRow{"f", 2, 2}, "ds"))
      << "a failed verb has no text";
  EXPECT_EQ("(gone)", TextOf(rows[0], "other")) << "nor has another dataset's";
  store_.MoveVerbToProcessed("v", "ds");
  EXPECT_EQ("(gone)", TextOf(rows[0], "ds"));

  ExecSql(home_.DatabasePath(), "DROP TABLE VerbsPending;");
  ServerDatabase::PendingVerb verb;
  bool found = true;
  const StoreOutcome read = store_.GetPendingVerbText(rows[0], "ds", verb, found);
  EXPECT_FALSE(found);
  EXPECT_EQ("SQLITE_ERROR[1]: no such table: VerbsPending", read.Describe());
  ServerDatabase::PendingVerbRows none;
  EXPECT_EQ("SQLITE_ERROR[1]: no such table: VerbsPending",
            store_.GetPendingVerbRows(none, "ds").Describe());
}

// A listed row whose count was raised since (a copy of it offered before it was refused) no longer
// waits; and when another row of its VerbId arrived since, it is never read from that row.
TEST_F(ServerDatabaseVerbsTest, ListedRowNoLongerWaitsOnceItsCountWasRaised) {
  store_.AddPendingVerb("pending v", "v", "ds");
  store_.AddFailedVerb("v", "ds");
  const ServerDatabase::PendingVerbRows rows = Listed("ds");
  ASSERT_EQ(1u, rows.size());
  store_.IncrementReplayAttempts("v", "ds", ServerDatabase::VerbRows::kPending);
  store_.AddPendingVerb("stored again", "v", "ds");
  ServerDatabase::PendingVerbRow unnumbered = rows[0];
  unnumbered.rowid.reset();
  for (const auto& row : {rows[0], unnumbered}) EXPECT_EQ("(gone)", TextOf(row, "ds"));
  const ServerDatabase::PendingVerbRows now = Listed("ds");
  ASSERT_EQ(1u, now.size());
  EXPECT_EQ("stored again", TextOf(now[0], "ds"));
}

// A move or a count of the verb offered reaches its row and the rows that hold the same bytes (the
// verb stored twice), never a row of its VerbId with other content (a zero byte and what follows
// included), a failed row, or another dataset's row.
TEST_F(ServerDatabaseVerbsTest, MoveAndCountReachTheRowOfferedAndItsCopiesOnly) {
  const std::string zeroA("z\0a", 3);
  const std::string zeroB("z\0b", 3);
  store_.AddPendingVerb("one", "v", "ds");
  store_.AddPendingVerb("two", "v", "ds");
  store_.AddPendingVerb("one", "v", "ds");
  store_.AddFailedVerb("v", "ds");
  store_.AddPendingVerb("one", "v", "ds2");
  store_.AddPendingVerb(zeroA, "z", "ds");
  store_.AddPendingVerb(zeroB, "z", "ds");
  const ServerDatabase::PendingVerbRows rows = Listed("ds");
  ASSERT_EQ((std::vector<std::string>{"v", "v", "v", "z", "z"}), Ids(rows));
  const auto verbAt = [&](size_t i) {
    ServerDatabase::PendingVerb verb;
    bool found = false;
    EXPECT_TRUE(store_.GetPendingVerbText(rows[i], "ds", verb, found).Ok());
    EXPECT_TRUE(found);
    return verb;
  };
  const auto left = [&] {
    return Text(
        "SELECT group_concat(id||':'||quote(Verb)||':'||ReplayAttempts, ' ')"
        " FROM (SELECT * FROM VerbsPending ORDER BY id)");
  };

  const ServerDatabase::PendingVerb one = verbAt(0);
  EXPECT_TRUE(store_.MoveVerbToProcessed("v", "ds", &one).Ok());
  EXPECT_EQ("2:X'74776F':0 4:NULL:0 5:X'6F6E65':0 6:X'7A0061':0 7:X'7A0062':0", left());
  const ServerDatabase::PendingVerb two = verbAt(1);
  EXPECT_TRUE(
      store_.IncrementReplayAttempts("v", "ds", ServerDatabase::VerbRows::kPending, &two).Ok());
  const ServerDatabase::PendingVerb z = verbAt(3);
  EXPECT_EQ("z", z.text);
  EXPECT_TRUE(store_.MoveVerbToProcessed("z", "ds", &z).Ok());
  EXPECT_EQ("2:X'74776F':1 4:NULL:0 5:X'6F6E65':0 7:X'7A0062':0", left());
  EXPECT_EQ(2, Count("SELECT COUNT(*) FROM VerbsProcessed"));
}

// However long its VerbId, a stored verb can be counted and can leave VerbsPending: a verb that
// could do neither would be offered or reported again at every replay, or hold up the ones after
// it.
TEST_F(ServerDatabaseVerbsTest, LongVerbIdIsCountedAndMoved) {
  const std::string longId(1100, 'L');
  ExecSql(home_.DatabasePath(),
          "INSERT INTO VerbsPending(id, Verb, VerbId, DatasetId, ReplayAttempts, VerbError)"
          " VALUES(1, 't', '" +
              longId + "', 'ds', 0, 0), (2, NULL, '" + longId + "', 'ds', 0, 114);");
  store_.IncrementReplayAttempts(longId, "ds", ServerDatabase::VerbRows::kPending);
  store_.IncrementReplayAttempts(longId, "ds", ServerDatabase::VerbRows::kFailed);
  EXPECT_EQ(2, Count("SELECT COUNT(*) FROM VerbsPending WHERE ReplayAttempts=1"));
  EXPECT_TRUE(store_.MoveVerbToProcessed(longId, "ds").Ok());
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM VerbsPending"));
}

TEST_F(ServerDatabaseVerbsTest, DeleteRemovesEveryRowOfTheVerbIdInItsDataset) {
  store_.AddPendingVerb("t", "a'b", "ds1");
  store_.AddFailedVerb("a'b", "ds1");
  store_.AddFailedVerb("a'b", "ds2");
  store_.AddPendingVerb("t", "ab", "ds1");
  store_.DeletePendingVerb("a'b", "ds1");
  EXPECT_EQ("a'b ds2,ab ds1", Text("SELECT group_concat(VerbId||' '||DatasetId) FROM (SELECT * "
                                   "FROM VerbsPending ORDER BY id)"));
  store_.DeletePendingVerb("' OR '1'='1", "ds1");
  store_.DeletePendingVerb("ab", "' OR '1'='1");
  EXPECT_EQ(2, Count("SELECT COUNT(*) FROM VerbsPending"));
}

}  // namespace
}  // namespace DatabaseLib
