#pragma once

#include <string>

namespace Platform {

// The host name up to its first '.', upper-cased (ASCII) and cut to 15 characters; "" when the
// host name cannot be read. Thread-safe.
std::string ComputerName();

// The same rule applied to a given host name (exposed for tests).
std::string ComputerNameFromHostName(const std::string& hostName);

}  // namespace Platform
