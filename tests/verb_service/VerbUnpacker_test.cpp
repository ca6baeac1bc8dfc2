// Label: threaded
// Unpacking downloaded verbs (decrypt, check, bounded inflate, stored text), through the verb
// client against the fake cloud service and a real SQLite store file: what can be used is stored
// and applied, what cannot is recorded as failed and the feed goes on.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/QueueParser.h"
#include "verb_service/VerbClientFixture.h"

namespace {

class VerbUnpackerTest : public VerbClientTest::Fixture {};

// A bulk import from the desktop product: two million small values in one verb are applied, its
// content stored as it came.
TEST_F(VerbUnpackerTest, AVerbOfManySmallValuesIsStoredAndApplied) {
  std::string dense = "[0";
  while (dense.size() < 4 * 1000 * 1000) dense += ",0";
  dense += "]";
  Connect("abc", Feed({Verb(dense, "K9-1")}, 10));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());

  const std::string applied = Journal("applied-verbs.journal");
  const std::string start = R"({"verb":"apply","mimeType":"application/json","content":)";
  EXPECT_TRUE(applied.compare(0, start.size() + dense.size(), start + dense) == 0);
  EXPECT_NE(std::string::npos, applied.find(R"("SourceIdentifier":"K91"}})", start.size()));
  EXPECT_EQ(1, std::count(applied.begin(), applied.end(), '\n'));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

TEST_F(VerbUnpackerTest, VerbsThatCannotBeUsedAreStoredAsFailedAndTheFeedGoesOn) {
  // Built by the fake's verb encryption, spoiled where a test needs it.
  const std::string raw = VerbClientTest::RawInstructions({
      R"({"password":"abc","text":"{\"r\":1}","source":"C3","md5":"lower"})",
      R"({"password":"abc","text":"{\"r\":2}","source":"D4","content":false})",
      R"({"password":"abc","big":67108865,"source":"F6"})",
  });
  // Split the array into its three objects.
  std::vector<std::string> rawVerbs;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '{' && depth++ == 0) start = i;
    if (raw[i] == '}' && --depth == 0)
      rawVerbs.push_back("{\"raw\":" + raw.substr(start, i - start + 1) + "}");
  }
  ASSERT_EQ(3u, rawVerbs.size());
  Connect("abc",
          Feed({Verb(R"({"ok":1})", "A1"), Verb(R"({"ok":2})", "B2", ",\"password\":\"another\""),
                rawVerbs[0], rawVerbs[1], Verb("this is not json", "E5"), rawVerbs[2],
                Verb(R"({"ok":3})", "G7"),
                Verb(R"(["\ud800\u0041"])", "H8")},  // a surrogate that pairs with nothing
               10));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());

  EXPECT_EQ("8", Text("SELECT VerbsSyncState FROM Datasets")) << "the payload completed";
  EXPECT_EQ(1u, RequestsTo("verbs/$service/processed").size());
  EXPECT_TRUE(log_.Contains(", 7 instructions")) << "the verb without content is skipped";
  EXPECT_TRUE(log_.Contains("Password validation failed for B2"));
  EXPECT_TRUE(log_.Contains("Password validation failed for C3"));
  EXPECT_TRUE(log_.Contains("Verb E5 content is not JSON"));
  EXPECT_TRUE(log_.Contains("Verb F6 is larger than 67108864 bytes once inflated"));
  EXPECT_TRUE(log_.Contains("Verb H8 content is not JSON"));
  EXPECT_EQ("B2\t114\nC3\t114\nE5\t114\nF6\t114\nH8\t114\n", Journal("failed-verbs.journal"));
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_NE(std::string::npos, applied.find("{\"ok\":1}"));
  EXPECT_NE(std::string::npos, applied.find("{\"ok\":3}"));
  EXPECT_EQ(2, std::count(applied.begin(), applied.end(), '\n'));
  EXPECT_EQ(5, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbError=114 AND ReplayAttempts=1"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='D4'"));
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

