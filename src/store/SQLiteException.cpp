/*
 * Builds the message from the code's name, the code in brackets and the given text.
 */
#include "store/SQLiteException.h"

#include "store/SQLiteUtil.h"

namespace DatabaseLib {

SQLiteException::SQLiteException(int code, const std::string& text)
    : code_(code),
      message_(std::string(SQLiteErrorCodeName(code)) + "[" + std::to_string(code) + "]: " + text) {
}

}  // namespace DatabaseLib
