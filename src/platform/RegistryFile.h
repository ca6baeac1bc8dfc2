#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// Value types as the registry numbers them.
enum RegistryValueType : uint32_t {
  kRegNone = 0,
  kRegString = 1,        // "text" or hex(1):
  kRegExpandString = 2,  // hex(2):
  kRegBinary = 3,        // hex:
  kRegDword = 4,         // dword:
  kRegMultiString = 7,   // hex(7):
  kRegQword = 11,        // hex(b):
};

// One value as a narrow-API reader sees it: string types hold UTF-8 text with its terminating NUL
// (as the file stores it), dword 4 little-endian bytes, every other type its bytes as listed.
struct RegistryValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

// Reads a registry export file (the registry editor's text format: UTF-16LE with a byte-order mark
// or ASCII/UTF-8; "Windows Registry Editor Version 5.00" or "REGEDIT4" header) and looks up one
// value. `keyPath` is the full key as written between the brackets (for example
// "HKEY_LOCAL_MACHINE\Software\Oxlo\Tier 70"); key and value names match without regard to ASCII
// case. When a key or value appears more than once the last one wins; a value written as
// "name"=- and a key written as [-key] count as absent.
// Returns false, leaving *value untouched, when the file cannot be read or has no known header,
// the key or the value is missing, or the value's line is malformed. The file is read afresh on
// every call; nothing is cached. Thread-safe.
bool ReadRegistryValue(const std::string& filePath, const std::string& keyPath,
                       const std::string& valueName, RegistryValue* value);

// The same lookup over file content already in memory (the raw bytes of the file).
bool FindRegistryValue(const std::string& fileBytes, const std::string& keyPath,
                       const std::string& valueName, RegistryValue* value);

}  // namespace Platform
