#pragma once

// Peak resident memory of the test process, for tests that bound what one operation costs.
// Header-only. Figures under a sanitizer say nothing about the program: check kSanitized first.

#include <cstdio>
#include <string>

namespace TestSupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A figure of /proc/self/status given in kB ("VmHWM", "VmRSS"), in bytes; -1 when unread.
inline long long StatusFigure(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  const std::string format = std::string(field) + ": %lld kB";
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, format.c_str(), &kib) == 1) break;
  }
  std::fclose(status);
  return kib < 0 ? -1 : kib * 1024;
}

// The peak resident memory of this process since the last ResetPeakResident, in bytes; -1 when
// /proc/self/status cannot be read.
inline long long PeakResident() { return StatusFigure("VmHWM"); }

// The resident memory of this process now, in bytes; -1 when /proc/self/status cannot be read.
inline long long Resident() { return StatusFigure("VmRSS"); }

// Sets the peak resident memory back to the current one; false when the kernel does not allow it.
inline bool ResetPeakResident() {
  std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr) return false;
  const bool written = std::fputs("5", refs) >= 0;
  return std::fclose(refs) == 0 && written;
}

}  // namespace TestSupport
