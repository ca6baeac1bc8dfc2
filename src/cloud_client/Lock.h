#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace web {
namespace json {
class value;
}  // namespace json
}  // namespace web

namespace KumuloClientLib {

// A cloud lock granted to this machine on one scope of a dataset. Plain copyable value.
struct Lock {
  std::string uuid;    // "$uuid": the lock id of the refresh/release paths and verb bodies
  std::string scope;   // "scope"
  std::string expiry;  // "expiry", not interpreted
  int32_t heartbeatInterval = 0;  // "heartbeatInterval", milliseconds
  bool releaseLock = false;       // "releaseLock": the service asks the holder to let go

  // Reads a lock from an answer body. Throws DiagnosesException for a body carrying a server
  // diagnosis, web::json::json_exception for a wrongly typed "$uuid", "scope", "expiry" or
  // "heartbeatInterval". "releaseLock" never fails the read: a boolean is taken as it is, a text
  // through ReleaseLockFromText, anything else (absent, null, number, object) gives false.
  static std::unique_ptr<Lock> FromJson(const web::json::value& body);
};

// The lock-acquire body: "scope", "$syncState" (strings), "ignoreExpired" (boolean), in order.
web::json::value LockAcquireBody(const std::string& scope, const std::string& syncState,
                                 bool ignoreExpired);

// False only for the exact text "none"; true for every other text, the empty one included.
bool ReleaseLockFromText(const std::string& text);

}  // namespace KumuloClientLib
