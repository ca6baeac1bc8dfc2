// The verb-payload operations over real HTTPS against the fake cloud, whose verbs are encrypted
// by independent code (python3-cryptography): gzip, AES-128-CBC under MD5 of the dataset's
// password, IV = the first 16 characters of the "MD5" property, base64.
#include "OperationFixture.h"

#include <cpprest/asyncrt_utils.h>

#include "cloud_client/AcquireLockResult.h"
#include "cloud_client/DiagnosesException.h"
#include "cloud_client/PayloadImpl.h"
#include "foundation/AesCipher.h"
#include "foundation/GzipInflate.h"
#include "foundation/Md5.h"

namespace KumuloClientLib {
namespace {

// The password holds bytes above 0x7F, so key derivation is exercised with more than plain ASCII.
constexpr const char* kPassword = "verb p\xC3\xA4ssword";

// SetUp seeds the client and dataset, then stores the dataset's verb password. It then takes the
// "/$verb" lock, because the payload requests carry a lock id. Clearing the handler calls
// afterwards leaves StatusCalls with only each test's own calls.
class PayloadImplTest : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    SeedClientAndDataset();
    cloud_->SetState(std::string(R"({"verb_passwords":{")") + kDatasetId + R"(":")" + kPassword +
                     R"("}})");
    lockId_ = service_->AcquireLock(kDatasetId, kClientId, "/$verb", "", false)->lock->uuid;
    status_->handler->calls.clear();
  }
  PayloadImpl& Payloads() { return Impl().GetPayloadImpl(); }
  std::string DatasetPath() const { return std::string("/api/quorum/") + kDatasetId + "/"; }
  // Puts verbs (JSON texts) into the dataset's feed.
  void Feed(const std::vector<std::string>& texts) {
    // Verb i gets the name "verb<i>" and SourceIdentifier "src<i>", in feed order, which the tests
    // check against the instructions they receive.
    web::json::value verbs = web::json::value::array();
    for (size_t i = 0; i < texts.size(); ++i) {
      web::json::value verb;
      verb["text"] = web::json::value::string(texts[i]);
      verb["verb"] = web::json::value::string("verb" + std::to_string(i));
      verb["properties"]["SourceIdentifier"] = web::json::value::string("src" + std::to_string(i));
      verbs[i] = verb;
    }
    web::json::value state;
    state["verbs"][kDatasetId] = verbs;
    cloud_->SetState(state.serialize());
  }

  std::string lockId_;
};

// Decrypts, checks and inflates one instruction the way the verb client does.
std::string Open(const Instruction& instruction) {
  const std::string md5 = instruction.properties.at("MD5");
  SecurityLib::AesCipher cipher(kPassword, "0123456789abcdef");
  cipher.SetIV(md5);
  std::vector<uint8_t> data = instruction.content;
  EXPECT_TRUE(cipher.Decrypt(data));
  EXPECT_EQ(md5, SecurityLib::Md5Hex(data.data(), data.size()));
  std::vector<uint8_t> plain;
  // The clear and append callbacks both write into plain, so it ends up holding the whole inflated
  // text.
  UtilsLib::GzipInflate(data, UtilsLib::ClearInflateOutput, &plain, UtilsLib::AppendInflateOutput,
                        &plain);
  return std::string(plain.begin(), plain.end());
}

// The second fed text is 5000 'x' characters, so one verb is far larger than the other. Two verbs
// give syncState "2" and size 2.
TEST_F(PayloadImplTest, GetVerbPayloadBringsTheExactCipherBytes) {
  const std::vector<std::string> texts = {R"({"op":"add","name":"caf\u00e9"})",
                                          std::string(5000, 'x')};
  Feed({"{\"t\":\"" + texts[1] + "\"}", texts[0]});
  const auto payload = Payloads().GetVerbPayload(kDatasetId, kClientId, "", lockId_);

  ASSERT_NE(nullptr, payload);
  EXPECT_EQ("2", payload->syncState);
  EXPECT_EQ(lockId_, payload->lockId);
  EXPECT_EQ("/$verb", payload->scope);
  EXPECT_EQ(2, payload->size);
  ASSERT_EQ(2u, payload->instructions.size());

  // What the fake served, as hex of the cipher bytes next to each "MD5".
  const web::json::value served = State("served").at(kDatasetId).at(0).at("instructions");
  // Comparing with the fake's cipher_hex shows the client keeps the served bytes exactly, in
  // order, before any decryption.
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Instruction& instruction = payload->instructions[i];
    EXPECT_EQ("verb" + std::to_string(i), instruction.verb);
    EXPECT_EQ("src" + std::to_string(i), instruction.properties.at("SourceIdentifier"));
    EXPECT_EQ(served.at(i).at("MD5").as_string(), instruction.properties.at("MD5"));
    std::string hex;
    // Each byte becomes two lower-case digits, for example 0xDE becomes "de", to match cipher_hex.
    for (uint8_t b : instruction.content) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    EXPECT_EQ(served.at(i).at("cipher_hex").as_string(), hex);
  }
  EXPECT_EQ("{\"t\":\"" + texts[1] + "\"}", Open(payload->instructions[0]));
  EXPECT_EQ(texts[0], Open(payload->instructions[1]));

  // The first request is the SetUp lock and the second is the payload request, which announces
  // operation kind 9 and logs nothing on success.
  ASSERT_EQ(2u, Requests().size());  // the lock, then the payload
  const auto request = Requests().back();
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ(DatasetPath() + "verbs/$service/get", request.path);
  EXPECT_EQ(kClientId, request.Header("Kumulo-ClientId"));
  EXPECT_EQ(R"({"syncState":"","lockId":")" + lockId_ + R"("})", request.body);
  EXPECT_EQ((std::vector<std::string>{"SetOperation 9", "SetProgress 0"}), StatusCalls());
  EXPECT_FALSE(log_.Contains("PayloadImpl::"));
}

