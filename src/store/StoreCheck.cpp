/*
 * Checks a store file before use. It first looks at the path's status, then opens a separate
 * read-only SQLite connection, lists the tables and views in sqlite_master, and reports which of
 * UsedTables are absent. Each check that fails returns at once, so at most one line comes back.
 * The connection and the statement are held in unique_ptrs with closing deleters, so every early
 * return releases them.
 */
#include "store/StoreCheck.h"

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <set>

#include "platform/PathStatus.h"

namespace DatabaseLib {
namespace {

// Folds only ASCII letters, so "Settings" and "SETTINGS" both become "settings".
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// With a connection, the text is its last error. Without one, or when the lookup gives null, the
// generic text for the code is used.
std::string ErrorText(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return message != nullptr ? message : sqlite3_errstr(code);
}

}  // namespace

const std::vector<std::string>& StoreCheck::UsedTables() {
  static const std::vector<std::string> tables = {"Datasets", "VerbsPending", "VerbsProcessed",
                                                  "SETTINGS"};
  return tables;
}

std::vector<std::string> StoreCheck::Problems(const std::string& path, int busyTimeoutMs) {
  const std::string store = "store \"" + path + "\"";
  const std::string consequence = "; the service runs on but can do nothing with it";
  const Platform::PathStatus status = Platform::PathStatus::Of(path);
  if (status.error != 0) {
    return {store + " cannot be opened: " + std::strerror(status.error) + consequence};
  }
  if (status.folder) return {store + " is a folder, not a database file" + consequence};

  sqlite3* raw = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // The handle is wrapped before the result is checked, because sqlite3_open_v2 may hand back a
  // handle even when it fails, and that handle must still be closed.
  std::unique_ptr<sqlite3, ConnectionCloser> db(raw);
  if (code != SQLITE_OK) {
    return {store + " cannot be opened: " + ErrorText(db.get(), code) + consequence};
  }
  sqlite3_busy_timeout(db.get(), busyTimeoutMs);

  sqlite3_stmt* rawStatement = nullptr;
  code =
      sqlite3_prepare_v2(db.get(), "SELECT name FROM sqlite_master WHERE type IN ('table','view')",
                         -1, &rawStatement, nullptr);
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(rawStatement);
  std::set<std::string> present;
  // The prepare result seeds the loop: a failed prepare skips it and is reported below; otherwise
  // stepping goes on until SQLITE_DONE or an error.
  while (code == SQLITE_OK || code == SQLITE_ROW) {
    code = sqlite3_step(statement.get());
    if (code == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(statement.get(), 0);
      if (name != nullptr) present.insert(Lower(reinterpret_cast<const char*>(name)));
    }
  }
  if (code != SQLITE_DONE) {
    if (code == SQLITE_NOTADB) {
      return {store + " is not an SQLite database (" + ErrorText(db.get(), code) + ")" +
              consequence};
    }
    return {store + " cannot be read: " + ErrorText(db.get(), code) + consequence};
  }

  std::string missing;
  size_t count = 0;
  for (const std::string& table : UsedTables()) {
    // If only VerbsPending and SETTINGS are absent, missing becomes "VerbsPending, SETTINGS" and
    // count becomes 2, which gives the plural wording.
    if (present.count(Lower(table)) != 0) continue;
    missing += (missing.empty() ? "" : ", ") + table;
    ++count;
  }
  if (count == 0) return {};
  return {store + " lacks the " + (count == 1 ? "table " : "tables ") + missing +
          " that the service uses; the service runs on and uses " + (count == 1 ? "it" : "them") +
          " once created"};
}

}  // namespace DatabaseLib
