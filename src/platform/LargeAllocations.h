#pragma once

#include <cstddef>

namespace Platform {

// How the process's allocator treats large blocks (a page of verbs, a large verb's bytes and its
// texts). By default the C library keeps a freed block of up to 32 MiB in the arena of the thread
// that made it and serves later blocks of that size from there, so every thread that once held a
// large verb keeps that memory for good; the process then grows by a verb's size per thread.
class LargeAllocations {
 public:
  // Blocks from this size up are mapped on their own and handed back to the system when freed.
  static constexpr size_t kOwnMappingFrom = 256 * 1024;

  // Applies kOwnMappingFrom to the whole process. Call once at start, before threads are made.
  // Returns false when the C library refused the setting (the process runs on with its defaults).
  static bool ReturnToTheSystemWhenFreed();
};

}  // namespace Platform