// For each of 200, 201 and 202, three fed verbs come as a page of 2 and then a page of 1, each
// page requested with the last syncState, until a null payload ends the loop at "3". The guard
// stops the loop after 10 rounds if null never comes.
TEST_F(PayloadImplTest, PagesContinueFromEachSyncStateUntilNoInstructionIsLeft) {
  for (int status : {200, 201, 202}) {
    SCOPED_TRACE(status);
    Feed({"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"});
    cloud_->SetState("{\"verb_status\":" + std::to_string(status) + "}");
    std::vector<size_t> pageSizes;
    std::string sync = "";
    for (int guard = 0; guard < 10; ++guard) {
      auto payload = service_->GetVerbPayload(kDatasetId, kClientId, sync, lockId_);
      if (!payload) break;
      pageSizes.push_back(payload->instructions.size());
      sync = payload->syncState;
    }
    EXPECT_EQ((std::vector<size_t>{2, 1}), pageSizes);
    EXPECT_EQ("3", sync);
  }
}

// An empty, absent or null instruction list yields nullptr for each of the three statuses. An
// instruction without content is still returned, with empty content.
TEST_F(PayloadImplTest, EmptyOrMissingInstructionsYieldNoPayload) {
  for (const char* body : {R"({"$syncState":"9","instructions":[]})", R"({"$syncState":"9"})",
                           R"({"$syncState":"9","instructions":null})"}) {
    SCOPED_TRACE(body);
    for (int status : {200, 201, 202}) {
      Script("POST", "/verbs/\\$service/get$", status, body);
      EXPECT_EQ(nullptr, Payloads().GetVerbPayload(kDatasetId, kClientId, "9", lockId_));
    }
  }
  // An instruction without content is handed over as it is.
  Script("POST", "/verbs/\\$service/get$", 200, R"({"instructions":[{"verb":"ping"}]})");
  const auto payload = Payloads().GetVerbPayload(kDatasetId, kClientId, "9", lockId_);
  ASSERT_NE(nullptr, payload);
  EXPECT_EQ("ping", payload->instructions.at(0).verb);
  EXPECT_TRUE(payload->instructions.at(0).content.empty());
}

// A page answer holding a comment is not JSON: the JSON library's parser would skip it, and with
// it values that the answer's count of values never saw. It is refused, with no payload, whatever
// the answer's status and wherever the comment stands.
TEST_F(PayloadImplTest, PageAnswerHoldingACommentIsRefused) {
  const std::string verb = R"({"verb":"ping","content":"3q0="})";
  // Puts the comment inside the array, as a leading line, after the closing brace, and between two
  // members with a quote inside it. Each of these must raise a json_exception saying "holds a
  // comment".
  for (const std::string& body : {R"({"$syncState":"9","instructions":[/* one */)" + verb + "]}",
                                  "// a page\n"
                                  R"({"$syncState":"9","instructions":[)" +
                                      verb + "]}",
                                  R"({"$syncState":"9","instructions":[)" + verb + "]} /* end */",
                                  R"({"$syncState":"9",/*"*/"instructions":[)" + verb + "]}"}) {
    for (int status : {200, 202}) {
      SCOPED_TRACE(std::to_string(status) + " " + body);
      Script("POST", "/verbs/\\$service/get$", status, body);
      try {
        Payloads().GetVerbPayload(kDatasetId, kClientId, "9", lockId_);
        ADD_FAILURE() << "the page was read";
      } catch (const web::json::json_exception& e) {
        EXPECT_NE(std::string(e.what()).find("holds a comment"), std::string::npos) << e.what();
      }
    }
  }
  // The same page without its comment is read.
  Script("POST", "/verbs/\\$service/get$", 200,
         R"({"$syncState":"9","instructions":[)" + verb + "]}");
  const auto payload = Payloads().GetVerbPayload(kDatasetId, kClientId, "9", lockId_);
  ASSERT_NE(nullptr, payload);
  EXPECT_EQ("ping", payload->instructions.at(0).verb);
}

