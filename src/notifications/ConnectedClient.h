#pragma once

#include <memory>

#include "notifications/DesktopConnection.h"

namespace ServerLib {

// The record of one connected desktop client, as the connection manager refers to it.
struct ConnectedClient {
  std::shared_ptr<DesktopConnection> connection;
};

}  // namespace ServerLib
