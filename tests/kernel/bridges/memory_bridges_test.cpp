// The memory-manager and virtual-memory bridges over the guest heap and the contiguous arena.
#include <gtest/gtest.h>

#include "guest/icall.h"
#include "kernel/memory/heap.h"
#include "kernel/memory/manager.h"
#include "support/kernel_call.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

enum : uint32_t { HEAP_START = 0x400000, RAM = 16u << 20, WINDOW = 64u << 20, BASE = 0x1000, SIZE = 0x1004 };

class MemoryBridges : public KernelCallFixture {
 protected:
  void SetUp() override {
    KernelCallFixture::SetUp();
    ASSERT_TRUE(memory_.back(GUEST_WINDOW_BASE, WINDOW));
    ASSERT_TRUE(guest_window_add(GUEST_WINDOW_BASE, WINDOW, nullptr));
    xbox_HeapSetup(HEAP_START, RAM, true);
    saved_code_start_ = guest_code_start;
    guest_code_start = 0x11000;
  }
  void TearDown() override {
    guest_code_start = saved_code_start_;
    KernelCallFixture::TearDown();
  }
  KernelCallResult call(uint32_t ordinal, std::initializer_list<uint32_t> args) {
    guest_state().esp = KERNEL_TEST_STACK_TOP;
    return call_ordinal(ordinal, args);
  }
  uint32_t saved_code_start_;
};

TEST_F(MemoryBridges, PinnedContiguousMemoryIsZeroedBoundedAndKeptFromTheArena) {
  guest_write32(0x83F00000 + 0xFFFC, 0xDEADBEEF);
  uint32_t used = xbox_ContiguousUsed();
  EXPECT_EQ(call(166, {0x10000, 0x03F00000, 0x03F0FFFF, 0, 4}).eax, 0x83F00000u);
  EXPECT_EQ(guest_read32(0x83F00000 + 0xFFFC), 0u);
  EXPECT_EQ(xbox_ContiguousUsed(), used);
  // The same range again, or one overlapping it, is refused rather than handed out twice.
  EXPECT_EQ(call(166, {0x1000, 0x03F08000, 0x03F08FFF, 0, 4}).eax, 0u);
  // Past the window's end: refused, nothing written beyond it.
  EXPECT_EQ(call(166, {0x20000, 0x03FF0000, 0x03FFFFFF, 0, 4}).eax, 0u);
  // A range much larger than the request goes to the arena.
  uint32_t va = call(166, {0x10000, 0x03F00000, 0x03F20000, 16, 4}).eax;
  EXPECT_NE(va, 0u);
  EXPECT_EQ(va % 4096, 0u);  // alignment 16 raised to a page
  EXPECT_TRUE(va + 0x10000 <= 0x83F00000 || va >= 0x83F10000);
  // Freeing the pinned block (171) makes the range available to pin again.
  call(171, {0x83F00000});
  EXPECT_EQ(call(166, {0x10000, 0x03F00000, 0x03F0FFFF, 0, 4}).eax, 0x83F00000u);
  // The arena steps over the pinned range once its cursor reaches it.
  uint32_t big = xbox_ContiguousAlloc(0x83F00000 - GUEST_WINDOW_BASE - xbox_ContiguousUsed() - 0x1000, 4096);
  ASSERT_NE(big, 0u);
  uint32_t next = xbox_ContiguousAlloc(0x4000, 4096);
  EXPECT_GE(next, 0x83F10000u);
}

TEST_F(MemoryBridges, ManagerTableAnswers) {
  EXPECT_EQ(call(168, {0x10000, 0}).eax, 0x83FF0000u);
  guest_write32(0x2000, 7);
  EXPECT_EQ(call(168, {0xFFFFFFFF, 0x2000}).eax, 0x83FE0000u);
  EXPECT_EQ(guest_read32(0x2000), 0u);
  EXPECT_EQ(call(173, {0x80123456}).eax, 0x00123456u);
  EXPECT_EQ(call(173, {0x84000000}).eax, 0x84000000u);
  EXPECT_EQ(call(173, {0x00123456}).eax, 0x00123456u);
  CaptureStderr();
  EXPECT_EQ(call(167, {0, 4}).eax, 0u);
  EXPECT_EQ(GetCapturedStderr().find("REFUSED"), std::string::npos);
  EXPECT_EQ(call(374, {0, 0}).eax, 0u);
  EXPECT_EQ(call(376, {}).eax, 0x10000u);
  EXPECT_EQ(call(378, {0xABCD, 1}).eax, 0xABCDu);
  uint32_t pool = call(15, {100, 0x64636261}).eax;
  EXPECT_NE(pool, 0u);
  EXPECT_EQ(pool % 16, 0u);
  EXPECT_GE(call(23, {pool}).eax, 100u);
  EXPECT_GE(call(180, {pool}).eax, 100u);
  uint32_t end = call(169, {64, 0}).eax;
  EXPECT_NE(end, 0u);
  call(170, {end, end - 64});
  EXPECT_EQ(xbox_GuestBlockSize(end - 64), 0u);
  uint32_t contiguous = call(165, {0x3000}).eax;
  EXPECT_EQ(call(180, {contiguous}).eax, 0x3000u);
  call(171, {contiguous});
  EXPECT_EQ(xbox_ContiguousBlockSize(contiguous), 0u);
}

