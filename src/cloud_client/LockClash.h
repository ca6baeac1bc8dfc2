#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud_client/Client.h"

namespace KumuloClientLib {

// The answer to a lock request that met another client's lock. Move-only (owns `client`).
struct LockClash {
  std::string uuid;                // "$uuid": the held lock
  std::string userId;              // "userId"
  std::string clientTitle;         // "clientTitle"
  bool hasExpired = false;         // "hasExpired"; absent gives false
  int32_t retryInterval = 0;       // "retryInterval", not used by the lock keeper
  std::unique_ptr<Client> client;  // "client": the holder's record; empty when not sent

  // Reads a clash from an answer body. Throws DiagnosesException when the body or its nested
  // "client" carries a server diagnosis, web::json::json_exception for a member of the wrong
  // kind ("hasExpired" null included). Never returns null.
  static std::unique_ptr<LockClash> FromJson(const web::json::value& body);
};

}  // namespace KumuloClientLib
