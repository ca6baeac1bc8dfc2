#pragma once

#include <sqlite3.h>

#include <atomic>
#include <string>

namespace TestSupport {

// Makes ROLLBACK and COMMIT (with `refuse`) and the undoing of a savepoint, ROLLBACK TO (with
// `refuseSavepointUndo`), fail on the SQLite connections opened while an object of it lives, as a
// failing disk would: SQLite's authorizer refuses them (SQLITE_AUTH). Both flags are cleared when
// it ends; connections opened meanwhile keep the authorizer. Only one may live at a time.
// Header-only.
class RefusedTransactionEnds {
 public:
  static inline std::atomic<bool> refuse{false};
  static inline std::atomic<bool> refuseSavepointUndo{false};

  RefusedTransactionEnds() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Install)); }
  ~RefusedTransactionEnds() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Install));
    refuse = false;
    refuseSavepointUndo = false;
  }
  RefusedTransactionEnds(const RefusedTransactionEnds&) = delete;
  RefusedTransactionEnds& operator=(const RefusedTransactionEnds&) = delete;

 private:
  static int Install(sqlite3* db, const char**, const void*) {
    sqlite3_set_authorizer(db, &Authorize, nullptr);
    return SQLITE_OK;
  }
  static int Authorize(void*, int action, const char* what, const char*, const char*, const char*) {
    if (what == nullptr) return SQLITE_OK;
    const std::string verb = what;
    if (action == SQLITE_TRANSACTION && refuse) {
      return verb == "ROLLBACK" || verb == "COMMIT" ? SQLITE_DENY : SQLITE_OK;
    }
    if (action == SQLITE_SAVEPOINT && refuseSavepointUndo) {
      return verb == "ROLLBACK" ? SQLITE_DENY : SQLITE_OK;
    }
    return SQLITE_OK;
  }
};

}  // namespace TestSupport
