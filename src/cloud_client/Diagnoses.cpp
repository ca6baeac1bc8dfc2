/*
 * Parses the "$diagnoses" entries of error bodies and turns a diagnosis in an answer into an
 * exception. FromJson fills one record; ListFromJson walks the whole array leniently for
 * error-code mapping, while CheckDiagnoses, run first by the record parsers, looks only at the
 * first entry and throws for it.
 */
#include "cloud_client/Diagnoses.h"

#include "cloud_client/DiagnosesException.h"
#include "cloud_client/JsonFields.h"

namespace KumuloClientLib {

namespace {
// Code given to the exception thrown for a server diagnosis.
constexpr int32_t kServerDiagnosisCode = 20011;
}

std::unique_ptr<Diagnoses> Diagnoses::FromJson(const web::json::value& element) {
  auto diagnoses = std::make_unique<Diagnoses>();
  ReadStringField(element, "$severity", *diagnoses, SetField(&Diagnoses::severity));
  ReadStringField(element, "$qdataCode", *diagnoses, SetField(&Diagnoses::qdataCode));
  ReadStringField(element, "$applicationCode", *diagnoses, SetField(&Diagnoses::applicationCode));
  ReadStringField(element, "$message", *diagnoses, SetField(&Diagnoses::message));
  return diagnoses;
}

std::vector<Diagnoses> Diagnoses::ListFromJson(const web::json::value& body) {
  std::vector<Diagnoses> list;
  // Used on the body of any failed answer: a body that holds no walkable list holds none.
  if (!body.has_field("$diagnoses")) return list;
  const web::json::value& entries = body.at("$diagnoses");
  // A "$diagnoses" of another kind gives no entries rather than a JSON error.
  if (!entries.is_array()) return list;
  for (const web::json::value& element : entries.as_array()) {
    // The record is copied out of its unique_ptr into the list.
    list.push_back(*FromJson(element));
  }
  return list;
}

void CheckDiagnoses(const web::json::value& body) {
  if (!body.has_field("$diagnoses")) return;
  const web::json::value& entries = body.at("$diagnoses");
  if (entries.is_null()) return;
  const web::json::array& list = entries.as_array();  // another kind: json_exception
  if (list.size() == 0) return;
  // The size was checked above, so at(0) cannot fail here.
  const web::json::value& first = list.at(0);
  if (!first.has_field("$message")) return;
  // The message text is narrowed per character into the exception's byte string.
  throw DiagnosesException(NarrowPerChar(first.at("$message").as_string()), kServerDiagnosisCode);
}

}  // namespace KumuloClientLib