// Every character of a verb reaches the queue parser whole, however the sender wrote it: an
// escaped character as its UTF-8 bytes (a surrogate pair as one character), the characters JSON
// requires escaped still escaped, bytes as sent byte for byte (also bytes that are not UTF-8). An
// escape that names no character (a surrogate that is not half of a pair) makes the verb failed.
TEST_F(VerbUnpackerTest, EveryCharacterOfAVerbIsStoredAndAppliedWhole) {
  const struct {
    const char* source;
    const char* text;    // the verb's JSON text, as a JSON string for the fake's feed
    const char* stored;  // the "content" of the text stored and applied; null: recorded as failed
  } cases[] = {
      {"A1", R"([\"\\u00e9\"])", "[\"\xC3\xA9\"]"},
      {"A2", R"([\"\\u20ac\"])", "[\"\xE2\x82\xAC\"]"},
      {"A3", R"([\"\\u4e00 one\"])", "[\"\xE4\xB8\x80 one\"]"},
      {"A4", R"({\"Customer\":\"\\u4e22\\u4e22\\u4e22\\u4e22\\u4e22\\u4e22\",\"Total\":5})",
       "{\"Customer\":\"\xE4\xB8\xA2\xE4\xB8\xA2\xE4\xB8\xA2\xE4\xB8\xA2\xE4\xB8\xA2\xE4\xB8\xA2\","
       "\"Total\":5}"},
      {"A5", R"([\"\\ud83d\\ude00\"])", "[\"\xF0\x9F\x98\x80\"]"},
      {"A6", R"([\"\\uffe9\\u0130\"])", "[\"\xEF\xBF\xA9\xC4\xB0\"]"},
      {"A7", R"([\"a\\u0000b\"])", "[\"a\\u0000b\"]"},
      {"A8", R"([\"\\u0022\\u005c\\n\\/\"])", "[\"\\\"\\\\\\n/\"]"},
      {"A9", "[\\\"\xC3\xA9\xE2\x82\xAC\xE4\xB8\x80\xF0\x9F\x98\x80\\\"]",
       "[\"\xC3\xA9\xE2\x82\xAC\xE4\xB8\x80\xF0\x9F\x98\x80\"]"},
      // Bytes that are not UTF-8 (written so for the fake, which sends them as bytes).
      {"B1", R"([\"caf\udce9 \udcff\udcc3z\udced\udca0\udc80\"])",
       "[\"caf\xE9 \xFF\xC3z\xED\xA0\x80\"]"},
      {"F1", R"([\"\\udc00\"])", nullptr},
      {"F2", R"([\"\\ud800\"])", nullptr},
  };
  std::vector<std::string> feed;
  for (const auto& c : cases) {
    feed.push_back(std::string("{\"text\":\"") + c.text +
                   "\",\"verb\":\"apply\",\"properties\":{\"SourceIdentifier\":\"" + c.source +
                   "\"}}");
  }
  Connect("abc", Feed(feed, 20));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());

  const std::string applied = Journal("applied-verbs.journal");
  std::string failed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    if (c.stored == nullptr) {
      failed += std::string(c.source) + "\t114\n";
      EXPECT_TRUE(
          log_.Contains(std::string("CloudVerbClient::ProcessDownloadedVerbPayload() Verb ") +
                        c.source + " content is not JSON"));
      continue;
    }
    const std::string line = std::string("\"content\":") + c.stored + ",\"$properties\":{\"MD5\":";
    EXPECT_NE(std::string::npos, applied.find(line)) << applied;
  }
  EXPECT_EQ(failed, Journal("failed-verbs.journal"));
  EXPECT_EQ(10, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_EQ(std::string::npos, applied.find(std::string(1, '\0'))) << "no character cut to 0";
  EXPECT_EQ(10, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

// A verb whose stored text would be longer than the queue parsers take (short fractions, which the
// JSON library writes with 17 digits: 0.1 as 0.10000000000000001), and verbs holding a number
// beyond the range of a double (which it would write as inf), are recorded as failed; the feed
// goes on.
TEST_F(VerbUnpackerTest, VerbsWhoseStoredTextNoQueueParserTakesAreRecordedAsFailed) {
  const size_t limit = ZDQExt::QueueParser::kMaxVerbTextBytes;
  // Stored as 20 bytes each: just past the limit, while the inflated verb is a fifth of it.
  const std::string raw =
      VerbClientTest::RawInstructions({R"({"password":"abc","source":"L1","fractions":)" +
                                       std::to_string(limit / 20 + 1000) + "}"});
  ASSERT_EQ('[', raw.front());
  const std::string overLimit = "{\"raw\":" + raw.substr(1, raw.rfind(']') - 1) + "}";
  Connect("abc", Feed({overLimit, Verb("[1E400]", "N2"), Verb(R"({"n":-1e400})", "N3"),
                       Verb("[1" + std::string(400, '0') + "]", "N4"),
                       Verb("[0.1,1.7976931348623157e308]", "K5")},
                      10));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());

  EXPECT_TRUE(
      log_.Contains("CloudVerbClient::ProcessDownloadedVerbPayload() Verb L1 is larger than " +
                    std::to_string(limit) + " bytes once stored as text"));
  for (const char* verbId : {"N2", "N3", "N4"}) {
    EXPECT_TRUE(log_.Contains(std::string("CloudVerbClient::ProcessDownloadedVerbPayload() Verb ") +
                              verbId + " content is not JSON"))
        << verbId;
  }
  EXPECT_EQ("L1\t114\nN2\t114\nN3\t114\nN4\t114\n", Journal("failed-verbs.journal"));
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(1, std::count(applied.begin(), applied.end(), '\n'));
  EXPECT_NE(std::string::npos,
            applied.find(R"("content":[0.10000000000000001,1.7976931348623157e+308])"))
      << applied;
  EXPECT_EQ(4, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbError=114 AND ReplayAttempts=1"));
  EXPECT_EQ("5", Text("SELECT VerbsSyncState FROM Datasets")) << "the payload completed";
}

// Verbs without an identifier cannot be told apart: each is recorded as failed, with a log line,
// beside the verbs of the page that have one.
TEST_F(VerbUnpackerTest, VerbsWithoutAnIdentifierAreEachRecordedAsFailed) {
  Connect("abc", Feed({}, 5));
  const std::string raw =
      VerbClientTest::RawInstructions({R"({"password":"abc","text":"{\"n\":1}","source":"A1"})",
                                       R"({"password":"abc","text":"{\"n\":2}"})",
                                       R"({"password":"abc","text":"{\"n\":3}","source":"---"})",
                                       R"({"password":"abc","text":"{\"n\":4}","source":""})",
                                       R"({"password":"abc","text":"{\"n\":5}","source":"E5"})"});
  cloud_->Script(TestSupport::JsonAnswer(
      "POST", "verbs/\\$service/get", 200,
      "{\"$uuid\":\"p1\",\"$syncState\":\"5\",\"instructions\":" + raw + "}"));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("5", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_EQ(3,
            log_.Count("CloudVerbClient::ProcessDownloadedVerbPayload() A verb (apply) without a "
                       "SourceIdentifier is recorded as failed"));
  EXPECT_EQ(3, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbId='' AND VerbError=114"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending WHERE VerbError=0"));
  EXPECT_EQ("\t114\n", Journal("failed-verbs.journal")) << "reported under their (empty) VerbId";
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(2, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsProcessed"));
}

