/*
 * Gives each test a fresh store folder; dir_ is declared first, so its path exists before the
 * other members use it.
 */
#include "support/StoreHome.h"

#include "support/StoreSchema.h"

namespace TestSupport {

StoreHome::StoreHome(bool createTables)
    : home_("OX70SVC_HOME", dir_.path()), databasePath_(dir_.File("Ox70Svc.sqlite3")) {
  if (createTables) CreateStoreSchema(databasePath_);
}

}  // namespace TestSupport
