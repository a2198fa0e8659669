// The guest heap, its overflow area, the contiguous arena and guest thread stacks.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "guest/guest_memory.h"
#include "kernel/memory/heap.h"
#include "../layout_fixture.h"

namespace {

bool all_zero(uint32_t va, uint32_t size) {
  for (uint32_t i = 0; i < size; i++)
    if (guest_read8(va + i)) return false;
  return true;
}

void fill(uint32_t va, uint32_t size, uint8_t v) { memset(guest_host_ptr(va), v, size); }

class GuestHeap : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    image = build_xbe(small_xbe());
    space = std::make_unique<LaidOut>(image);
    ASSERT_TRUE(space->ok());
    xbox_HeapSetup(0xF80000, 0x4000000, reclaim());
  }
  bool reclaim() const { return GetParam(); }
  std::vector<uint8_t> image;
  std::unique_ptr<LaidOut> space;
};

INSTANTIATE_TEST_SUITE_P(Reclaim, GuestHeap, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "on" : "off"; });

TEST_P(GuestHeap, SmallRequestsGetSixteenZeroedAlignedBytes) {
  uint32_t a = xbox_GuestAlloc(1, 1);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a % 4, 0u);
  EXPECT_EQ(xbox_GuestBlockSize(a), 16u);
  EXPECT_EQ(xbox_GuestBlockSize(a + 10), 6u);
  EXPECT_TRUE(all_zero(a, 16));
  uint32_t b = xbox_GuestAlloc(100, 4096);
  EXPECT_EQ(b % 4096, 0u);
  uint32_t odd = xbox_GuestAlloc(10, 24);  // alignments need not be powers of two
  EXPECT_EQ(odd % 24, 0u);
  EXPECT_EQ(xbox_GuestBlockSize(0x100), 0u);
  xbox_GuestFree(0);
  xbox_GuestFree(0x12345678);  // unknown: ignored
}

TEST_P(GuestHeap, FreedMemoryIsReusedAsTheModeSays) {
  if (reclaim()) {
    uint32_t a = xbox_GuestAlloc(64, 16), b = xbox_GuestAlloc(64, 16);
    ASSERT_EQ(b, a + 64);
    fill(a, 128, 0xEE);
    xbox_GuestFree(a);
    xbox_GuestFree(b);
    EXPECT_EQ(xbox_GuestAlloc(128, 16), a);  // the two neighbours merged
    EXPECT_TRUE(all_zero(a, 128));
  } else {
    // A 64-byte block at a multiple of 16 that is not a multiple of 32.
    uint32_t pad = xbox_GuestAlloc(16, 32);
    uint32_t a = xbox_GuestAlloc(64, 16);
    ASSERT_EQ(a % 32, 16u) << std::hex << pad;
    xbox_GuestAlloc(16, 16);  // keeps the block from merging into the free space above
    xbox_GuestFree(a);
    EXPECT_NE(xbox_GuestAlloc(32, 32), a);
    EXPECT_EQ(xbox_GuestAlloc(16, 16), a);
    EXPECT_EQ(xbox_GuestBlockSize(a), 64u);  // it keeps its full size
  }
}

TEST_P(GuestHeap, AFullHeapSpillsIntoTheOverflowArea) {
  uint32_t big = xbox_GuestAlloc(0x4000000 - 0xF80000 - 0x1000, 16);
  ASSERT_NE(big, 0u);
  uint32_t spill = xbox_GuestAlloc(0x10000, 16);
  EXPECT_GE(spill, GUEST_OVERFLOW_BASE);
  EXPECT_EQ(spill % 4096, 0u);
  EXPECT_EQ(xbox_GuestBlockSize(spill + 0x100), 0x10000u - 0x100);
  uint32_t start, size;
  EXPECT_EQ(xbox_OverflowFind(spill + 5, &start, &size), 1);
  EXPECT_EQ(start, spill);
  xbox_GuestFree(spill);
  EXPECT_EQ(xbox_OverflowFind(spill + 5, &start, &size), 1);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(xbox_GuestAlloc(0x10000, 16), spill);  // the partition merged back
  EXPECT_EQ(xbox_GuestAlloc(0xFFFFFFF0, 16), 0u);  // never wraps past 4 GiB
}

