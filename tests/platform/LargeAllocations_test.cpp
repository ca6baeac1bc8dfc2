#include "platform/LargeAllocations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace Platform {
namespace {

// A 24 MiB buffer (a large verb) is held twice, filled each time. By default the first free teaches
// the allocator to keep blocks of that size, so the second one stays resident after it is freed;
// with the setting, both go back to the system.
TEST(LargeAllocationsTest, AFreedLargeBlockLeavesNoResidentMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator has rules of its own";
#endif
  ASSERT_TRUE(LargeAllocations::ReturnToTheSystemWhenFreed());
  constexpr size_t kBlock = 24u * 1024u * 1024u;
  const long long before = LargeAllocations::ResidentBytes();
  ASSERT_GT(before, 0);
  for (int round = 0; round < 2; ++round) {
    char* volatile block = new char[kBlock];
    std::memset(block, 'v', kBlock);
    delete[] block;
  }
  EXPECT_LT(LargeAllocations::ResidentBytes() - before, static_cast<long long>(kBlock / 4));
}

// Many small blocks (the values of a large answer) made and freed on a thread of their own stay
// resident in that thread's arena, whatever the large-block setting; giving the free memory back
// returns them to the system.
TEST(LargeAllocationsTest, FreedSmallBlocksOfAnotherThreadAreGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator has rules of its own";
#endif
  ASSERT_TRUE(LargeAllocations::ReturnToTheSystemWhenFreed());
  constexpr size_t kBlocks = 1000000;
  constexpr size_t kBlock = 64;  // 64 MB in all
  const long long before = LargeAllocations::ResidentBytes();
  ASSERT_GT(before, 0);
  // All but the last are freed: a block still held at the top of the arena keeps it from
  // shrinking on its own, as the longer-lived blocks of a real thread do.
  char* last = nullptr;
  std::thread([&] {
    std::vector<char*> blocks(kBlocks);
    for (char*& block : blocks) {
      block = new char[kBlock];
      std::memset(block, 'v', kBlock);
    }
    for (size_t i = 0; i + 1 < kBlocks; ++i) delete[] blocks[i];
    last = blocks.back();
  }).join();
  const long long kept = LargeAllocations::ResidentBytes() - before;
  LargeAllocations::GiveBackFreeMemory();
  const long long after = LargeAllocations::ResidentBytes() - before;
  delete[] last;
  EXPECT_GT(kept, 32LL << 20) << "the arena gave its memory back on its own: nothing to show";
  EXPECT_LT(after, 8LL << 20) << "kept " << (after >> 20) << " MiB of " << (kept >> 20);
}

// Freed small blocks of a thread of their own, `bytes` in all; the last one stays held (see above)
// and is returned.
char* FreedOnAThread(size_t bytes) {
  constexpr size_t kBlock = 64;
  char* last = nullptr;
  std::thread([&] {
    std::vector<char*> blocks(bytes / kBlock);
    for (char*& block : blocks) {
      block = new char[kBlock];
      std::memset(block, 'v', kBlock);
    }
    for (size_t i = 0; i + 1 < blocks.size(); ++i) delete[] blocks[i];
    last = blocks.back();
  }).join();
  return last;
}

// Handing back costs every free page of every arena, and each page taken again is faulted in anew:
// right after a hand-back, a process grown by less than kWorthGivingBack keeps its free memory.
TEST(LargeAllocationsTest, LittleGrowthSoonAfterAHandBackIsKept) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator has rules of its own";
#endif
  ASSERT_TRUE(LargeAllocations::ReturnToTheSystemWhenFreed());
  char* large = FreedOnAThread(2 * LargeAllocations::kWorthGivingBack);
  LargeAllocations::GiveBackFreeMemory();  // grown enough: handed back
  const long long before = LargeAllocations::ResidentBytes();
  char* small = FreedOnAThread(LargeAllocations::kWorthGivingBack / 4);
  const long long kept = LargeAllocations::ResidentBytes() - before;
  LargeAllocations::GiveBackFreeMemory();
  const long long after = LargeAllocations::ResidentBytes() - before;
  delete[] small;
  delete[] large;
  ASSERT_GT(kept, LargeAllocations::kWorthGivingBack / 8) << "nothing kept to show";
  EXPECT_GT(after, kept / 2) << "handed back " << ((kept - after) >> 10) << " KiB";
}

}  // namespace
}  // namespace Platform
