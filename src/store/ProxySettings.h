#pragma once

#include <cstddef>

namespace DatabaseLib {

// The machine's proxy choice from the SETTINGS table (ServerDatabase::GetProxySettings). A plain
// record of fixed size: each text field holds at most kTextCapacity - 1 bytes, always followed by
// zero bytes to its end. `password` holds the decrypted proxy password: never log or show it.
struct ProxySettings {
  static constexpr size_t kTextCapacity = 255;

  bool useProxy;                 // UseProxy is a non-zero number
  char address[kTextCapacity];   // ProxyAddress
  bool hasCredentials;           // ProxyUser is not empty
  char domain[kTextCapacity];    // ProxyDomain
  char user[kTextCapacity];      // ProxyUser
  char password[kTextCapacity];  // ProxyPassword, decrypted ("" when it cannot be decrypted)
};

}  // namespace DatabaseLib
