#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "store/SQLiteDB.h"
#include "store/SQLiteException.h"
#include "store/StoreOutcome.h"

// How the store's statements are written and run (ServerDatabase's sources share them).
namespace DatabaseLib {

// One value of a statement template (see PrepareBound).
struct Value {
  enum Kind { kText, kBlob, kInteger, kNull } kind;
  std::string text;
  int64_t number = 0;
  // A blob is not copied (it may be a large verb): it refers to the caller's bytes, which outlive
  // the statement, since the values are made in the call that runs it.
  const std::string* bytes = nullptr;
};
inline Value Text(const std::string& text) { return Value{Value::kText, text, 0, nullptr}; }
inline Value Blob(const std::string& bytes) {
  return Value{Value::kBlob, std::string(), 0, &bytes};
}
inline Value Integer(int64_t number) {
  return Value{Value::kInteger, std::string(), number, nullptr};
}

// Prepares a statement written in the store's template form (compiled once, then taken from the
// connection's cache) and binds `values` in order:
// '%s' stands for a quoted text value, %lld for an integer, ? for a blob. Each becomes a ?
// placeholder, so no value ever changes what the SQL does, and no value makes a statement too
// long. Throws SQLiteException when preparing or binding fails.
SQLiteStatement PrepareBound(SQLiteDB& db, const std::string& format,
                             const std::vector<Value>& values);

// The connection's text for its last failure, "" when there is none.
std::string ConnectionError(const SQLiteDB& db);

// The outcome of a statement that threw `error`. A failed prepare carries no text of its own, so
// the connection's text (for instance "no such table: VerbsPending") is taken instead.
StoreOutcome FailedStatement(const SQLiteDB& db, const SQLiteException& error);

// The outcome of SQLiteDB::ExecuteStatement's `code` on `db`.
StoreOutcome ExecOutcome(const SQLiteDB& db, int code);

// Runs a statement that returns no rows and says whether it took effect. Never throws.
StoreOutcome RunWrite(SQLiteDB& db, const std::string& format, const std::vector<Value>& values);

// Bytes up to the first zero byte (all of them when there is none).
std::string UpToZero(const std::vector<uint8_t>& bytes);

// Runs `body`; an exception (the wrapper's or any other) gives `failure` instead.
template <typename Result, typename Body>
Result Guarded(Result failure, Body&& body) {
  try {
    return body();
  } catch (const SQLiteException&) {
  } catch (const std::exception&) {
  }
  return failure;
}

template <typename Body>
void Guarded(Body&& body) {
  try {
    body();
  } catch (const SQLiteException&) {
  } catch (const std::exception&) {
  }
}

}  // namespace DatabaseLib
