/*
 * Builds the cloud client's exception, logs each new one, and maps it to a service error code. The
 * text-and-code constructor records a connection code; the failed-answer constructor keeps the
 * status and a shared copy of the body. GetErrorCode looks at the connection code first, then the
 * status, and for 400, 404 and 500 searches the body's diagnoses for a known application code.
 */
#include "cloud_client/DiagnosesException.h"

#include <cpprest/json.h>

#include <vector>

#include "cloud_client/Diagnoses.h"
#include "cloud_client/TransportError.h"
#include "foundation/Logger.h"

namespace KumuloClientLib {
namespace {

// GetDiagnosesBody returns a reference, so an exception without a body needs a null value that
// outlives every call.
const web::json::value& NullBody() {
  static const web::json::value null;
  return null;
}

// Service error code for a failed answer with status 400, 404 or 500: the first diagnosis whose
// application code is known decides.
int32_t CodeFromDiagnoses(const web::json::value& body) {
  struct Known {
    const char* applicationCode;
    int32_t errorCode;
  };
  // The loops below take entries in body order and the table only inside each entry, so the first
  // known diagnosis wins: entries NotUpToDate then ClientNotFound give 20007.
  static const Known known[] = {
      {"InvalidLockId", 20005},   {"InvalidLock", 20005},      {"UnableToIgnoreExpire", 20005},
      {"ClientNotFound", 20025},  {"InvalidSyncState", 20007}, {"NotUpToDate", 20007},
      {"DatasetNotFound", 20014}, {"Invalid Request", 20011},
  };
  std::vector<Diagnoses> list;
  try {
    list = Diagnoses::ListFromJson(body);
  } catch (const std::exception&) {
    return 20011;  // a body that cannot be walked holds no diagnosis
  }
  for (const Diagnoses& entry : list)
    for (const Known& k : known)
      if (entry.applicationCode == k.applicationCode) return k.errorCode;
  return 20011;
}

}  // namespace

DiagnosesException::DiagnosesException(const std::string& text, int32_t code)
    : message_("Web Exception=" + std::to_string(code)), connectionCode_(code) {
  // Example: ("lost", 7) gives "Web Exception=7\r\n\tlost"; an empty text gives just "Web
  // Exception=7".
  if (!text.empty()) message_ += "\r\n\t" + text;
  LoggingLib::Logger::Instance().LogCategory2("DiagnosesException: %s", message_.c_str());
}

// Example: status 404, reason "" and body {} give "Invalid HttpStatus=404: \r\n\t{}".
DiagnosesException::DiagnosesException(int32_t httpStatus, const std::string& reason,
                                       const web::json::value& body)
    : message_("Invalid HttpStatus=" + std::to_string(httpStatus) + ": " + reason + "\r\n\t" +
               body.serialize()),
      body_(std::make_shared<const web::json::value>(body)),
      httpStatus_(httpStatus) {
  LoggingLib::Logger::Instance().LogCategory2("DiagnosesException: %s", message_.c_str());
}

DiagnosesException::DiagnosesException(const DiagnosesException& other) = default;
DiagnosesException& DiagnosesException::operator=(const DiagnosesException& other) = default;
DiagnosesException::~DiagnosesException() = default;

const char* DiagnosesException::what() const noexcept { return message_.c_str(); }

const web::json::value& DiagnosesException::GetDiagnosesBody() const {
  return body_ ? *body_ : NullBody();
}

int32_t DiagnosesException::GetErrorCode() const {
  // A nonzero connection code decides alone; the status is not looked at.
  if (connectionCode_ != 0)
    return connectionCode_ == ConnectionCode::InvalidServerResponse ? 20022 : 20000;
  // A status of 20000 or more is passed through unchanged as the error code.
  if (httpStatus_ >= 20000) return httpStatus_;
  switch (httpStatus_) {
    case 400:
    case 404:
    case 500:
      return CodeFromDiagnoses(GetDiagnosesBody());
    case 401:
      return 20001;
    case 403:
      return 20010;
    case 420:
      return 20028;
    case 429:
      return 20027;
    case 502:
    case 504:
      return 20022;
    case 503:
      return 20021;
    default:
      // Any other status lands here, including status 0 of an exception built from a text with
      // code 0: GetErrorCode then gives 20011.
      return 20011;
  }
}

}  // namespace KumuloClientLib
