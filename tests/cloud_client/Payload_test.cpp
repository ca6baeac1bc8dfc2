#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "cloud_client/DiagnosesException.h"
#include "cloud_client/JsonFields.h"
#include "cloud_client/Payload.h"
#include "support/ProcessMemory.h"

using namespace KumuloClientLib;
using web::json::json_exception;
using web::json::value;

namespace {

value Parse(const char* text) { return value::parse(text); }
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

TEST(PayloadRecordTest, ReadsEveryFieldAndKeepsInstructionOrder) {
  const auto payload = Payload::FromJson(Parse(R"({"$uuid":"p1","$syncState":"17",
      "scope":"/$verb","lockId":"L1","CompletionUrl":"https://c","CancellationUrl":"https://x",
      "size":2,"type":1,"instructions":[
        {"verb":"first","mimeType":"application/json","content":"AP8Q",
         "$properties":{"MD5":"ABC","SourceIdentifier":"s","n":1}},
        {"verb":"second"}]})"));
  EXPECT_EQ("p1", payload->uuid);
  EXPECT_EQ("17", payload->syncState);
  EXPECT_EQ("/$verb", payload->scope);
  EXPECT_EQ("L1", payload->lockId);
  EXPECT_EQ("https://c", payload->completionUrl);
  EXPECT_EQ("https://x", payload->cancellationUrl);
  EXPECT_EQ(2, payload->size);
  EXPECT_EQ(1, payload->type);
  ASSERT_EQ(2u, payload->instructions.size());
  const Instruction& first = payload->instructions[0];
  EXPECT_EQ("first", first.verb);
  EXPECT_EQ("application/json", first.mimeType);
  EXPECT_EQ(Bytes({0x00, 0xFF, 0x10}), first.content);
  EXPECT_EQ((StringMap{{"MD5", "ABC"}, {"SourceIdentifier", "s"}}), first.properties);
  EXPECT_EQ("second", payload->instructions[1].verb);
  EXPECT_TRUE(payload->instructions[1].content.empty());
}

TEST(PayloadRecordTest, AbsentNullOrEmptyMembersGiveInitialValues) {
  for (const char* body : {R"({})", R"({"instructions":[]})",
                           R"({"instructions":null,"size":null,"type":null,"$syncState":null})"}) {
    SCOPED_TRACE(body);
    const auto payload = Payload::FromJson(Parse(body));
    EXPECT_TRUE(payload->instructions.empty());
    EXPECT_EQ(0, payload->size);
    EXPECT_EQ(0, payload->type);
    EXPECT_EQ("", payload->syncState);
  }
}

TEST(PayloadRecordTest, FailureKinds) {
  struct Case {
    const char* body;
    enum { Json, Diagnosis } kind;
  } const cases[] = {
      {R"({"instructions":{"verb":"v"}})", Case::Json},
      {R"({"instructions":"v"})", Case::Json},
      {R"({"size":"2"})", Case::Json},
      {R"({"instructions":[{"content":5}]})", Case::Json},
      {R"({"$diagnoses":[{"$message":"stop"}],"instructions":[]})", Case::Diagnosis},
      // A diagnosis inside the second instruction fails the whole payload.
      {R"({"instructions":[{"verb":"a"},{"$diagnoses":[{"$message":"bad verb"}]}]})",
       Case::Diagnosis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const value body = Parse(c.body);
    switch (c.kind) {
      case Case::Json:
        EXPECT_THROW(Payload::FromJson(body), json_exception);
        break;
      case Case::Diagnosis:
        EXPECT_THROW(Payload::FromJson(body), DiagnosesException);
        break;
    }
  }
}

TEST(InstructionRecordTest, ContentFromBase64) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  } const cases[] = {
      {"", {}},
      {"AP8Q", Bytes({0x00, 0xFF, 0x10})},
      {"AA==", Bytes({0x00})},
      {"3q0=", Bytes({0xDE, 0xAD})},
      {"+/+/", Bytes({0xFB, 0xFF, 0xBF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Instruction instruction;
    instruction.content = Bytes({1, 2, 3, 4, 5});
    instruction.SetContentFromBase64(c.text);
    EXPECT_EQ(c.bytes, instruction.content);
  }
  // Invalid text fails and leaves the content as it was.
  Instruction instruction;
  instruction.content = Bytes({9});
  EXPECT_THROW(instruction.SetContentFromBase64("A\xE9=="), std::runtime_error);
  EXPECT_EQ(Bytes({9}), instruction.content);
  EXPECT_THROW(instruction.SetContentFromBase64("****"), std::runtime_error);
}

// Content that is not base64 fails neither the instruction nor its page: the instruction is read
// with its other members and marked, so that the verb can be recorded as failed.
TEST(PayloadRecordTest, ContentThatIsNotBase64MarksOnlyItsInstruction) {
  for (const char* content : {"not base64!", "AAA"}) {  // AAA: length not a multiple of 4
    SCOPED_TRACE(content);
    const std::string body = std::string(R"({"$syncState":"S1","instructions":[{"content":")") +
                             content +
                             R"(","$properties":{"SourceIdentifier":"B2"}},{"content":"AP8Q"}]})";
    const std::unique_ptr<Payload> payload = Payload::FromJson(Parse(body.c_str()));
    ASSERT_EQ(2u, payload->instructions.size());
    EXPECT_TRUE(payload->instructions[0].contentUnreadable);
    EXPECT_TRUE(payload->instructions[0].content.empty());
    EXPECT_EQ("B2", payload->instructions[0].properties.at("SourceIdentifier"));
    EXPECT_FALSE(payload->instructions[1].contentUnreadable);
    EXPECT_EQ(Bytes({0x00, 0xFF, 0x10}), payload->instructions[1].content);
    EXPECT_EQ("S1", payload->syncState);
  }
}

