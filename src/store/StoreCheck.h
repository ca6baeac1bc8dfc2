#pragma once

#include <string>
#include <vector>

namespace DatabaseLib {

// Looks at the store file as a whole, so that a store the service cannot use is named instead of
// being passed over in silence (the store's own operations only ever return their failure values).
// Opens its own read-only connection, changes nothing and takes no lock of the service; any thread.
class StoreCheck {
 public:
  // The tables the service reads or writes: Datasets, VerbsPending, VerbsProcessed, SETTINGS.
  static const std::vector<std::string>& UsedTables();

  // What is wrong with the store file at `path`, one line each naming the file; empty when sound.
  // Finds: a missing file, a folder, a file SQLite cannot open or read (for example one that is
  // not a database), and the used tables (or views) that are missing, named in one line. Names
  // match without regard to case, as in SQL. Waits up to `busyTimeoutMs` for another
  // connection's lock.
  static std::vector<std::string> Problems(const std::string& path, int busyTimeoutMs = 5000);
};

}  // namespace DatabaseLib
