// The logger's writer thread runs while these tests capture its lines.
// Label: threaded
// GoogleTest comes before the HTTP library, whose U() macro would break its templates.
#include <gtest/gtest.h>

#include "cloud_client/DiagnosesException.h"

#include <cpprest/json.h>

#include "support/LogCapture.h"

namespace KumuloClientLib {
namespace {

web::json::value Json(const std::string& text) { return web::json::value::parse(text); }

// Commas go only between entries, so each code becomes one diagnosis with message "m", and an
// empty list of codes gives an empty $diagnoses array.
web::json::value WithCodes(const std::vector<std::string>& codes) {
  std::string text = R"({"$diagnoses": [)";
  for (size_t i = 0; i < codes.size(); ++i)
    text += std::string(i ? "," : "") + R"({"$message": "m", "$applicationCode": ")" + codes[i] +
            R"("})";
  return Json(text + "]}");
}

// The message is "Web Exception=<code>", with CR, LF, tab and the text added only when the text is
// not empty. It is logged when the exception is built, with its control characters escaped.
TEST(DiagnosesExceptionTest, TextConstructorBuildsItsMessageAndLogsIt) {
  TestSupport::LogCapture log;
  DiagnosesException withText("abc", 12029);
  EXPECT_STREQ(withText.what(), "Web Exception=12029\r\n\tabc");
  EXPECT_EQ(withText.GetHttpStatus(), 0);
  EXPECT_EQ(withText.GetConnectionCode(), 12029);
  EXPECT_TRUE(withText.GetDiagnosesBody().is_null());
  EXPECT_TRUE(log.Contains("DiagnosesException: Web Exception=12029\\r\\n\\tabc"));

  DiagnosesException empty("", 7);
  EXPECT_STREQ(empty.what(), "Web Exception=7");
}

// The message is "Invalid HttpStatus=<status>: <reason>", then CR, LF, tab and the serialized
// body. For example, 401 with "Unauthorized" and the body 0 gives "Invalid HttpStatus=401:
// Unauthorized", CR LF tab, "0".
TEST(DiagnosesExceptionTest, StatusConstructorBuildsItsMessageFromTheBody) {
  web::json::value body = WithCodes({"ClientNotFound"});
  DiagnosesException e(404, "", body);
  EXPECT_EQ(e.GetMessage(), "Invalid HttpStatus=404: \r\n\t" + body.serialize());
  EXPECT_EQ(e.GetHttpStatus(), 404);
  EXPECT_EQ(e.GetConnectionCode(), 0);
  EXPECT_EQ(e.GetDiagnosesBody(), body);

  DiagnosesException reasoned(401, "Unauthorized", web::json::value::number(0));
  EXPECT_EQ(reasoned.GetMessage(), "Invalid HttpStatus=401: Unauthorized\r\n\t0");
}

struct CodeCase {
  std::string name;
  DiagnosesException error;
  int32_t expected;
};

// The cases follow the rule order: connection code first, then a status of 20000 or more, then the
// first known application code for 400, 404 and 500, and then a fixed code per status. For
// example, ["Whatever", "NotUpToDate"] skips the unknown code and gives 20007, while "Invalid
// Request" placed first gives 20011 even though DatasetNotFound follows. A 503 ignores its body.
TEST(DiagnosesExceptionTest, GetErrorCodeFollowsEveryRule) {
  // A default-built value is JSON null and stands for a missing body.
  const web::json::value null;
  const std::vector<CodeCase> cases = {
      // A connection code wins: 20022 for an invalid server response, 20000 for every other.
      {"transport", DiagnosesException("abc", 12029), 20000},
      {"invalid response", DiagnosesException("x", 12152), 20022},
      {"daily limit", DiagnosesException("limit", 20026), 20000},
      {"pipeline failure", DiagnosesException("oops", 20011), 20000},
      {"no code", DiagnosesException("text", 0), 20011},
      // A status of 20000 or more is its own code.
      {"service code as status", DiagnosesException(20005, "", null), 20005},
      // 400, 404 and 500: the first known application code decides.
      {"invalid lock id", DiagnosesException(400, "", WithCodes({"InvalidLockId"})), 20005},
      {"invalid lock", DiagnosesException(404, "", WithCodes({"InvalidLock"})), 20005},
      {"ignore expire", DiagnosesException(500, "", WithCodes({"UnableToIgnoreExpire"})), 20005},
      {"client not found", DiagnosesException(404, "", WithCodes({"ClientNotFound"})), 20025},
      {"sync state", DiagnosesException(400, "", WithCodes({"InvalidSyncState"})), 20007},
      {"unknown then not up to date",
       DiagnosesException(400, "", WithCodes({"Whatever", "NotUpToDate"})), 20007},
      {"dataset not found", DiagnosesException(500, "", WithCodes({"DatasetNotFound"})), 20014},
      {"invalid request first",
       DiagnosesException(400, "", WithCodes({"Invalid Request", "DatasetNotFound"})), 20011},
      {"case matters", DiagnosesException(404, "", WithCodes({"clientnotfound"})), 20011},
      {"no known code", DiagnosesException(404, "", WithCodes({"Other"})), 20011},
      {"null body", DiagnosesException(404, "", null), 20011},
      {"not an object", DiagnosesException(400, "", Json("[1, 2]")), 20011},
      {"no list", DiagnosesException(500, "", Json(R"({"a": 1})")), 20011},
      {"list not an array", DiagnosesException(400, "", Json(R"({"$diagnoses": "x"})")), 20011},
      {"code of the wrong kind",
       DiagnosesException(400, "", Json(R"({"$diagnoses": [{"$applicationCode": 5}]})")), 20011},
      // Every other status.
      {"401", DiagnosesException(401, "", null), 20001},
      {"403", DiagnosesException(403, "", null), 20010},
      {"420", DiagnosesException(420, "", null), 20028},
      {"429", DiagnosesException(429, "", null), 20027},
      {"502", DiagnosesException(502, "", null), 20022},
      {"504", DiagnosesException(504, "", null), 20022},
      {"503 with a body", DiagnosesException(503, "", WithCodes({"ClientNotFound"})), 20021},
      {"409", DiagnosesException(409, "", null), 20011},
      {"status 0", DiagnosesException(0, "", null), 20011},
  };
  for (const CodeCase& c : cases) {
    EXPECT_EQ(c.error.GetErrorCode(), c.expected) << c.name;
  }
}

// The copy keeps the message, status, body and derived code 20014 without logging again. Thrown by
// value and caught as std::exception, it still reports the original message.
TEST(DiagnosesExceptionTest, ACopyKeepsEverythingAndLogsNothing) {
  DiagnosesException original(404, "", WithCodes({"DatasetNotFound"}));
  TestSupport::LogCapture log;
  DiagnosesException copy(original);
  EXPECT_EQ(copy.GetMessage(), original.GetMessage());
  EXPECT_EQ(copy.GetHttpStatus(), 404);
  EXPECT_EQ(copy.GetDiagnosesBody(), original.GetDiagnosesBody());
  EXPECT_EQ(copy.GetErrorCode(), 20014);
  EXPECT_FALSE(log.Contains("DiagnosesException:"));

  try {
    throw copy;
  } catch (const std::exception& caught) {
    EXPECT_EQ(std::string(caught.what()), original.GetMessage());
  }
}

}  // namespace
}  // namespace KumuloClientLib
