#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace UtilsLib {

// Status of one operation as a status handler keeps it and a notification carries it.
// A plain copyable record; a new one has empty texts, zero numbers and no stages.
struct OpStatus {
  std::string title;
  std::string message;
  std::string subMessage;
  int64_t progress = 0;
  int64_t total = 0;         // 0 when there is no expected amount
  int32_t progressMode = 0;  // opaque to the service
  std::vector<std::string> stages;
  int32_t currentStage = 0;
};

}  // namespace UtilsLib
