/*
 * Reads one value out of a registry editor export. LoadRegistryFile reads the file within a size
 * limit. LookUpRegistryText checks the encoding and header, then scans the lines for the wanted
 * key and value name, compared ASCII-case-insensitively, with the last assignment winning. Only
 * that last match's data text is parsed into a type and bytes. LookUpRegistryValue chains the two
 * steps, while FindRegistryValue and ReadRegistryValue reduce the outcome to found or not. A
 * missing file, key or value is reported as absent; a problem text naming the file is written only
 * for unreadable files and values.
 */
#include "platform/RegistryFile.h"

#include "platform/BoundedFile.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>

namespace Platform {
namespace {

// Encodes one code point as 1 to 4 UTF-8 bytes chosen by its range; e.g. U+00E9 (below 0x800)
// becomes 0xC3 0xA9. The only caller passes at most 0x10FFFF.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16LE bytes to UTF-8; an odd last byte is dropped, unpaired surrogates become U+FFFD.
std::string Utf16LeToUtf8(const uint8_t* p, size_t size) {
  std::string out;
  size_t units = size / 2;
  for (size_t i = 0; i < units; ++i) {
    // Each unit is assembled low byte first.
    uint32_t u = p[2 * i] | (static_cast<uint32_t>(p[2 * i + 1]) << 8);
    // A high surrogate combines with the next unit only when that unit is a low surrogate; e.g.
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t lo = p[2 * i + 2] | (static_cast<uint32_t>(p[2 * i + 3]) << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // A lone high surrogate, or a low one with no high one before it, is replaced by U+FFFD.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUtf8(&out, u);
  }
  return out;
}

// Lowers only ASCII letters; other bytes, including UTF-8 sequences, stay as they are, so
// non-ASCII letters still compare case-sensitively.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(const std::string& s) {
  // Carriage returns are stripped too, because getline leaves the \r of CRLF line ends in each
  // line.
  const char* blanks = " \t\r";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// prefix must already be lower case, since only the front of s is lowered.
bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

// Reads a quoted text starting at s[*pos] == '"', undoing \" and \\ escapes; leaves *pos after the
// closing quote. nullopt when the closing quote is missing.
std::optional<std::string> ReadQuoted(const std::string& s, size_t* pos) {
  std::string out;
  // Starts one past the opening quote; a backslash followed by anything other than a quote or a
  // backslash is kept literally.
  size_t i = *pos + 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      out.push_back(s[i + 1]);
      i += 2;
    } else if (c == '"') {
      *pos = i + 1;
      return out;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One to eight hexadecimal digits.
std::optional<uint32_t> ParseHexNumber(const std::string& digits) {
  // More than eight digits could overflow 32 bits, so they are refused; "ffffffff" gives
  // 0xFFFFFFFF.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t n = 0;
  for (char c : digits) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    n = n * 16 + static_cast<uint32_t>(d);
  }
  return n;
}

// A comma-separated list of hexadecimal bytes ("0a,ff, 3"); a trailing comma is allowed.
std::optional<std::vector<uint8_t>> ParseHexList(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    item = Trim(item);
    // An empty item is accepted only at the end (blanks after the last comma, which getline reads
    // up to end of input), so "0a,,ff" is refused; an empty text yields no bytes at all.
    if (item.empty()) {
      if (in.eof()) break;  // trailing comma
      return std::nullopt;
    }
    // Each item is one byte of at most two digits, so "100" is refused.
    if (item.size() > 2) return std::nullopt;
    int value = 0;
    for (char c : item) {
      int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      value = value * 16 + d;
    }
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

bool IsTextType(uint32_t type) {
  return type == kRegString || type == kRegExpandString || type == kRegMultiString;
}

// Parses the data part of a value line ("text", dword:..., hex...:...).
std::optional<RegistryValue> ParseData(const std::string& data, bool unicodeFile) {
  RegistryValue value;
  // A quoted text becomes kRegString data: its bytes plus one terminating zero byte, with nothing
  // but blanks allowed after the closing quote.
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    auto text = ReadQuoted(data, &pos);
    if (!text || !Trim(data.substr(pos)).empty()) return std::nullopt;
    value.type = kRegString;
    value.data.assign(text->begin(), text->end());
    value.data.push_back(0);
    return value;
  }
  if (StartsWithNoCase(data, "dword:")) {
    // substr(6) skips "dword:"; the number is stored little-endian, so dword:0000012c gives the
    // bytes 2c 01 00 00.
    auto n = ParseHexNumber(Trim(data.substr(6)));
    if (!n) return std::nullopt;
    value.type = kRegDword;
    for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<uint8_t>(*n >> (8 * i)));
    return value;
  }
  if (StartsWithNoCase(data, "hex")) {
    size_t colon = data.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string kind = Lower(data.substr(0, colon));
    if (kind == "hex") {
      value.type = kRegBinary;
    } else if (kind.size() > 5 && kind.compare(0, 4, "hex(") == 0 && kind.back() == ')') {
      auto n = ParseHexNumber(kind.substr(4, kind.size() - 5));
      if (!n) return std::nullopt;
      value.type = *n;
    } else {
      return std::nullopt;
    }
    auto bytes = ParseHexList(data.substr(colon + 1));
    if (!bytes) return std::nullopt;
    if (IsTextType(value.type) && unicodeFile) {
      // Text data of a Unicode export is UTF-16LE; a narrow reader sees it as UTF-8.
      std::string text = Utf16LeToUtf8(bytes->data(), bytes->size());
      value.data.assign(text.begin(), text.end());
    } else {
      // Every other type, and text data of a REGEDIT4 file, keeps the listed bytes unchanged.
      value.data = std::move(*bytes);
    }
    return value;
  }
  return std::nullopt;
}

// The file's bytes as UTF-8 text.
std::string DecodeFile(const std::string& bytes) {
  // A UTF-16LE byte-order mark sends the rest through conversion, a UTF-8 mark is dropped, and
  // anything else is taken as UTF-8 unchanged.
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() >= 2 && p[0] == 0xFF && p[1] == 0xFE)
    return Utf16LeToUtf8(p + 2, bytes.size() - 2);
  if (bytes.size() >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return bytes.substr(3);
  return bytes;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Why bytes that are not UTF-16LE with its mark cannot be registry text, or "" when they may be:
// text of a narrow export holds no NUL byte.
std::string EncodingProblem(const std::string& bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() >= 2 && p[0] == 0xFF && p[1] == 0xFE) return "";
  if (bytes.size() >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
    return "holds big-endian UTF-16 text; only little-endian UTF-16 (as the registry editor "
           "writes it) or UTF-8 is read";
  }
  // Without the UTF-16LE mark any NUL byte rules the bytes out; the checks below only choose which
  // reason to give.
  if (bytes.find('\0') == std::string::npos) return "";
  // Mostly one zero byte in each pair of bytes: UTF-16 text of ASCII characters, without the mark.
  const size_t pairs = std::min<size_t>(bytes.size(), 512) / 2;
  size_t oddZero = 0, evenZero = 0;
  for (size_t i = 0; i < pairs; ++i) {
    const bool evenIsZero = p[2 * i] == 0, oddIsZero = p[2 * i + 1] == 0;
    if (oddIsZero && !evenIsZero) ++oddZero;
    if (evenIsZero && !oddIsZero) ++evenZero;
  }
  if (pairs > 0 && std::max(oddZero, evenZero) * 10 >= pairs * 8) {
    return "holds UTF-16 text without a byte-order mark; save it as UTF-16 with the mark (as the "
           "registry editor writes it) or as UTF-8";
  }
  return "holds binary data (NUL bytes), not registry text";
}

// At most this many characters of a value's data are quoted in a problem text.
constexpr size_t kQuotedDataLimit = 80;

}  // namespace

RegistryLookup LookUpRegistryText(const std::string& fileBytes, const std::string& fileName,
                                  const std::string& keyPath, const std::string& valueName,
                                  RegistryValue* value, std::string* problem) {
  std::string ignored;
  // A null problem pointer is pointed at a local string, so the steps below can write it without
  // checks.
  if (problem == nullptr) problem = &ignored;
  problem->clear();
  const std::string file = "registry file " + Quoted(fileName);
  // The raw bytes are judged before DecodeFile, because the byte-order mark and the NUL pattern
  // can only be seen there.
  const std::string encoding = EncodingProblem(fileBytes);
  if (!encoding.empty()) {
    *problem = file + " " + encoding;
    return RegistryLookup::kBadFile;
  }
  std::stringstream in(DecodeFile(fileBytes));
  std::string line;
  bool headerSeen = false;
  bool unicodeFile = false;
  const std::string wantedKey = Lower(Trim(keyPath));
  const std::string wantedName = Lower(valueName);
  bool inKey = false;
  std::optional<std::string> found;  // raw data text of the last matching line; "-" = deleted

  while (std::getline(in, line)) {
    std::string text = Trim(line);
    // Blank lines before the header are skipped; the first other line must be one of the two
    // headers, and only the version 5.00 header marks hex text data as UTF-16LE.
    if (!headerSeen) {
      if (text.empty()) continue;
      if (text == "Windows Registry Editor Version 5.00") {
        unicodeFile = true;
      } else if (text != "REGEDIT4") {
        *problem = file +
                   " does not begin with the header \"Windows Registry Editor Version 5.00\" or "
                   "\"REGEDIT4\"";
        return RegistryLookup::kBadFile;
      }
      headerSeen = true;
      continue;
    }
    // Lines starting with ';' are comments.
    if (text.empty() || text[0] == ';') continue;
    if (text[0] == '[') {
      // rfind takes the last ']', so a key name that contains ']' is kept whole; a line without
      // one leaves any key, so the values that follow are skipped.
      size_t close = text.rfind(']');
      if (close == std::string::npos) {
        inKey = false;
        continue;
      }
      std::string key = text.substr(1, close - 1);
      // "[-Key]" deletes the key: a deletion of the wanted key drops any value found so far, and
      // the values after it in that section are ignored.
      bool deleted = !key.empty() && key[0] == '-';
      if (deleted) key = key.substr(1);
      bool match = Lower(Trim(key)) == wantedKey;
      if (match && deleted) found.reset();
      inKey = match && !deleted;
      continue;
    }
    // A value line; hex lists may continue over several lines ending in '\'.
    while (text.size() >= 1 && text.back() == '\\' && (text[0] == '"' || text[0] == '@')) {
      size_t eq = text.find("=hex");
      if (eq == std::string::npos) eq = text.find("=HEX");
      if (eq == std::string::npos) break;
      std::string next;
      if (!std::getline(in, next)) break;
      text.pop_back();
      text += Trim(next);
    }
    // Only lines inside the wanted key reach the name matching.
    if (!inKey) continue;
    std::string name;
    size_t pos = 0;
    // "@" is the key's default value, which an empty valueName matches.
    if (text[0] == '@') {
      pos = 1;
    } else if (text[0] == '"') {
      auto quoted = ReadQuoted(text, &pos);
      if (!quoted) continue;
      name = *quoted;
    } else {
      continue;
    }
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos >= text.size() || text[pos] != '=') continue;
    if (Lower(name) != wantedName) continue;
    // A later line for the same name replaces an earlier one, so the last assignment in the file
    // wins; "-" records a deletion.
    found = Trim(text.substr(pos + 1));
  }
  // A file with nothing but blank lines, a value never assigned, or one deleted last is absent,
  // not a problem.
  if (!headerSeen || !found || *found == "-") return RegistryLookup::kAbsent;
  auto parsed = ParseData(*found, unicodeFile);
  // Only the winning line's data is parsed, so a malformed assignment that is later replaced
  // causes no error; the quoted data is cut to 80 characters and marked with "...".
  if (!parsed) {
    std::string data =
        found->size() > kQuotedDataLimit ? found->substr(0, kQuotedDataLimit) + "..." : *found;
    *problem = file + ": the value " + Quoted(valueName) + " under [" + keyPath +
               "] cannot be read: " + data;
    return RegistryLookup::kBadValue;
  }
  *value = std::move(*parsed);
  return RegistryLookup::kFound;
}

