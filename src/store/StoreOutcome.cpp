#include "store/StoreOutcome.h"

#include <utility>

#include "store/SQLiteException.h"

namespace DatabaseLib {

StoreOutcome StoreOutcome::Failed(int code, std::string text) {
  StoreOutcome outcome;
  outcome.code_ = code != 0 ? code : SQLiteException::kWrapperError;
  outcome.text_ = std::move(text);
  return outcome;
}

std::string StoreOutcome::Describe() const { return SQLiteException(code_, text_).Message(); }

}  // namespace DatabaseLib
