/*
 * Turns the store's statement templates into prepared statements with bound values, and turns what
 * a failed statement or exec leaves behind into a StoreOutcome. RunWrite ties these together:
 * PrepareBound rewrites the template and binds the values, Step runs the statement, and any
 * failure is read back through FailedStatement or ConnectionError, which prefer the connection's
 * own error text.
 */
#include "store/StatementTemplate.h"

#include <sqlite3.h>

#include <cstring>

namespace DatabaseLib {

SQLiteStatement PrepareBound(SQLiteDB& db, const std::string& format,
                             const std::vector<Value>& values) {
  std::string sql;
  size_t next = 0;
  // Each '%s' (its quotes included), %lld or ? becomes one ?, so "Id='%s' AND N=%lld" becomes
  // "Id=? AND N=?" and next ends at 2.
  for (size_t i = 0; i < format.size();) {
    if (format.compare(i, 4, "'%s'") == 0 || format.compare(i, 4, "%lld") == 0 ||
        format[i] == '?') {
      ++next;
      i += format[i] == '?' ? 1 : 4;
      sql += '?';
    } else {
      sql += format[i++];
    }
  }
  // The count is checked before anything is prepared, so a template whose markers and values
  // differ never reaches the connection's cache.
  if (next != values.size()) {
    throw SQLiteException(SQLiteException::kWrapperError, "statement template and values differ");
  }
  SQLiteStatement statement = db.PrepareCached(sql);
  for (size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    switch (values[i].kind) {
      case Value::kText:
        statement.BindText(index, values[i].text);
        break;
      case Value::kBlob:
        statement.BindBlobUncopied(index, *values[i].bytes);
        break;
      case Value::kInteger:
        statement.BindInt64(index, values[i].number);
        break;
      case Value::kNull:
        break;  // a cleared value is NULL
    }
  }
  return statement;
}

std::string ConnectionError(const SQLiteDB& db) {
  const char* text = db.Handle() != nullptr ? sqlite3_errmsg(db.Handle()) : nullptr;
  return text != nullptr ? text : "";
}

StoreOutcome FailedStatement(const SQLiteDB& db, const SQLiteException& error) {
  std::string text;
  // A wrapper error is not the connection's, so its text is not read from the connection.
  if (error.Code() != SQLiteException::kWrapperError) text = ConnectionError(db);
  if (text.empty()) {
    const std::string& message = error.Message();
    // With no connection text, a message such as "SQLITE_ERROR[1]: no such table" keeps only "no
    // such table" after the first ": ".
    const size_t colon = message.find(": ");
    text = colon != std::string::npos ? message.substr(colon + 2) : message;
  }
  return StoreOutcome::Failed(error.Code(), text);
}

StoreOutcome ExecOutcome(const SQLiteDB& db, int code) {
  if (code == 0) return StoreOutcome();
  if (db.Handle() == nullptr) return StoreOutcome::Failed(code, "Database not open");
  return StoreOutcome::Failed(code, ConnectionError(db));
}

StoreOutcome RunWrite(SQLiteDB& db, const std::string& format, const std::vector<Value>& values) {
  try {
    SQLiteStatement statement = PrepareBound(db, format, values);
    const int code = statement.Step();
    // A statement that yields a row still ran, so SQLITE_ROW counts as taking effect, just as
    // SQLITE_DONE does.
    if (code == SQLITE_DONE || code == SQLITE_ROW) return StoreOutcome();
    return StoreOutcome::Failed(code, ConnectionError(db));
  } catch (const SQLiteException& error) {
    return FailedStatement(db, error);
  } catch (const std::exception& error) {
    return StoreOutcome::Failed(SQLiteException::kWrapperError, error.what());
  }
}

std::string UpToZero(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return std::string();
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  // strnlen stops at the vector's end, so bytes with no zero byte are taken whole.
  return std::string(begin, strnlen(begin, bytes.size()));
}

}  // namespace DatabaseLib
