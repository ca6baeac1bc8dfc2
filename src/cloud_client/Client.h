#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace web {
namespace json {
class value;
}  // namespace json
}  // namespace web

namespace KumuloClientLib {

// The service's record of one client of a cloud dataset (this machine once registered).
// Plain copyable value; texts are narrow byte strings exactly as read (see JsonFields.h for the
// per-character copy between JSON text and record text).
struct Client {
  std::string uuid;                               // "$uuid", assigned by the service
  std::string title;                              // "$title"
  int32_t priorityLevel = 0;                      // "priorityLevel"
  std::string created;                            // "created", not interpreted
  std::string updated;                            // "updated", not interpreted
  std::string operation;                          // "operation", not interpreted
  std::map<std::string, std::string> properties;  // "$properties", string members only

  // Reads a client from an answer body. Throws DiagnosesException when the body carries a server
  // diagnosis (checked before any field), web::json::json_exception for a member of the wrong
  // kind. Missing or null members keep the initial values above. Never returns null.
  static std::unique_ptr<Client> FromJson(const web::json::value& body);

  // The client-creation body: "$title", "priorityLevel", then "$properties" only when the map
  // is not empty. The identifier and the service's time stamps are never written.
  static web::json::value ToJson(const Client& client);
};

}  // namespace KumuloClientLib
