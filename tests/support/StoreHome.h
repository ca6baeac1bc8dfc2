#pragma once

#include <string>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace TestSupport {

// A temporary program folder for the service's store: points $OX70SVC_HOME at a fresh folder and,
// unless asked not to, creates "Ox70Svc.sqlite3" there with the store's four tables
// (CreateStoreSchema). Restores the environment on destruction. Not thread-safe (environment).
class StoreHome {
 public:
  explicit StoreHome(bool createTables = true);

  const std::string& Folder() const { return dir_.path(); }
  const std::string& DatabasePath() const { return databasePath_; }
  // Folder() + "/" + name.
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  TempDir dir_;
  ScopedEnv home_;
  std::string databasePath_;
};

}  // namespace TestSupport
