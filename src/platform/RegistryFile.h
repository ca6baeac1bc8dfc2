#pragma once

#include <cstddef>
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

// The largest registry file read. The service's file holds one key of a few values; a bigger file
// is taken for a mistake (a whole exported hive, a wrong path) and counts as unusable rather than
// being read into memory at every call.
inline constexpr size_t kMaxRegistryFileSize = 4 * 1024 * 1024;

// The outcome of one lookup.
enum class RegistryLookup {
  kFound,     // *value set
  kAbsent,    // no file, no key, or no value of that name (a value written "name"=- too)
  kBadFile,   // the file exists but cannot be used at all; the problem text says why
  kBadValue,  // the file is usable, but the value's line cannot be read; the problem text says why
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

// The same lookup, telling a missing value from a file or value line that cannot be used. For
// kBadFile and kBadValue, *problem (when given) is set to a one-line description that names the
// file (for example "registry file \"/etc/x.reg\" is a folder, not a file"); otherwise it is
// cleared. Unusable files: a folder or other non-regular file, one that cannot be opened or read,
// one larger than kMaxRegistryFileSize, one holding NUL bytes (binary data, or UTF-16 text without
// its byte-order mark) and one whose first non-blank line is not a known header. An empty or blank
// file holds no values and is not a problem.
RegistryLookup LookUpRegistryValue(const std::string& filePath, const std::string& keyPath,
                                   const std::string& valueName, RegistryValue* value,
                                   std::string* problem);

// The same lookup over file content already in memory (the raw bytes of the file).
bool FindRegistryValue(const std::string& fileBytes, const std::string& keyPath,
                       const std::string& valueName, RegistryValue* value);
// As above, with the outcome; problem texts name the file as `fileName`.
RegistryLookup LookUpRegistryText(const std::string& fileBytes, const std::string& fileName,
                                  const std::string& keyPath, const std::string& valueName,
                                  RegistryValue* value, std::string* problem);

// Reads the whole file into *bytes. kFound when read; kAbsent when there is no such file; kBadFile
// (with *problem) for a file that cannot be used as such (see LookUpRegistryValue). Read as
// BoundedFile reads a file: bounded by kMaxRegistryFileSize, never blocking on a pipe.
RegistryLookup LoadRegistryFile(const std::string& filePath, std::string* bytes,
                                std::string* problem);

}  // namespace Platform
