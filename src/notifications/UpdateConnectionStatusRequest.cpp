/*
 * Builds a type-83 request by appending the status fields to the request's buffer in a fixed order
 * that a reader must follow, and keeps a copy of the status for ToString.
 */
#include "notifications/UpdateConnectionStatusRequest.h"

namespace RequestLib {

UpdateConnectionStatusRequest::UpdateConnectionStatusRequest(const UtilsLib::OpStatus& status)
    : Request(kType), status_(status) {
  AppendString(status_.title);
  AppendString(status_.message);
  AppendString(status_.subMessage);
  AppendInt64(status_.progress);
  AppendInt64(status_.total);
  AppendInt32(status_.progressMode);
  AppendInt32(status_.currentStage);
  AppendStringList(status_.stages);
}

std::string UpdateConnectionStatusRequest::ToString() const {
  // Only the three texts are logged; progress, stages and mode are left out.
  return FormatText("Title: %s, Message: %s, SubMessage: %s", status_.title.c_str(),
                    status_.message.c_str(), status_.subMessage.c_str());
}

}  // namespace RequestLib