// A verb whose content is not base64 is recorded as failed, and the feed goes on past it.
TEST_F(VerbUnpackerTest, VerbWhoseContentIsNotBase64IsRecordedAsFailed) {
  Connect("abc", Feed({}, 2));
  const std::string raw =
      VerbClientTest::RawInstructions({R"({"password":"abc","text":"{\"n\":1}","source":"A1"})",
                                       R"({"password":"abc","text":"{\"n\":3}","source":"C3"})"});
  const size_t second = raw.find(", {\"");
  ASSERT_NE(std::string::npos, second);
  const std::string page =
      raw.substr(0, second) +
      R"(,{"verb":"apply","content":"not base64!","$properties":{"SourceIdentifier":"B2","MD5":"00"}})" +
      raw.substr(second);
  cloud_->Script(TestSupport::JsonAnswer(
      "POST", "verbs/\\$service/get", 200,
      "{\"$uuid\":\"page-1\",\"$syncState\":\"S1\",\"instructions\":" + page + "}"));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  EXPECT_EQ("S1", Text("SELECT VerbsSyncState FROM Datasets"));
  EXPECT_EQ(1u, RequestsTo("verbs/$service/processed").size());
  EXPECT_TRUE(log_.Contains(
      "CloudVerbClient::ProcessDownloadedVerbPayload() Verb B2 content is not base64"));
  EXPECT_EQ("B2\t114\n", Journal("failed-verbs.journal"));
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(2, std::count(applied.begin(), applied.end(), '\n')) << applied;
}

