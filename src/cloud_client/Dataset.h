#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace web {
namespace json {
class value;
}  // namespace json
}  // namespace web

namespace KumuloClientLib {

// The service's record of a cloud dataset. Plain copyable value.
struct Dataset {
  // One entry of "children".
  struct Child {
    std::string root;                 // "root"
    std::vector<std::string> scopes;  // "scopes", in the order sent

    // Reads one child; runs no diagnosis check. An element that is not an object gives an
    // empty child; a member of the wrong kind throws web::json::json_exception.
    static Child FromJson(const web::json::value& element);
  };

  std::string uuid;                               // "$uuid"
  std::string application;                        // "application"
  std::string version;                            // "version"
  std::string title;                              // "$title"
  std::string owner;                              // "owner"
  std::vector<std::string> scopes;                // "scopes"
  std::string created;                            // "created"
  std::string updated;                            // "updated"
  std::vector<Child> children;                    // "children", in the order sent
  std::map<std::string, std::string> properties;  // string members of "$properties"
  std::map<std::string, int32_t> kumuloConfig;    // "$properties"."kumuloConfig" as integers

  // Reads a dataset from an answer body. Throws DiagnosesException for a body carrying a server
  // diagnosis, web::json::json_exception for a member of the wrong kind. A body without
  // "$properties" (or with it null) gives empty `properties` and `kumuloConfig`; "children"
  // absent or null gives no children. Never returns null.
  static std::unique_ptr<Dataset> FromJson(const web::json::value& body);
};

}  // namespace KumuloClientLib
