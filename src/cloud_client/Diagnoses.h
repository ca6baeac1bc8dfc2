#pragma once

#include <memory>
#include <string>
#include <vector>

namespace web {
namespace json {
class value;
}  // namespace json
}  // namespace web

namespace KumuloClientLib {

// One entry of a "$diagnoses" error body. Plain copyable value.
struct Diagnoses {
  std::string severity;         // "$severity"
  std::string qdataCode;        // "$qdataCode"
  std::string applicationCode;  // "$applicationCode"
  std::string message;          // "$message"

  // Reads one diagnosis; no diagnosis check runs. Absent or null members stay empty; a member of
  // another kind throws web::json::json_exception. A non-object element gives an empty record.
  static std::unique_ptr<Diagnoses> FromJson(const web::json::value& element);

  // Every entry of the body's "$diagnoses" array, in order. A body that is not an object, has no
  // "$diagnoses", or whose "$diagnoses" is not an array gives an empty list (no exception), so
  // the error-code mapping can use it on any failed answer. A wrongly typed member of an entry
  // still throws web::json::json_exception.
  static std::vector<Diagnoses> ListFromJson(const web::json::value& body);
};

// Throws DiagnosesException(message, 20011) when the first element of the body's "$diagnoses"
// array has a "$message"; later elements are not looked at. Returns normally for a body without
// "$diagnoses", with it null or an empty array, or whose first element has no "$message".
// A "$diagnoses" of another kind (object, string, number) and a "$message" that is not a string
// (null included) throw web::json::json_exception.
void CheckDiagnoses(const web::json::value& body);

}  // namespace KumuloClientLib