TEST_P(GuestHeap, ContiguousArenaEdges) {
  uint32_t exact = xbox_ContiguousAlloc(0x3FDF000, 4096);
  EXPECT_EQ(exact, 0x80001000u);
  EXPECT_EQ(xbox_ContiguousUsed(), 0x3FE0000u);
  EXPECT_EQ(xbox_ContiguousAlloc(4096, 4096), 0u);
  xbox_HeapSetup(0xF80000, 0x4000000, reclaim());
  EXPECT_EQ(xbox_ContiguousAlloc(0x3FE0000, 4096), 0u);
  uint32_t a = xbox_ContiguousAlloc(100, 0x10000);
  EXPECT_EQ(a % 0x10000, 0u);
  EXPECT_EQ(xbox_ContiguousFree(a), reclaim() ? 1 : 0);
  EXPECT_EQ(xbox_ContiguousBlockSize(a), 0u);
  uint32_t again = xbox_ContiguousAlloc(100, 0x10000);
  if (reclaim()) {
    EXPECT_EQ(again, a);
    EXPECT_EQ(xbox_ContiguousBlockSize(again), 4096u);
  } else {
    EXPECT_GT(again, a);  // contiguous memory is never reused without reclaiming
  }
}

TEST_P(GuestHeap, Stacks) {
  uint32_t top = xbox_StackAlloc(1000);
  ASSERT_NE(top, 0u);
  uint32_t block = top - 0xFFF0;
  EXPECT_EQ(block % 4096, 0u);
  EXPECT_EQ(xbox_GuestBlockSize(block), 0x10000u);
  xbox_StackFree(top + 4096);  // a top no stack has: nothing is freed
  EXPECT_EQ(xbox_GuestBlockSize(block), 0x10000u);
  xbox_StackFree(top);
  EXPECT_EQ(xbox_GuestBlockSize(block), 0u);
  uint32_t def = xbox_StackAllocDefault();
  EXPECT_EQ(xbox_GuestBlockSize(def - 0x80000 + 16), 0x80000u);
  std::vector<uint32_t> tops;
  for (int i = 0; i < 127; i++) tops.push_back(xbox_StackAlloc(0));
  EXPECT_EQ(xbox_StackAlloc(0), 0u);  // 128 live stacks
  xbox_StackFree(tops[5]);
  EXPECT_NE(xbox_StackAlloc(0), 0u);
}

// Random allocate and free against a model: blocks never overlap, stay in range and come zeroed.
TEST_P(GuestHeap, RandomRunAgainstAModel) {
  std::mt19937 rng(1234 + reclaim());
  std::map<uint32_t, uint32_t> live;  // address -> requested size
  for (int step = 0; step < 4000; step++) {
    if (live.empty() || rng() % 3) {
      uint32_t size = 1 + rng() % (rng() % 8 ? 512 : 65536);
      uint32_t align = 1u << (rng() % 13);
      uint32_t va = xbox_GuestAlloc(size, align);
      ASSERT_NE(va, 0u);
      ASSERT_EQ(va % std::max<uint32_t>(align, 4), 0u);
      ASSERT_TRUE(va >= 0xF80000 && (uint64_t)va + size <= 0x4000000) << std::hex << va;
      auto next = live.lower_bound(va);
      if (next != live.end()) {
        ASSERT_LE((uint64_t)va + size, next->first) << "overlaps the next block";
      }
      if (next != live.begin()) {
        auto prev = std::prev(next);
        ASSERT_LE((uint64_t)prev->first + prev->second, va) << "overlaps the previous block";
      }
      ASSERT_TRUE(all_zero(va, size));
      fill(va, size, 0xA5);
      live[va] = size;
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      xbox_GuestFree(it->first);
      live.erase(it);
    }
  }
}

}  // namespace
