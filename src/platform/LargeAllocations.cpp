#include "platform/LargeAllocations.h"

#include <malloc.h>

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

void LargeAllocations::GiveBackFreeMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Releases the free pages of every arena, not only the top of the main heap. Its result says
  // only whether anything was released.
  malloc_trim(0);
#endif
}

}  // namespace Platform
