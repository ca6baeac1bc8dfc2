#pragma once

#include <string>

#include "cloud_client/OpStatus.h"
#include "notifications/Request.h"

namespace RequestLib {

// Request type 83: an operation status for a desktop client. Fields in order: title, message,
// sub-message (strings), progress, total (64-bit), progress mode, current stage (32-bit),
// stage names (list of strings).
class UpdateConnectionStatusRequest final : public Request {
 public:
  static constexpr uint16_t kType = 83;

  explicit UpdateConnectionStatusRequest(const UtilsLib::OpStatus& status);

  // "Request_UpdateConnectionStatus:: Title: <t>, Message: <m>, SubMessage: <s>".
  std::string ToString() const override;

  const UtilsLib::OpStatus& GetStatus() const { return status_; }

 private:
  UtilsLib::OpStatus status_;
};

}  // namespace RequestLib