// A wrong lock id gives 404 with code 20005 and a log line with the status.
TEST_F(PayloadImplTest, GetVerbPayloadFailuresAreLoggedAndPassedOn) {
  Feed({"{}"});
  try {
    service_->GetVerbPayload(kDatasetId, kClientId, "", "not-the-lock");
    FAIL() << "no exception";
  } catch (const DiagnosesException& e) {
    EXPECT_EQ(404, e.GetHttpStatus());
    EXPECT_EQ(20005, e.GetErrorCode());  // "InvalidLockId"
  }
  EXPECT_TRUE(log_.Contains("PayloadImpl::GetVerbPayload, Error: Invalid HttpStatus=404"));

  // A diagnosis in the second instruction fails the whole page. The log shows code 20011 with the
  // message on an escaped continuation line.
  Script("POST", "/verbs/\\$service/get$", 201,
         R"({"instructions":[{"verb":"a"},{"$diagnoses":[{"$message":"verb withdrawn"}]}]})");
  EXPECT_THROW(service_->GetVerbPayload(kDatasetId, kClientId, "", lockId_), DiagnosesException);
  EXPECT_TRUE(log_.Contains(
      "PayloadImpl::GetVerbPayload, Error: Web Exception=20011\\r\\n\\tverb withdrawn"));
}

// 204 and 200 report true without reading the body, so the diagnosis in a 200 body changes
// nothing. 403 reports false without throwing. Each case resets the fake so that OnlyRequest sees
// a single request.
TEST_F(PayloadImplTest, GetPayloadStatusReportsProcessedWithoutReadingTheAnswer) {
  struct Case {
    int status;
    const char* body;
    bool expected;
  } const cases[] = {
      {204, "", true},
      {200, "", true},
      {200, R"({"$diagnoses":[{"$message":"ignored"}]})", true},  // never read
      {403, R"({"$diagnoses":[{"$message":"ignored"}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    cloud_->Reset();
    SeedClientAndDataset();
    Script("POST", "/processed$", c.status, c.body);
    TestSupport::LogCapture log;
    EXPECT_EQ(c.expected, Payloads().GetPayloadStatus(kDatasetId, kClientId, "7", "L1"));
    const auto request = OnlyRequest();
    EXPECT_EQ("POST", request.method);
    EXPECT_EQ(DatasetPath() + "verbs/$service/processed", request.path);
    EXPECT_EQ(kClientId, request.Header("Kumulo-ClientId"));
    EXPECT_EQ(R"({"syncState":"7","scope":"/$verb","lockId":"L1"})", request.body);
    EXPECT_FALSE(log.Contains("PayloadImpl::"));
    EXPECT_FALSE(log.Contains("DiagnosesException"));
  }
  // The processed report is the one operation here that makes no calls on the status handler.
  EXPECT_TRUE(StatusCalls().empty()) << "the report announces nothing to the status handler";
}

// Against the fake's own state, one fetched verb gives syncState "1" and is recorded as processed.
// A lock that is not ours gives false, and a 500 answer throws and is logged.
TEST_F(PayloadImplTest, GetPayloadStatusAgainstTheStatefulFeed) {
  Feed({"{}"});
  const auto payload = service_->GetVerbPayload(kDatasetId, kClientId, "", lockId_);
  ASSERT_NE(nullptr, payload);
  EXPECT_TRUE(Payloads().GetPayloadStatus(kDatasetId, kClientId, payload->syncState, lockId_));
  EXPECT_EQ(R"([{"syncState":"1","scope":"/$verb","lockId":")" + lockId_ + R"("}])",
            State("processed").at(kDatasetId).serialize());
  // A lock that is not ours: the service answers 403 and the report says false.
  EXPECT_FALSE(Payloads().GetPayloadStatus(kDatasetId, kClientId, "1", "stale-lock"));

  Script("POST", "/processed$", 500, "", /*count=*/-1);
  EXPECT_THROW(Payloads().GetPayloadStatus(kDatasetId, kClientId, "1", lockId_),
               DiagnosesException);
  EXPECT_TRUE(log_.Contains("PayloadImpl::GetPayloadStatus, Error: Invalid HttpStatus=500"));
}

}  // namespace
}  // namespace KumuloClientLib
