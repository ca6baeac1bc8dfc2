/*
 * Tests looking up one named value under one key in registry export text. The text is either given
 * as a string (FindRegistryValue, LookUpRegistryText) or read from a path (ReadRegistryValue,
 * LookUpRegistryValue). Text may be narrow or UTF-16LE with a byte-order mark, and must begin with
 * a version header. Key and value names match regardless of case, a later line for the same key
 * and name wins, and removal lines or a removed key make a value absent. The LookUp functions tell
 * found, absent, bad file and bad value apart and give a problem text naming the file;
 * FindRegistryValue only answers found or not.
 */
#include "platform/RegistryFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "support/TempDir.h"

namespace {

using Platform::FindRegistryValue;
using Platform::RegistryValue;
using Bytes = std::vector<uint8_t>;

// Sections of kAsciiFile spell this key in other letter cases, so every lookup here also checks
// that key matching ignores case.
const char* const kKey = "HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70";

// A UTF-16LE file with a byte-order mark, as the registry editor writes it.
std::string Utf16File(const std::u16string& text) {
  // The mark FF FE tells a reader the text is UTF-16 little-endian.
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    // Each code unit goes low byte first, so u'A' (0x0041) becomes 0x41 then 0x00.
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Expected string data is the bytes of s plus a NUL unless terminator is false, so Str("ab") is
// {0x61, 0x62, 0} and Str("") is {0}.
Bytes Str(const std::string& s, bool terminator = true) {
  Bytes b(s.begin(), s.end());
  if (terminator) b.push_back(0);
  return b;
}

// One export covering every data kind. It has continuation lines ending in a backslash, escaped
// quotes and backslashes, a subkey whose values must not leak into its parent, and a second
// section for the same key that deletes Removed and overrides Twice. It also holds a dword with
// non-hex digits.
const char* const kAsciiFile =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; exported settings\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\oxlo\\TIER 70]\r\n"
    "\"ox70svc_verb_interval\"=dword:0000ea60\r\n"
    "\"ox70svc_oidscope\"=\"api://ledger\"\r\n"
    "\"Quoted\"=\"say \\\"hi\\\" to C:\\\\data\\\\\"\r\n"
    "\"Empty\"=\"\"\r\n"
    "\"Big\"=hex(b):00,00,00,00,01,00,00,00\r\n"
    "\"Expand\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,\\\r\n"
    "  5c,00,78,00,00,00\r\n"
    "\"Blob\"=hex:de,ad,\\\r\n"
    "  be,ef\r\n"
    "\"with \\\"quote\\\" name\"=dword:00000001\r\n"
    "\"Removed\"=dword:00000005\r\n"
    "\"Twice\"=dword:00000001\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70\\Sub]\r\n"
    "\"SubOnly\"=dword:00000002\r\n"
    "\"Removed\"=dword:00000006\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70]\r\n"
    "\"Removed\"=-\r\n"
    "\"Twice\"=dword:00000002\r\n"
    "\"Broken\"=dword:xyz\r\n";

// Data comes back as the stored bytes, little-endian for numbers: dword:0000ea60 gives 60 EA 00
// 00. Strings keep their terminating NUL.
TEST(RegistryFileTest, ReadsEveryValueKind) {
  struct Case {
    const char* name;
    uint32_t type;
    Bytes data;
  } cases[] = {
      {"ox70svc_verb_interval", Platform::kRegDword, {0x60, 0xEA, 0, 0}},
      {"OX70SVC_VERB_INTERVAL", Platform::kRegDword, {0x60, 0xEA, 0, 0}},  // any case
      {"ox70svc_oidscope", Platform::kRegString, Str("api://ledger")},
      {"Quoted", Platform::kRegString, Str("say \"hi\" to C:\\data\\")},
      {"Empty", Platform::kRegString, Str("")},
      {"Big", Platform::kRegQword, {0, 0, 0, 0, 1, 0, 0, 0}},
      {"Expand", Platform::kRegExpandString, Str("%TEMP%\\x")},  // UTF-16 data, read as UTF-8
      {"Blob", Platform::kRegBinary, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"with \"quote\" name", Platform::kRegDword, {1, 0, 0, 0}},
      {"Twice", Platform::kRegDword, {2, 0, 0, 0}},  // the later line wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryValue v;
    ASSERT_TRUE(FindRegistryValue(kAsciiFile, kKey, c.name, &v));
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.data, c.data);
  }
}

