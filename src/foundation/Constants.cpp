#include "foundation/Constants.h"

#include <map>
#include <memory>
#include <mutex>

namespace UtilsLib {

CriticalSection& TokenFetchLock(const std::string& tokenFolder) {
  // Deliberately never destroyed: threads may still sign in while the process exits. One entry per
  // dataset ever signed in, so the map stays small.
  static std::mutex* const guard = new std::mutex;
  static auto* const locks = new std::map<std::string, std::unique_ptr<CriticalSection>>;
  std::lock_guard<std::mutex> hold(*guard);
  std::unique_ptr<CriticalSection>& lock = (*locks)[tokenFolder];
  if (!lock) lock = std::make_unique<CriticalSection>();
  return *lock;
}

std::string AnsiToWide(const std::string& text) {
  // Narrow text is UTF-8 here and so is the HTTP library's string type: the conversion keeps the
  // text, cut at its first NUL, with malformed UTF-8 replaced by U+FFFD as a decoder would.
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n && p[i] != 0) {
    unsigned char c = p[i];
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(text, i, len);
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

}  // namespace UtilsLib
