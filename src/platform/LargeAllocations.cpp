#include "platform/LargeAllocations.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace Platform {

bool LargeAllocations::ReturnToTheSystemWhenFreed() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator replaces the C library's and keeps its own rules.
  return true;
#else
  // A fixed threshold also turns off the C library's raising of it after each large free.
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom)) == 1;
#endif
}

long long LargeAllocations::ResidentBytes() {
  long long pages = 0;
  long long resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return -1;
  const int read = std::fscanf(statm, "%lld %lld", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the last hand-back left resident, and when it ran.
std::atomic<long long> residentAfterLast{0};
std::atomic<long long> lastMs{0};

}  // namespace
#endif

void LargeAllocations::GiveBackFreeMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Handing back touches every free page of every arena, and the pages then taken again must be
  // faulted in anew: not worth it for a process that has hardly grown since the last time.
  const long long resident = ResidentBytes();
  const bool grown = resident < 0 || resident >= residentAfterLast.load() + kWorthGivingBack;
  if (!grown && NowMs() - lastMs.load() < kGivingBackInterval.count()) return;
  // Releases the free pages of every arena, not only the top of the main heap. Its result says
  // only whether anything was released.
  malloc_trim(0);
  residentAfterLast.store(ResidentBytes());
  lastMs.store(NowMs());
#endif
}

}  // namespace Platform
