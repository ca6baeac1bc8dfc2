#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud_client/Instruction.h"

namespace KumuloClientLib {

// One page of a dataset's verb feed. Plain copyable value.
struct Payload {
  std::string uuid;                       // "$uuid"
  std::string syncState;                  // "$syncState": where the next page starts
  std::string scope;                      // "scope"
  std::string lockId;                     // "lockId"
  std::vector<Instruction> instructions;  // "instructions", in the order sent
  std::string completionUrl;              // "CompletionUrl", not used
  std::string cancellationUrl;            // "CancellationUrl", not used
  int32_t size = 0;                       // "size"
  int32_t type = 0;                       // "type"

  // Reads a payload. Throws DiagnosesException when the body or any instruction carries a
  // server diagnosis, web::json::json_exception for a member of the wrong kind (an
  // "instructions" that is neither an array nor null included). An instruction whose content is
  // not base64 is read with Instruction::contentUnreadable set. "instructions" absent or null
  // gives no instructions. Never returns null.
  // The body is taken by value: moved in, each verb's text in it is let go once the verb is read.
  static std::unique_ptr<Payload> FromJson(web::json::value body);
};

// The verb-payload request body: "syncState", "lockId" (strings), in order.
web::json::value PayloadGetBody(const std::string& syncState, const std::string& lockId);

// The payload-processed report body: "syncState", "scope" (always "/$verb"), "lockId".
web::json::value PayloadProcessedBody(const std::string& syncState, const std::string& lockId);

}  // namespace KumuloClientLib