// Every case must fail the same way: FindRegistryValue returns false and leaves the output
// unwritten. The last two cases are text without the version header and a key deleted by a later
// [-key] section.
TEST(RegistryFileTest, MissingOrUnusableValuesAreNotFound) {
  struct Case {
    std::string file, key, name;
  } cases[] = {
      {kAsciiFile, kKey, "NoSuchValue"},
      {kAsciiFile, kKey, "SubOnly"},                         // lives in a subkey
      {kAsciiFile, kKey, "Removed"},                         // "name"=-
      {kAsciiFile, kKey, "Broken"},                          // malformed data
      {kAsciiFile, std::string(kKey) + "\\Other", "Twice"},  // key missing
      {"", kKey, "Twice"},                                   // empty file
      {"[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70]\n\"A\"=dword:1\n", kKey, "A"},  // no header
      {std::string("REGEDIT4\n[") + kKey + "]\n\"A\"=dword:1\n[-" + kKey + "]\n", kKey, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.name);
    RegistryValue v;
    // A marker value that must survive every failed lookup, proving the output was not written.
    v.type = 99;
    EXPECT_FALSE(FindRegistryValue(c.file, c.key, c.name, &v));
    EXPECT_EQ(v.type, 99u);  // untouched
  }
}

// UTF-16LE text is decoded before matching, so names still match case-insensitively and the two
// non-ASCII characters of the string come back in their UTF-8 form.
TEST(RegistryFileTest, ReadsUtf16FilesAsTheEditorWritesThem) {
  std::string file = Utf16File(
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70]\r\n"
      u"\"LockGracePeriod\"=dword:0000012c\r\n"
      u"\"Name\"=\"Caf\u00e9 \u20ac\"\r\n");
  RegistryValue v;
  ASSERT_TRUE(FindRegistryValue(file, kKey, "lockgraceperiod", &v));
  EXPECT_EQ(v.data, (Bytes{0x2C, 0x01, 0, 0}));
  ASSERT_TRUE(FindRegistryValue(file, kKey, "Name", &v));
  EXPECT_EQ(v.data, Str("Caf\xC3\xA9 \xE2\x82\xAC"));
}

// In a REGEDIT4 file, hex(2) data is narrow text ending in one NUL and is taken as is, while the
// version 5.00 Expand value above is UTF-16 and gets converted. The leading UTF-8 mark must not
// spoil the header match, and the @ default-value line must not disturb a lookup by name.
TEST(RegistryFileTest, Regedit4FilesKeepNarrowHexText) {
  std::string file = std::string("\xEF\xBB\xBF") + "REGEDIT4\n\n[" + kKey +
                     "]\n\"Path\"=hex(2):25,48,4f,4d,45,25,00\n@=\"default\"\n";
  RegistryValue v;
  ASSERT_TRUE(FindRegistryValue(file, kKey, "Path", &v));
  EXPECT_EQ(v.type, Platform::kRegExpandString);
  EXPECT_EQ(v.data, Str("%HOME%"));
}

// Nothing is kept between calls for a path: rewriting the file changes the next answer, and a
// missing file is simply not found.
TEST(RegistryFileTest, ReadsTheFileAfreshOnEveryCall) {
  TestSupport::TempDir dir;
  std::string path =
      dir.Write("registry.reg", std::string("REGEDIT4\n[") + kKey + "]\n\"A\"=dword:1\n");
  RegistryValue v;
  ASSERT_TRUE(Platform::ReadRegistryValue(path, kKey, "A", &v));
  EXPECT_EQ(v.data, (Bytes{1, 0, 0, 0}));
  dir.Write("registry.reg", std::string("REGEDIT4\n[") + kKey + "]\n\"A\"=dword:2\n");
  ASSERT_TRUE(Platform::ReadRegistryValue(path, kKey, "A", &v));
  EXPECT_EQ(v.data, (Bytes{2, 0, 0, 0}));
  EXPECT_FALSE(Platform::ReadRegistryValue(dir.File("missing.reg"), kKey, "A", &v));
}