// A verb's VerbId is its "SourceIdentifier" without dashes, whatever bytes it holds (a zero byte
// included): stored, applied and remembered under that one id, so a page handed over again brings
// none of its verbs back.
TEST_F(VerbUnpackerTest, VerbIdIsTheIdentifierWithoutDashesWhateverItsBytes) {
  Connect("abc", Feed({}, 5));
  TestSupport::ExecSql(dbPath_, "UPDATE Datasets SET VerbsSyncState=CAST('S' AS BLOB);");
  const std::string raw = VerbClientTest::RawInstructions(
      {R"({"password":"abc","text":"{\"n\":1}","source":"-Y-8-"})",
       R"({"password":"abc","text":"{\"n\":2}","source":"Z\u0000-9"})"});
  cloud_->Script(TestSupport::JsonAnswer(
      "POST", "verbs/\\$service/get", 200,
      "{\"$uuid\":\"same-page\",\"$syncState\":\"S\",\"instructions\":" + raw + "}", 2));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  PassTheReleaseDelay();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());

  EXPECT_EQ(2u, RequestsTo("verbs/$service/get").size());
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId='Y8'"));
  EXPECT_EQ(1, Int("SELECT COUNT(*) FROM VerbsProcessed WHERE VerbId=CAST(X'5A0039' AS TEXT)"));
  EXPECT_EQ(2, Int("SELECT COUNT(*) FROM VerbsProcessed"));
  EXPECT_EQ(0, Int("SELECT COUNT(*) FROM VerbsPending"));
  const std::string applied = Journal("applied-verbs.journal");
  EXPECT_EQ(2, std::count(applied.begin(), applied.end(), '\n')) << applied;
  EXPECT_NE(std::string::npos, applied.find(R"("SourceIdentifier":"Y8")")) << applied;
  EXPECT_EQ(2, log_.Count("was stored at an earlier fetch; it is not stored again"));
}

// The cloud's sync state goes back to it as the characters it sent, and is stored as their UTF-8
// bytes, but for a character of U+FF80..U+FFFF, which stands for the byte that it ends in.
TEST_F(VerbUnpackerTest, TheSyncStateGoesBackToTheCloudAsTheCharactersItSent) {
  Connect("abc", Feed({}, 5));
  const std::string raw =
      VerbClientTest::RawInstructions({R"({"password":"abc","text":"{\"n\":1}","source":"Q1"})"});
  cloud_->Script(TestSupport::JsonAnswer(
      "POST", "verbs/\\$service/get", 200,
      R"({"$uuid":"page","$syncState":"S\u4e00\u00e9\uffe9\ud83d\ude00","instructions":)" + raw +
          "}",
      1));

  EXPECT_TRUE(client_->CheckVerbLockAndDownload());
  PassTheReleaseDelay();
  EXPECT_TRUE(client_->CheckVerbLockAndDownload());

  EXPECT_EQ("S\xE4\xB8\x80\xC3\xA9\xE9\xF0\x9F\x98\x80",
            Text("SELECT VerbsSyncState FROM Datasets"));
  const std::vector<TestSupport::FakeRequest> gets = RequestsTo("verbs/$service/get");
  ASSERT_LE(2u, gets.size());
  EXPECT_NE(
      std::string::npos,
      gets[1].body.find("\"syncState\":\"S\xE4\xB8\x80\xC3\xA9\xEF\xBF\xA9\xF0\x9F\x98\x80\""))
      << gets[1].body;
}

}  // namespace
