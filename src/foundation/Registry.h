#pragma once

#include <cstdint>
#include <string>

// Readers of the service's machine-wide settings, the values under the key
// "HKEY_LOCAL_MACHINE\Software\Oxlo\Tier 70" of the registry file (Platform::RegistryFilePath()).
// The file is read afresh on every call, so a changed value is seen by the next read. Value names
// match without regard to case. Both readers may run on any thread.
//
// A registry file that cannot be used (a folder, unreadable, too large, binary or UTF-16 without
// its byte-order mark, no header) or a value line that cannot be read counts as a missing value,
// and is named through UtilsLib::ProblemReport (standard error and the log): once, and again only
// after a read has found the file (or that value) sound in between.
namespace UtilsLib {

// The key whose values these readers return.
inline constexpr const char* kServiceRegistryKey = "HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70";

// Reads a value whose data is at most 4 bytes (any type), little-endian, zero-extended. Returns
// true and sets *value when read; returns false and leaves *value untouched when the file, key or
// value is missing or the data is longer than 4 bytes (a QWORD, for example).
bool ReadRegistryDword(const std::string& valueName, uint32_t* value);

// Reads a value's data as text up to its first NUL (data without a NUL is taken whole; the type is
// not examined and expandable strings are not expanded). Returns true and replaces *value when
// read; false and *value untouched otherwise. An empty string value reads as "" with true.
bool ReadRegistryString(std::string* value, const std::string& valueName);

}  // namespace UtilsLib