TEST_F(MemoryBridges, StatisticsRecord) {
  for (uint32_t i = 0; i < 40; i++) guest_write8(0x2000 + i, 0xEE);
  EXPECT_EQ(call(181, {0x2000}).eax, 0u);
  EXPECT_EQ(guest_read32(0x2000), 36u);
  EXPECT_EQ(guest_read32(0x2004), 16384u);
  uint32_t available = guest_read32(0x2008);
  EXPECT_TRUE(available == 8192 || (available > 0 && available <= 16384)) << available;
  for (uint32_t i = 12; i < 36; i++) EXPECT_EQ(guest_read8(0x2000 + i), 0) << i;
  EXPECT_EQ(guest_read8(0x2000 + 36), 0xEE);
  EXPECT_EQ(call(181, {0}).eax, 0xC000000Du);
  EXPECT_EQ(call(181, {0xFFFFFFF0}).eax, 0xC000000Du);
}

TEST_F(MemoryBridges, ProtectionMapAndQuery) {
  struct Case {
    uint32_t xbox, host;
  } map[] = {{1, 1}, {2, 2}, {4, 4}, {8, 8}, {16, 16}, {32, 32}, {64, 64}, {0x204, 4}, {0x102, 2}, {0, 4}, {3, 4}};
  for (const Case &c : map) EXPECT_EQ(xbox_ProtectionToHost(c.xbox), c.host) << c.xbox;
  uint32_t va = xbox_GuestAlloc(0x2000, 4096);
  EXPECT_EQ(call(182, {va, 0x2000, 2}).eax, 0u);
  EXPECT_EQ(call(179, {va}).eax, 2u);
  EXPECT_EQ(call(182, {va, 0x2000, 0x204}).eax, 0u);  // read-write, no-cache
  EXPECT_EQ(call(179, {va + 0x1000}).eax, 4u);
  EXPECT_EQ(call(179, {0}).eax, 0u);
  // NtProtectVirtualMemory maps the value and reports the previous one.
  guest_write32(BASE, va);
  guest_write32(SIZE, 0x1000);
  EXPECT_EQ(call(204, {BASE, SIZE, 2, 0x2008}).eax, 0u);
  EXPECT_EQ(guest_read32(0x2008), 4u);
  EXPECT_EQ(call(179, {va}).eax, 2u);
  EXPECT_EQ(call(204, {BASE, SIZE, 4, 0x2008}).eax, 0u);
  EXPECT_EQ(guest_read32(0x2008), 2u);
  guest_write32(va, 1);  // writable again
  guest_write32(BASE, 0xFFFFF000);
  guest_write32(SIZE, 0x2000);
  EXPECT_EQ(call(204, {BASE, SIZE, 4, 0}).eax, 0xC0000005u);
}

TEST_F(MemoryBridges, AllocateVirtualMemory) {
  guest_write32(BASE, 0);
  guest_write32(SIZE, 0x10000);
  EXPECT_EQ(call(184, {BASE, 0, SIZE, 0x3000, 4}).eax, 0u);
  uint32_t va = guest_read32(BASE);
  EXPECT_NE(va, 0u);
  EXPECT_EQ(va % 4096, 0u);
  EXPECT_EQ(guest_read32(SIZE), 0x10000u);
  guest_write32(SIZE, 0);
  EXPECT_EQ(call(184, {BASE, 0, SIZE, 0x3000, 4}).eax, 0xC0000045u);
  // A commit inside RAM at a given base changes nothing.
  guest_write32(BASE, va);
  guest_write32(SIZE, 0x1000);
  EXPECT_EQ(call(184, {BASE, 0, SIZE, 0x1000, 4}).eax, 0u);
  EXPECT_EQ(guest_read32(BASE), va);
  // A commit above RAM that no overflow block holds would alias RAM: refused.
  guest_write32(BASE, 0x08010000);
  CaptureStderr();
  EXPECT_EQ(call(184, {BASE, 0, SIZE, 0x1000, 4}).eax, 0xC0000018u);
  EXPECT_NE(GetCapturedStderr().find("allocation at 0x08010000 is above 64 MB mapped; it aliases 0x00010000"),
            std::string::npos);
  // A reserve above RAM is a fresh heap block.
  EXPECT_EQ(call(184, {BASE, 0, SIZE, 0x2000, 4}).eax, 0u);
  EXPECT_LT(guest_read32(BASE), RAM);
  // A pure reserve larger than the heap is clamped by halving.
  guest_write32(BASE, 0);
  guest_write32(SIZE, 0x10000000);
  CaptureStderr();
  EXPECT_EQ(call(184, {BASE, 0, SIZE, 0x2000, 4}).eax, 0u);
  EXPECT_NE(GetCapturedStderr().find("reserve of 268435456 clamped to"), std::string::npos);
  EXPECT_LT(guest_read32(SIZE), 0x10000000u);
  guest_write32(SIZE, 0x10000000);
  EXPECT_EQ(call(184, {BASE, 0, SIZE, 0x3000, 4}).eax, 0xC0000017u);
}

