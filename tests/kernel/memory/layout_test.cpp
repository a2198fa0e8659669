// The guest address space and the executable loaded into it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <unistd.h>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "guest/icall.h"
#include "host/trap.h"
#include "../layout_fixture.h"

namespace {

TEST(MemoryLayout, LoadsTheExecutableAndBuildsTheThreadBlock) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  LaidOut space(image);
  ASSERT_TRUE(space.ok());
  const MemoryLayoutInfo *info = xbox_MemoryLayout();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(guest_mem_base, (uint64_t)(uintptr_t)xbox_GuestMemoryBase());
  EXPECT_EQ(memcmp(guest_host_ptr(0x10000), "XBEH", 4), 0);
  EXPECT_EQ(guest_read8(0x11000), 0xC3);
  EXPECT_EQ(guest_read8(0x20000), 0x5A);
  EXPECT_EQ(guest_read8(0x20100), 0);  // past the raw data, inside the virtual size
  EXPECT_EQ(guest_code_start, 0x11000u);
  EXPECT_EQ(guest_code_end, 0x12000u);
  EXPECT_EQ(info->image_start, 0x11000u);
  EXPECT_GE(info->image_end, 0x22000u);  // the writer puts the thunk table in a section above .data
  EXPECT_EQ(info->kernel_data, 0x740000u);
  EXPECT_EQ(info->heap_start, 0xF80000u);
  EXPECT_EQ(info->thunk_count, 2u);
  EXPECT_EQ(guest_read32(info->thunk_table), 0x80000001u);

  EXPECT_EQ(guest_state().esp, 0x780000u + 0x7FFFF0u);
  EXPECT_EQ(guest_read32(0x4000), 0xFFFFFFFFu);
  EXPECT_EQ(guest_read32(0x4004), 0xF7FFF0u);
  EXPECT_EQ(guest_read32(0x4008), 0x780000u);
  EXPECT_EQ(guest_read32(0x4018), 0x4000u);
  EXPECT_EQ(guest_read32(0x4020), 0x761000u);
  EXPECT_EQ(guest_read32(0x4028), 0x760000u);
  EXPECT_EQ(guest_read32(0x760028), 0x700000u);
  EXPECT_EQ(guest_read32(0x80010000 + 60), 128u);

  xbox_MemoryLayoutShutdown();
  EXPECT_EQ(xbox_MemoryLayout(), nullptr);
  EXPECT_EQ(guest_code_end, 0u);
  LaidOut again(image);  // a released space can be laid out anew
  EXPECT_TRUE(again.ok());
}

TEST(MemoryLayout, SecondInitialisationIsRefused) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  LaidOut space(image);
  ASSERT_TRUE(space.ok());
  EXPECT_EQ(xbox_MemoryLayoutInit(image.data(), image.size()), 0);
}

TEST(MemoryLayout, MirrorsAndTheTiledApertureAliasTheirMemory) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  LaidOut space(image);
  ASSERT_TRUE(space.ok());
  EXPECT_EQ(xbox_MemoryLayout()->mirrors_mapped, 28);
  guest_write32(0x123450, 0xCAFEF00D);
  for (uint32_t k : {1u, 7u, 28u}) EXPECT_EQ(guest_read32(0x4000000 * k + 0x123450), 0xCAFEF00Du) << k;
  guest_write32(0x4000000 * 28 + 0x200, 0x11223344);
  EXPECT_EQ(guest_read32(0x200), 0x11223344u);
  guest_write32(0xF0000000 + 0x5000, 0xA1B2C3D4);
  EXPECT_EQ(guest_read32(0x80005000), 0xA1B2C3D4u);
  EXPECT_TRUE(xbox_MemoryLayout()->tiled_alias);
  for (uint32_t aperture : {0xFD000000u, 0xFE800000u, 0xFF000000u}) {
    EXPECT_EQ(guest_read32(aperture + 0x100), 0u);
    guest_write32(aperture + 0x100, 7);
    EXPECT_EQ(guest_read32(aperture + 0x100), 7u);
  }
}