TEST(InstructionRecordTest, AbsentOrNullContentIsEmpty) {
  EXPECT_TRUE(Instruction::FromJson(Parse(R"({"verb":"v"})"))->content.empty());
  EXPECT_TRUE(Instruction::FromJson(Parse(R"({"content":null})"))->content.empty());
}

TEST(InstructionRecordTest, ToJsonEmbedsTheContentAsJson) {
  Instruction instruction;
  instruction.verb = "post";
  instruction.mimeType = "application/json";
  const std::string text = "{\"name\":\"caf\xE9\",\"n\":[1,2]}";
  instruction.content.assign(text.begin(), text.end());
  EXPECT_EQ(
      "{\"verb\":\"post\",\"mimeType\":\"application/json\","
      "\"content\":{\"name\":\"caf\xEF\xBF\xA9\",\"n\":[1,2]},\"$properties\":null}",
      Instruction::ToJson(instruction).serialize());
  const value stored = Instruction::ToJson(instruction);
  EXPECT_EQ("caf\xEF\xBF\xA9", stored.at("content").at("name").as_string());  // U+FFE9

  instruction.properties = {{"SourceIdentifier", "s"}, {"MD5", "AB"}};
  const std::string serialized = Instruction::ToJson(instruction).serialize();
  EXPECT_NE(std::string::npos,
            serialized.find(R"("$properties":{"MD5":"AB","SourceIdentifier":"s"})"));
}

// The stored text made without the intermediate copies is the narrowed serialisation of ToJson,
// for plain and for wider characters alike, and the content is taken.
TEST(InstructionRecordTest, TakeJsonTextIsToJsonNarrowed) {
  const struct {
    const char* content;
    const char* verb;
  } cases[] = {
      {R"({"n":[1,2],"s":"plain"})", "post"},
      {"{\"name\":\"caf\xE9\"}", "post"},       // a byte above 0x7F in the content
      {"{\"e\":\"\\u20ac \\u00e9\"}", "post"},  // escapes that serialise above 0x7F
      {R"({"n":1})", "v\xE9rb"},                // a wider character outside the content
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Instruction instruction;
    instruction.verb = c.verb;
    instruction.properties = {{"SourceIdentifier", "s\xFF"}};
    instruction.content.assign(c.content, c.content + std::strlen(c.content));
    const std::string expected = NarrowPerChar(Instruction::ToJson(instruction).serialize());
    EXPECT_EQ(expected, Instruction::TakeJsonText(instruction, expected.size()));
    EXPECT_TRUE(instruction.content.empty());
  }
  Instruction notJson;
  notJson.content = Bytes({'{', 'x'});
  EXPECT_THROW(Instruction::TakeJsonText(notJson, 1000), json_exception);
  EXPECT_TRUE(notJson.content.empty());
}