// A file the service cannot use must be told apart from a missing value, with a text that names
// the file and the fault; a file merely missing its value stays a plain absence.
TEST(RegistryFileTest, UnusableFilesAndValueLinesAreReportedWithTheirCause) {
  // The same UTF-16LE text with its two mark bytes cut off; it must be refused as a bad file, not
  // misread as narrow text.
  std::string utf16NoMark = Utf16File(
                                u"Windows Registry Editor Version "
                                u"5.00\r\n[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70]\r\n"
                                u"\"A\"=dword:00000001\r\n")
                                .substr(2);
  // Big-endian UTF-16: the mark FE FF, then each character high byte first, here a zero byte
  // before each ASCII byte.
  std::string utf16BigEndian = "\xFE\xFF";
  for (char c : std::string("REGEDIT4\r\n")) {
    utf16BigEndian.push_back('\0');
    utf16BigEndian.push_back(c);
  }
  // The explicit length keeps the embedded NUL bytes, which would otherwise end the string at the
  // first one.
  std::string binary(
      "\x7f"
      "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0\x3e\0",
      20);
  // Empty text, text with only blank lines, and a key without the value are absences, not bad
  // files, so they report no problem.
  struct Case {
    std::string label, file;
    Platform::RegistryLookup outcome;
    std::string cause;  // expected in the problem text; "" for none
  } cases[] = {
      {"utf-16 without mark", utf16NoMark, Platform::RegistryLookup::kBadFile,
       "UTF-16 text without a byte-order mark"},
      {"utf-16 big-endian", utf16BigEndian, Platform::RegistryLookup::kBadFile, "big-endian"},
      {"binary", binary, Platform::RegistryLookup::kBadFile, "binary data"},
      {"no header", std::string("[") + kKey + "]\n\"A\"=dword:1\n",
       Platform::RegistryLookup::kBadFile, "does not begin with the header"},
      {"malformed value", std::string("REGEDIT4\n[") + kKey + "]\n\"A\"=dword:xyz\n",
       Platform::RegistryLookup::kBadValue,
       "the value \"A\" under [HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70] cannot be read: "
       "dword:xyz"},
      {"empty", "", Platform::RegistryLookup::kAbsent, ""},
      {"blank", "\r\n  \r\n", Platform::RegistryLookup::kAbsent, ""},
      {"missing value", std::string("REGEDIT4\n[") + kKey + "]\n",
       Platform::RegistryLookup::kAbsent, ""},
      {"with mark",
       Utf16File(u"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Oxlo\\Tier 70]\r\n"
                 u"\"A\"=dword:00000001\r\n"),
       Platform::RegistryLookup::kFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string& file = c.file;
    RegistryValue v;
    v.type = 99;
    // Starting from "stale" checks that the problem text is always overwritten, and cleared when
    // there is no cause.
    std::string problem = "stale";
    EXPECT_EQ(Platform::LookUpRegistryText(file, "/etc/ox/registry.reg", kKey, "A", &v, &problem),
              c.outcome);
    if (c.cause.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find("registry file \"/etc/ox/registry.reg\""), std::string::npos)
          << problem;
      EXPECT_NE(problem.find(c.cause), std::string::npos) << problem;
    }
    if (c.outcome != Platform::RegistryLookup::kFound) {
      EXPECT_EQ(v.type, 99u);
    }
    EXPECT_EQ(FindRegistryValue(file, kKey, "A", &v),
              c.outcome == Platform::RegistryLookup::kFound);
  }
}

// The size limit is inclusive: a file of exactly kMaxRegistryFileSize bytes is read whole, and one
// byte more is refused. Folders and FIFOs are refused by their kind, while a missing path is a
// plain absence.
TEST(RegistryFileTest, FoldersPipesAndOversizedFilesAreUnusable) {
  TestSupport::TempDir dir;
  // A file just within the limit is read whole, its value at the very end.
  std::string padded = std::string("REGEDIT4\n[") + kKey + "]\n";
  // 12 is the length of the closing "\n\"A\"=dword:7". The ';' padding makes the total exactly the
  // limit, with the value in the last bytes.
  padded += std::string(Platform::kMaxRegistryFileSize - padded.size() - 12, ';');
  padded += "\n\"A\"=dword:7";
  ASSERT_EQ(padded.size(), Platform::kMaxRegistryFileSize);
  const std::string atLimit = dir.Write("limit.reg", padded);
  // One newline past the limit.
  const std::string overLimit = dir.Write("big.reg", padded + "\n");
  ASSERT_EQ(mkdir(dir.File("folder.reg").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.File("pipe.reg").c_str(), 0644), 0);

  struct Case {
    std::string path;
    Platform::RegistryLookup outcome;
    std::string cause;
  } cases[] = {
      {atLimit, Platform::RegistryLookup::kFound, ""},
      {overLimit, Platform::RegistryLookup::kBadFile,
       "is larger than " + std::to_string(Platform::kMaxRegistryFileSize) + " bytes"},
      {dir.File("folder.reg"), Platform::RegistryLookup::kBadFile, "is a folder, not a file"},
      {dir.File("pipe.reg"), Platform::RegistryLookup::kBadFile, "is not a regular file"},
      {dir.File("missing.reg"), Platform::RegistryLookup::kAbsent, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RegistryValue v;
    std::string problem;
    EXPECT_EQ(Platform::LookUpRegistryValue(c.path, kKey, "A", &v, &problem), c.outcome);
    if (c.cause.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find("registry file \"" + c.path + "\" " + c.cause), std::string::npos)
          << problem;
    }
  }
  RegistryValue v;
  // A null problem pointer is accepted, and the value at the very end of a file at the limit is
  // still found.
  ASSERT_EQ(Platform::LookUpRegistryValue(atLimit, kKey, "A", &v, nullptr),
            Platform::RegistryLookup::kFound);
  EXPECT_EQ(v.data, (Bytes{7, 0, 0, 0}));
}

}  // namespace