TEST(MemoryLayout, PlacementFollowsTheImageEnd) {
  struct {
    uint32_t size_of_image;  // base 0x10000
    uint32_t kernel_data, stack, heap;
  } cases[] = {
      {0x730000, 0x740000, 0x780000, 0xF80000},
      {0x730001, 0x750000, 0x790000, 0xF90000},
  };
  for (auto &c : cases) {
    std::vector<uint8_t> image = build_xbe(small_xbe());
    put_u32(image, 0x10C, c.size_of_image);
    LaidOut space(image);
    ASSERT_TRUE(space.ok()) << std::hex << c.size_of_image;
    EXPECT_EQ(xbox_MemoryLayout()->kernel_data, c.kernel_data);
    EXPECT_EQ(xbox_MemoryLayout()->stack_region, c.stack);
    EXPECT_EQ(xbox_MemoryLayout()->heap_start, c.heap);
  }
}

TEST(MemoryLayout, AnImageOverTheFixedBlocksIsRefused) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  put_u32(image, 0x10C, 0x750000);  // ends at 0x760000: kernel data would sit on the thread blocks
  LaidOut space(image);
  EXPECT_FALSE(space.ok());
  EXPECT_EQ(xbox_MemoryLayout(), nullptr);

  XbeWriterInput in = small_xbe();
  in.sections[1].virtual_address = 0x76F000;  // a section on the TLS block
  std::vector<uint8_t> on_tls = build_xbe(in);
  put_u32(on_tls, 0x10C, 0x740000);
  LaidOut refused(on_tls);
  EXPECT_FALSE(refused.ok());
}

TEST(MemoryLayout, SectionFilters) {
  XbeWriterInput in = small_xbe();
  XbeWriterSection low;
  low.name = "LOW";
  low.virtual_address = 0xF000;
  low.bytes = {1, 2, 3, 4};
  XbeWriterSection big;
  big.name = "BIG";
  big.virtual_address = 0x30000;
  big.bytes = std::vector<uint8_t>(0x40, 0x77);
  big.virtual_size = 0x10;  // raw data larger than the virtual size
  in.sections.push_back(low);
  in.sections.push_back(big);
  std::vector<uint8_t> image = build_xbe(in);
  LaidOut space(image);
  ASSERT_TRUE(space.ok());
  EXPECT_EQ(guest_read32(0xF000), 0u);
  EXPECT_EQ(guest_code_start, 0x11000u);  // the low executable section is not loaded
  EXPECT_EQ(guest_read8(0x3000F), 0x77);
  EXPECT_EQ(guest_read8(0x30010), 0);  // only the virtual size is copied
}

TEST(MemoryLayout, TlsTemplateAndItsLimit) {
  // A TLS directory in the data section: raw 0x20010..0x20020 (16 bytes), zero fill 8.
  std::vector<uint8_t> image = tls_xbe_image(8);
  {
    LaidOut space(image);
    ASSERT_TRUE(space.ok());
    EXPECT_EQ(xbox_MemoryLayout()->tls_size, 36u);
    EXPECT_EQ(guest_read32(0x4004), 0x770024u);
    EXPECT_EQ(guest_read32(0x770000), 0x770200u);
    EXPECT_EQ(guest_read32(0x770004), 0x5A5A5A5Au);  // raw data copied after word 0
  }
  image = tls_xbe_image(0x7FFFFFF0);  // a zero fill far past the room before 0x770200
  LaidOut refused(image);
  EXPECT_FALSE(refused.ok());
}

