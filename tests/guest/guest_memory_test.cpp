// Guest memory accesses: widths, byte order, the guard past 4 GiB and the 16-byte access.
#include <gtest/gtest.h>

#include <csignal>

#include "guest/guest_memory.h"
#include "guest/helpers.h"
#include "support/guest_memory_fixture.h"

TEST(GuestMemory, UnalignedAccessesAreLittleEndianAndTouchOnlyTheirBytes) {
  GuestMemoryFixture mem;
  ASSERT_TRUE(mem.ok());
  for (int i = 0; i < 16; i++) mem.host(0x11000)[i] = (uint8_t)(0x10 + i);
  EXPECT_EQ(guest_read32(0x11001), 0x14131211u);
  EXPECT_EQ(guest_read16(0x11003), 0x1413u);
  EXPECT_EQ(guest_read64(0x11001), 0x1817161514131211ull);
  guest_write32(0x11005, 0xA1B2C3D4);
  EXPECT_EQ(mem.host(0x11004)[0], 0x14);
  EXPECT_EQ(mem.host(0x11005)[0], 0xD4);
  EXPECT_EQ(mem.host(0x11008)[0], 0xA1);
  EXPECT_EQ(mem.host(0x11009)[0], 0x19);
  guest_write16(0x1100B, 0xBEEF);
  EXPECT_EQ(guest_read32(0x1100A), 0x1DBEEF1Au);
  guest_write_f64(0x11101, 0.1);
  EXPECT_EQ(guest_read_f64(0x11101), 0.1);
  guest_write_f32(0x11203, -2.5f);
  EXPECT_EQ(guest_read32(0x11203), 0xC0200000u);
}

TEST(GuestMemory, ReservationCoversEveryAddressPlusTheWidestAccess) {
  GuestMemoryFixture mem;
  ASSERT_TRUE(mem.ok());
  for (uint32_t width : {1u, 2u, 4u, 8u, 10u, 16u}) {
    uint8_t *last = mem.host(0xFFFFFFFFu) + width;
    EXPECT_LE(last, mem.reservation_end()) << width;
  }
  // Backed top page: an access at 0xFFFFFFFE of width 4 runs into the guard, not to address 0.
  ASSERT_TRUE(mem.back(0xFFFFF000u, 0x1000));
  guest_write16(0xFFFFFFFEu, 0x5A5A);
  EXPECT_EQ(guest_read16(0xFFFFFFFEu), 0x5A5A);
  EXPECT_EQ(guest_read8(0), 0) << "an access is never wrapped to guest address 0";
  EXPECT_DEATH(guest_write32(0xFFFFFFFEu, 0x11223344), "") << "the guard page faults";
  EXPECT_EQ(guest_read16(0), 0);
}

TEST(GuestMemory, SixteenByteStoreIsOneAccessThatWritesNothingWhenItFaults) {
  GuestMemoryFixture mem;
  ASSERT_TRUE(mem.ok());
  ASSERT_TRUE(mem.protect(0x20000, 0x1000, HOST_PROTECT_READ));
  // A store that crosses into a read-only page faults before any of its bytes land, the ones
  // below the boundary included. The memory is shared, so a write by the child would show here.
  Xmm128 v;
  v.u32[0] = 0x11111111;
  v.u32[1] = 0x22222222;
  v.u32[2] = 0x33333333;
  v.u32[3] = 0x44444444;
  for (uint32_t below : {4u, 8u, 12u}) {
    EXPECT_EXIT(
        {
          sse_store128(0x20000 - below, v);
          exit(0);
        },
        testing::KilledBySignal(SIGSEGV), "")
        << below;
    for (uint32_t a = 0x20000 - 16; a < 0x20000; a += 4) EXPECT_EQ(guest_read32(a), 0u) << below << " " << a;
  }
  // Unaligned and aligned loads and stores in one page are the plain 16 bytes.
  for (uint32_t a : {0x30003u, 0x30010u}) {
    sse_store128(a, v);
    Xmm128 r = sse_load128(a);
    EXPECT_EQ(memcmp(&r, &v, 16), 0) << a;
    EXPECT_EQ(guest_read32(a + 4), 0x22222222u) << a;
    EXPECT_EQ(guest_read8(a + 16), 0u) << a;
    EXPECT_EQ(guest_read8(a - 1), a == 0x30010u ? 0x44u : 0u) << a;  // the earlier store's last byte
  }
}

TEST(GuestMemory, CheckedReadsReportUnbackedPagesWithoutFaulting) {
  GuestMemoryFixture mem(0x10000);
  ASSERT_TRUE(mem.ok());
  guest_write32(0x100, 0xCAFEF00D);
  uint32_t w = 0;
  EXPECT_TRUE(guest_try_read32(0x100, &w));
  EXPECT_EQ(w, 0xCAFEF00Du);
  EXPECT_FALSE(guest_try_read32(0x10000, &w));
  EXPECT_FALSE(guest_try_read32(0xFFFFFFFEu, &w));
}