bool FindRegistryValue(const std::string& fileBytes, const std::string& keyPath,
                       const std::string& valueName, RegistryValue* value) {
  // An empty file name is enough because the problem text is discarded; any outcome but kFound, a
  // bad file included, reads as false.
  return LookUpRegistryText(fileBytes, "", keyPath, valueName, value, nullptr) ==
         RegistryLookup::kFound;
}

RegistryLookup LoadRegistryFile(const std::string& filePath, std::string* bytes,
                                std::string* problem) {
  std::string ignored;
  if (problem == nullptr) problem = &ignored;
  problem->clear();
  bytes->clear();
  try {
    *bytes = BoundedFile::Read(filePath, kMaxRegistryFileSize).text;
    return RegistryLookup::kFound;
  } catch (const BoundedFileError& e) {
    using Fault = BoundedFileError::Fault;
    // A file that does not exist counts as absent, like a missing value; every other failure is a
    // bad file.
    if (e.Cause() == Fault::kOpen && e.Error() == ENOENT) return RegistryLookup::kAbsent;
    *problem = "registry file " + Quoted(filePath);
    if (e.Cause() == Fault::kOpen) *problem += std::string(" cannot be opened: ") + e.what();
    if (e.Cause() == Fault::kRead) *problem += std::string(" cannot be read: ") + e.what();
    if (e.Cause() == Fault::kFolder) *problem += " is a folder, not a file";
    if (e.Cause() == Fault::kNotRegular) *problem += " is not a regular file";
    if (e.Cause() == Fault::kTooLarge) {
      *problem +=
          " is larger than " + std::to_string(kMaxRegistryFileSize) + " bytes and is not read";
      // The actual size is added only when it is known (non-negative).
      if (e.Size() >= 0) *problem += " (" + std::to_string(e.Size()) + " bytes)";
    }
    return RegistryLookup::kBadFile;
  }
}

RegistryLookup LookUpRegistryValue(const std::string& filePath, const std::string& keyPath,
                                   const std::string& valueName, RegistryValue* value,
                                   std::string* problem) {
  std::string bytes;
  const RegistryLookup loaded = LoadRegistryFile(filePath, &bytes, problem);
  // Absent and bad-file outcomes from loading pass straight through; only bytes that were read get
  // searched.
  if (loaded != RegistryLookup::kFound) return loaded;
  return LookUpRegistryText(bytes, filePath, keyPath, valueName, value, problem);
}

bool ReadRegistryValue(const std::string& filePath, const std::string& keyPath,
                       const std::string& valueName, RegistryValue* value) {
  // A missing file and an unreadable one both give false here, and the problem text is discarded.
  return LookUpRegistryValue(filePath, keyPath, valueName, value, nullptr) ==
         RegistryLookup::kFound;
}

}  // namespace Platform