TEST(MemoryLayout, CheckedPointersStayInsideExistingWindows) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  LaidOut space(image);
  ASSERT_TRUE(space.ok());
  struct {
    uint32_t va, length;
    bool ok;
  } cases[] = {
      {0x10000, 4, true},          {0x3FFFFFC, 4, true},         {0x3FFFFFC, 8, true},  // RAM runs on into mirror 1
      {0x73FFFFFC, 4, true},       {0x73FFFFFC, 8, false},       {0x74000000, 16, true},  // overflow area
      {0x7C000000, 4, false},      {0x80000000, 0x4000000, true}, {0x83FFFFFF, 2, false},
      {0x84000000, 4, false},      {0xF0001000, 4, true},        {0xFD000000, 16, true},
      {0xFE000000, 4, false},      {0xFF0FFFFC, 4, true},        {0xFF100000, 4, false},
      {0xFFFFFFF0, 32, false},     {0xFFFFFFFF, 1, false},
  };
  for (auto &c : cases) EXPECT_EQ(guest_ptr(c.va, c.length) != nullptr, c.ok) << std::hex << c.va << "+" << c.length;

  strcpy((char *)guest_host_ptr(0x30000), "d:\\default.xbe");
  EXPECT_STREQ(guest_cstr(0x30000, 64), "d:\\default.xbe");
  EXPECT_EQ(guest_cstr(0x30000, 5), nullptr);  // no NUL within the limit
  memset(guest_host_ptr(0x83FFFFF0), 'x', 16);
  EXPECT_EQ(guest_cstr(0x83FFFFF0, 100), nullptr);  // runs off the end of the window
  const uint16_t wide[] = {'a', 'b', 0};
  memcpy(guest_host_ptr(0x30100), wide, sizeof wide);
  ASSERT_NE(guest_wstr(0x30100, 8), nullptr);
  EXPECT_EQ(guest_wstr(0x30100, 2), nullptr);
}

// A stray guest access faults inside our reservation, never in other host memory.
HostTrapResult report_fault(const HostTrap *trap, void *) {
  uint8_t *base = xbox_GuestMemoryBase();
  uint8_t *at = (uint8_t *)trap->address;
  bool inside = base && at >= base && at < base + GUEST_RESERVATION_BYTES;
  const char *text = inside ? "fault inside the guest reservation\n" : "fault outside\n";
  if (write(2, text, strlen(text)) < 0) _exit(3);
  _exit(inside ? 42 : 43);
}

TEST(MemoryLayoutDeathTest, AnUnmappedGuestAddressFaultsInsideTheReservation) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  EXPECT_EXIT(
      {
        LaidOut space(image);
        host_trap_add(report_fault, nullptr, 0);
        guest_write32(0x90000000, 1);
      },
      testing::ExitedWithCode(42), "fault inside the guest reservation");
  EXPECT_EXIT(
      {
        LaidOut space(image);
        host_trap_add(report_fault, nullptr, 0);
        (void)guest_read32(0xFFFFFFFE);  // runs into the guard past 4 GiB
      },
      testing::ExitedWithCode(42), "fault inside the guest reservation");
}

TEST(MemoryLayout, NullPageTrapWhenAsked) {
  ScopedEnv trap_null("RECOMP_TRAP_NULL", "1");
  std::vector<uint8_t> image = build_xbe(small_xbe());
  LaidOut space(image);
  ASSERT_TRUE(space.ok());
  EXPECT_EQ(guest_ptr(0, 4), nullptr);
  EXPECT_NE(guest_ptr(0x4000, 4), nullptr);
  uint32_t v;
  EXPECT_FALSE(guest_try_read32(0x10, &v));
  EXPECT_TRUE(guest_try_read32(0x4000, &v));
}

}  // namespace

namespace {

TEST(MemoryLayout, AudioCodecIsReadyAndChannelResetsComplete) {
  ScopedEnv ready("RECOMP_AC97_READY", "1");
  std::vector<uint8_t> image = build_xbe(small_xbe());
  LaidOut space(image);
  ASSERT_TRUE(space.ok());
  EXPECT_TRUE(guest_read32(0xFEC00130) & 0x100);
  for (int round = 0; round < 2; round++) {  // the page is armed again after each write
    guest_write8(0xFEC0010B + 16 * 3, 0x03);  // reset channel 3 (bit 1) and set bit 0
    EXPECT_EQ(guest_read8(0xFEC0010B + 16 * 3), 0x01) << round;
    guest_write32(0xFEC00020, 0x12345678);  // another word of the page: written as is
    EXPECT_EQ(guest_read32(0xFEC00020), 0x12345678u);
  }
  EXPECT_EQ(guest_ptr(0xFE800000, 4), nullptr);  // the audio processor's registers stay inaccessible
  EXPECT_NE(guest_ptr(0xFE830000, 4), nullptr);
}

}  // namespace
