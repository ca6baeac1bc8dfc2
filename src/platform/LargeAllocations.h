#pragma once

#include <chrono>
#include <cstddef>

namespace Platform {

// How the process's allocator treats large blocks (a page of verbs, a large verb's bytes and its
// texts) and the free memory it keeps. By default the C library keeps a freed block of up to
// 32 MiB in the arena of the thread that made it and serves later blocks of that size from there,
// so every thread that once held a large verb keeps that memory for good; the process then grows
// by a verb's size per thread.
class LargeAllocations {
 public:
  // Blocks from this size up are mapped on their own and handed back to the system when freed.
  static constexpr size_t kOwnMappingFrom = 256 * 1024;

  // Applies kOwnMappingFrom to the whole process. Call once at start, before threads are made.
  // Returns false when the C library refused the setting (the process runs on with its defaults).
  static bool ReturnToTheSystemWhenFreed();

  // Hands back to the system the free memory that the allocator keeps, in every thread's arena.
  // The values of a large answer (millions of small blocks, made on the HTTP library's threads)
  // stay with those threads' arenas once freed, resident, and each page may be read by another
  // thread: call this once such memory has been let go (after a page of verbs). Does nothing
  // when the process has grown by less than kWorthGivingBack since the last hand-back and that
  // was under kGivingBackInterval ago. Takes a few milliseconds at most; any thread may call it.
  // Never fails.
  static void GiveBackFreeMemory();
  static constexpr long long kWorthGivingBack = 8LL << 20;
  static constexpr std::chrono::milliseconds kGivingBackInterval{1000};

  // Resident memory of this process in bytes, or -1 when it cannot be read.
  static long long ResidentBytes();
};

}  // namespace Platform