TEST_F(MemoryBridges, FreeVirtualMemoryGivesBackOnlyWhatWasHandedOut) {
  guest_write32(BASE, 0);
  guest_write32(SIZE, 0x4000);
  call(184, {BASE, 0, SIZE, 0x3000, 4});
  uint32_t va = guest_read32(BASE);
  guest_write32(va, 0x1234);
  // Decommit zeroes.
  guest_write32(SIZE, 0x1000);
  EXPECT_EQ(call(199, {BASE, SIZE, 0x4000}).eax, 0u);
  EXPECT_EQ(guest_read32(va), 0u);
  // Release frees the block.
  EXPECT_EQ(call(199, {BASE, SIZE, 0x8000}).eax, 0u);
  EXPECT_EQ(guest_read32(SIZE), 0u);
  EXPECT_EQ(xbox_GuestBlockSize(va), 0u);
  // A guest-chosen address the heap never handed out is refused, and its memory stays.
  guest_write32(0x9000, 0x5555);
  guest_write32(BASE, 0x9000);
  guest_write32(SIZE, 0x1000);
  EXPECT_EQ(call(199, {BASE, SIZE, 0x8000}).eax, 0xC0000001u);
  EXPECT_EQ(guest_read32(0x9000), 0x5555u);
  uint32_t b = 0x9000;
  uint64_t s = 0x1000;
  EXPECT_EQ(xbox_NtFreeVirtualMemory(&b, &s, 0x8000), 0xC0000001u);
  b = 0;
  EXPECT_EQ(xbox_NtFreeVirtualMemory(&b, &s, 0x8000), 0xC000000Du);
  EXPECT_EQ(xbox_NtFreeVirtualMemory(nullptr, &s, 0x8000), 0xC000000Du);
}

// A release whose base lies inside a block frees that whole block, through the bridge and through
// the host function, rather than reporting success and keeping it.
TEST_F(MemoryBridges, ReleaseInsideABlockFreesTheBlockHoldingIt) {
  auto allocate = [&] {
    guest_write32(BASE, 0);
    guest_write32(SIZE, 0x4000);
    call(184, {BASE, 0, SIZE, 0x3000, 4});
    return guest_read32(BASE);
  };
  uint32_t va = allocate();
  ASSERT_NE(xbox_GuestBlockSize(va), 0u);
  guest_write32(BASE, va + 0x100);
  guest_write32(SIZE, 0);
  EXPECT_EQ(call(199, {BASE, SIZE, 0x8000}).eax, 0u);
  EXPECT_EQ(xbox_GuestBlockSize(va), 0u);
  va = allocate();
  ASSERT_NE(xbox_GuestBlockSize(va), 0u);
  uint32_t b = va + 0x200;
  EXPECT_EQ(xbox_NtFreeVirtualMemory(&b, nullptr, 0x8000), 0u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(xbox_GuestBlockSize(va), 0u);
}

TEST_F(MemoryBridges, QueryVirtualMemory) {
  enum : uint32_t { RECORD = 0x2000 };
  EXPECT_EQ(call(217, {0x100, RECORD}).eax, 0u);
  EXPECT_EQ(guest_read32(RECORD + 0), 0u);
  EXPECT_EQ(guest_read32(RECORD + 12), 4096u);
  EXPECT_EQ(guest_read32(RECORD + 16), 0x10000u);
  EXPECT_EQ(call(217, {0x3FFF123, RECORD}).eax, 0u);
  EXPECT_EQ(guest_read32(RECORD + 0), 0x3FFF000u);
  EXPECT_EQ(guest_read32(RECORD + 12), 4096u);
  EXPECT_EQ(guest_read32(RECORD + 16), 0x1000u);
  EXPECT_EQ(guest_read32(RECORD + 24), 0x20000u);
  EXPECT_EQ(call(217, {0x100, 0}).eax, 0xC000000Du);
}