// The content text is decoded straight from the page when it is plain base64, and through the
// per-character copies otherwise: a character beyond ASCII is kept whole, so it is no base64
// letter, whatever its low byte.
TEST(InstructionRecordTest, ContentIsDecodedAsThroughTheNarrowedText) {
  EXPECT_EQ(Bytes({0xDE, 0xAD}), Instruction::FromJson(Parse(R"({"content":"3q0="})"))->content);
  EXPECT_EQ(Bytes({0xDE, 0xAD}),
            Instruction::FromJson(Parse("{\"content\":\"3q\\u0030=\"}"))->content);  // '0'
  for (const char* body : {"{\"content\":\"3q\\u0130=\"}",  // U+0130, low byte '0'
                           "{\"content\":\"3q\\uffb0=\"}",  // U+FFB0, the byte form of 0xB0
                           "{\"content\":\"3q\\u00e9=\"}"}) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(Instruction::FromJson(Parse(body))->contentUnreadable);
  }
}

// A plain base64 text is decoded where it lies: reading a large verb costs its decoded bytes, not a
// copy of its text besides.
TEST(InstructionRecordTest, APlainContentTextIsDecodedWithoutACopy) {
  if (TestSupport::kSanitized) GTEST_SKIP() << "peak memory under a sanitizer says nothing";
  const size_t textSize = 32 * 1024 * 1024;
  value element = value::object(true);
  element["content"] = value::string(std::string(textSize, 'A'));
  if (!TestSupport::ResetPeakResident()) GTEST_SKIP() << "the kernel does not reset the peak";
  const long long before = TestSupport::PeakResident();
  const auto instruction = Instruction::FromJson(element);
  const long long grown = TestSupport::PeakResident() - before;
  EXPECT_EQ(textSize / 4 * 3, instruction->content.size());
  EXPECT_LT(grown, static_cast<long long>(textSize)) << "peak grew by " << grown << " bytes";
}

// A page read from a moved body keeps every verb, and the verbs' texts in that body are let go.
TEST(PayloadRecordTest, ReadingAMovedBodyKeepsEveryVerb) {
  value body =
      Parse(R"({"$syncState":"2","instructions":[{"content":"AP8Q"},{"content":"3q0="}]})");
  const auto payload = Payload::FromJson(std::move(body));
  ASSERT_EQ(2u, payload->instructions.size());
  EXPECT_EQ(Bytes({0x00, 0xFF, 0x10}), payload->instructions[0].content);
  EXPECT_EQ(Bytes({0xDE, 0xAD}), payload->instructions[1].content);
  EXPECT_EQ("2", payload->syncState);
}

TEST(InstructionRecordTest, ToJsonFailsOnContentThatIsNotJson) {
  for (const std::string& text :
       {std::string(""), std::string("{\"a\":"), std::string("abc"), std::string("{} trailing")}) {
    SCOPED_TRACE(text);
    Instruction instruction;
    instruction.content.assign(text.begin(), text.end());
    EXPECT_THROW(Instruction::ToJson(instruction), json_exception);
  }
}

TEST(PayloadRecordTest, RequestBodies) {
  EXPECT_EQ(R"({"syncState":"17","lockId":"L1"})", PayloadGetBody("17", "L1").serialize());
  EXPECT_EQ(R"({"syncState":"17","scope":"/$verb","lockId":"L1"})",
            PayloadProcessedBody("17", "L1").serialize());
}

}  // namespace
