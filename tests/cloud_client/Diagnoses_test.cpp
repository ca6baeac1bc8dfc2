/*
 * Checks how a response body's "$diagnoses" list is read and reported. CheckDiagnoses passes
 * bodies with no usable diagnosis and throws DiagnosesException when one carries a message. It
 * throws the JSON library's json_exception when "$diagnoses" or a message has the wrong type.
 * ListFromJson keeps every entry and reads malformed bodies as empty. DiagnosesException maps a
 * failed answer's application codes to error codes.
 */
#include <gtest/gtest.h>

#include "cloud_client/Diagnoses.h"
#include "cloud_client/DiagnosesException.h"
#include "cloud_client/JsonFields.h"

using namespace KumuloClientLib;
using web::json::json_exception;
using web::json::value;

namespace {

// The expected result of one table row.
enum class Check { Passes, Diagnosis, JsonError };

TEST(DiagnosesTest, CheckDiagnosesTable) {
  struct Case {
    const char* body;
    Check outcome;
    const char* message;  // of the DiagnosesException
  } const cases[] = {
      {R"({"$uuid":"c1"})", Check::Passes, ""},
      {R"({"$diagnoses":[]})", Check::Passes, ""},
      {R"({"$diagnoses":null})", Check::Passes, ""},
      {R"({"$diagnoses":[{"$severity":"Error"},{"$message":"second"}]})", Check::Passes, ""},
      {R"("text body")", Check::Passes, ""},
      {R"(null)", Check::Passes, ""},
      {R"({"$diagnoses":[{"$message":"Lock gone"}]})", Check::Diagnosis,
       "Web Exception=20011\r\n\tLock gone"},
      {R"({"$diagnoses":[{"$message":""}]})", Check::Diagnosis, "Web Exception=20011"},
      {R"({"$uuid":"c1","$title":"t","$diagnoses":[{"$message":"m","$applicationCode":"X"}]})",
       Check::Diagnosis, "Web Exception=20011\r\n\tm"},
      {R"({"$diagnoses":[{"$message":null}]})", Check::JsonError, ""},
      {R"({"$diagnoses":[{"$message":5}]})", Check::JsonError, ""},
      {R"({"$diagnoses":{"$message":"not a list"}})", Check::JsonError, ""},
      {R"({"$diagnoses":"text"})", Check::JsonError, ""},
  };
  // Rows 1–6 pass: the fourth passes because its first entry lacks "$message", though the second
  // has one.
  for (const auto& c : cases) {
    // Puts the body into any failure message, so the failing row can be told apart.
    SCOPED_TRACE(c.body);
    const value body = value::parse(c.body);
    switch (c.outcome) {
      case Check::Passes:
        EXPECT_NO_THROW(CheckDiagnoses(body));
        break;
      case Check::JsonError:
        EXPECT_THROW(CheckDiagnoses(body), json_exception);
        break;
      case Check::Diagnosis:
        try {
          CheckDiagnoses(body);
          // Reached only when CheckDiagnoses returned; any other exception type escapes and fails
          // the test.
          ADD_FAILURE() << "no exception";
        } catch (const DiagnosesException& e) {
          // The text is "Web Exception=20011", then "\r\n\t" and the message; the suffix is left
          // off when the message is empty.
          EXPECT_STREQ(c.message, e.what());
          // Zero, as no HTTP answer is involved.
          EXPECT_EQ(0, e.GetHttpStatus());
          EXPECT_EQ(20011, e.GetConnectionCode());
          EXPECT_EQ(20000, e.GetErrorCode());  // a text with a non-zero code maps to 20000
        }
        break;
    }
  }
}

// The message keeps every character whole (U+4E00 is not cut to a zero byte that would end it).
TEST(DiagnosesTest, CheckDiagnosesNarrowsTheMessage) {
  try {
    // In UTF-8, é, € and U+4E00 become C3 A9, E2 82 AC and E4 B8 80: two, three and three bytes,
    // with none zero.
    CheckDiagnoses(value::parse(R"({"$diagnoses":[{"$message":"caf\u00e9 \u20ac \u4e00 end"}]})"));
    FAIL() << "no exception";
  } catch (const DiagnosesException& e) {
    EXPECT_EQ(std::string("Web Exception=20011\r\n\tcaf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\x80 end"),
              e.what());
  }
}

TEST(DiagnosesTest, ListFromJsonKeepsEveryEntryInOrder) {
  const std::vector<Diagnoses> list = Diagnoses::ListFromJson(value::parse(R"({"$diagnoses":[
      {"$severity":"Error","$qdataCode":"Q1","$applicationCode":"InvalidLockId","$message":"a"},
      {"$message":"b","$applicationCode":null},
      {},
      "not an object"]})"));
  // All four entries are kept, the non-object one included, so the indexes match the JSON array's.
  ASSERT_EQ(4u, list.size());
  EXPECT_EQ("Error", list[0].severity);
  EXPECT_EQ("Q1", list[0].qdataCode);
  EXPECT_EQ("InvalidLockId", list[0].applicationCode);
  EXPECT_EQ("a", list[0].message);
  EXPECT_EQ("b", list[1].message);
  // A null member reads as empty, like an absent one.
  EXPECT_EQ("", list[1].applicationCode);
  // The empty object and the string entry both yield all fields empty.
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ("", list[i].severity);
    EXPECT_EQ("", list[i].qdataCode);
    EXPECT_EQ("", list[i].applicationCode);
    EXPECT_EQ("", list[i].message);
  }
}

TEST(DiagnosesTest, ListFromJsonReadsBodiesWithoutAListAsEmpty) {
  // The error-code mapping runs this on any failed answer's body.
  for (const char* body :
       {R"(null)", R"(0)", R"("text")", R"([1,2])", R"({})", R"({"$diagnoses":null})",
        R"({"$diagnoses":{"$message":"x"}})", R"({"$diagnoses":"x"})", R"({"$diagnoses":[]})"}) {
    SCOPED_TRACE(body);
    // Unlike CheckDiagnoses, which throws json_exception when "$diagnoses" is an object or a
    // string.
    EXPECT_TRUE(Diagnoses::ListFromJson(value::parse(body)).empty());
  }
}

TEST(DiagnosesTest, WronglyTypedEntryMemberFailsWithTheJsonError) {
  // A member present with the wrong type throws, where null would read as empty.
  EXPECT_THROW(Diagnoses::FromJson(value::parse(R"({"$applicationCode":7})")), json_exception);
  EXPECT_THROW(Diagnoses::ListFromJson(value::parse(R"({"$diagnoses":[{"$message":[]}]})")),
               json_exception);
}

TEST(DiagnosesTest, ErrorCodeMappingReadsTheDiagnosesOfAFailedAnswer) {
  const value body = value::parse(
      R"({"$diagnoses":[{"$applicationCode":"Other"},{"$applicationCode":"NotUpToDate"}]})");
  // The unknown first code "Other" is passed over, and the second entry's "NotUpToDate" gives
  // 20007.
  EXPECT_EQ(20007, DiagnosesException(400, "", body).GetErrorCode());
  // A body that is not an object holds no diagnosis, so the code falls back to 20011.
  EXPECT_EQ(20011, DiagnosesException(404, "", value::string("not an object")).GetErrorCode());
  EXPECT_EQ(20011,
            DiagnosesException(500, "", value::parse(R"({"$diagnoses":{"a":1}})")).GetErrorCode());
}

}  // namespace
