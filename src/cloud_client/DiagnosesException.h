#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace web {
namespace json {
class value;
}  // namespace json
}  // namespace web

namespace KumuloClientLib {

// The one exception of the cloud client: a failed request, an error body under an accepted status,
// or a refusal the client decides on. Thrown and caught by value; immutable once built, so copies
// share the (read-only) diagnoses body.
class DiagnosesException : public std::exception {
 public:
  // From a text and a code (a transport error number or a service error code). Message:
  // "Web Exception=<code>" followed by "\r\n\t<text>" when the text is not empty. HTTP status 0,
  // body JSON null. Logs "DiagnosesException: %s" (trace 1, category 2).
  DiagnosesException(const std::string& text, int32_t code);
  // From a failed answer. Message: "Invalid HttpStatus=<status>: <reason>\r\n\t<body as JSON
  // text>". Connection code 0. Logs like the other constructor.
  DiagnosesException(int32_t httpStatus, const std::string& reason, const web::json::value& body);
  // Copies log nothing.
  DiagnosesException(const DiagnosesException& other);
  DiagnosesException& operator=(const DiagnosesException& other);
  ~DiagnosesException() override;

  const char* what() const noexcept override;
  const std::string& GetMessage() const { return message_; }
  int32_t GetHttpStatus() const { return httpStatus_; }
  int32_t GetConnectionCode() const { return connectionCode_; }
  // The failed answer's body; JSON null when built from a text and a code.
  const web::json::value& GetDiagnosesBody() const;

  // The service error code (20000..20028) for this failure. Never throws.
  int32_t GetErrorCode() const;

 private:
  std::string message_;
  std::shared_ptr<const web::json::value> body_;
  int32_t httpStatus_ = 0;
  int32_t connectionCode_ = 0;
};

}  // namespace KumuloClientLib
