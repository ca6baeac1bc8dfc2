#pragma once

#include <string>

namespace RequestLib {

// Names of the desktop request types, for log lines.
// Stateless; safe from any thread.
class RequestEnumToString {
 public:
  // The name of `type`, read as a signed 16-bit number: types 1 to 94 have a name; any other
  // value gives "Undefined, add to RequestEnumToString::GetRequestTypeString".
  static std::string GetRequestTypeString(int type);
};

}  // namespace RequestLib
