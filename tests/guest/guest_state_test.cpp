// The guest state every thread starts from, and the record's layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <thread>
#include <type_traits>

#include "guest/guest_state.h"

static void expect_initial(const GuestState &g) {
  EXPECT_EQ(g.fs_base, 0x4000u);
  EXPECT_EQ(g.fpu_cc, 0x4000u);
  EXPECT_EQ(g.fpu_cw, 0x037F);
  EXPECT_EQ(g.mxcsr, 0x1F80u);
  for (uint32_t v : {g.esp, g.trap_reprotect, g.ebp_shadow, g.edi, g.esi, g.ebx, g.ebp, g.edx, g.ecx, g.eax, g.df})
    EXPECT_EQ(v, 0u);
  EXPECT_EQ(g.fpu_cmp, 0);
  EXPECT_EQ(g.fpu_top, 0);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(g.mmx[i], 0u);
    EXPECT_EQ(g.xmm[i].u64[0] | g.xmm[i].u64[1], 0u);
    EXPECT_EQ(g.fpu_st[i], 0.0);
    EXPECT_FALSE(std::signbit(g.fpu_st[i])) << "x87 registers start at +0.0";
  }
}

TEST(GuestState, NewThreadStartsFromInitialValuesNotFromItsCreator) {
  GuestState &mine = guest_state();
  mine.fpu_cw = 0x027F;
  mine.mxcsr = 0x3F80;
  mine.df = 1;
  mine.fpu_top = 5;
  mine.ebp_shadow = 0x1234;
  GuestState seen{};
  uint32_t kernel_slot = 1;
  std::thread t([&] {
    seen = guest_state();
    kernel_slot = guest_kernel_words().import_slot;
  });
  t.join();
  expect_initial(seen);
  EXPECT_EQ(kernel_slot, 0u);
  mine = GuestState{};
}

TEST(GuestState, FieldsInContractOrderWithContractWidths) {
  static_assert(std::is_trivially_copyable_v<GuestState>);
  static_assert(std::is_trivially_destructible_v<GuestThreadBlock>, "no TLS destructor registration");
  static_assert(sizeof(GuestState::fpu_cw) == 2 && sizeof(GuestState::fpu_cc) == 4);
  static_assert(std::is_same_v<decltype(GuestState::fpu_cmp), int32_t>);
  static_assert(std::is_same_v<decltype(GuestState::fpu_top), int32_t>);
  const size_t order[] = {offsetof(GuestState, fs_base), offsetof(GuestState, esp), offsetof(GuestState, trap_reprotect),
                          offsetof(GuestState, ebp_shadow), offsetof(GuestState, edi), offsetof(GuestState, esi),
                          offsetof(GuestState, ebx), offsetof(GuestState, ebp), offsetof(GuestState, edx),
                          offsetof(GuestState, ecx), offsetof(GuestState, eax), offsetof(GuestState, fpu_cc),
                          offsetof(GuestState, fpu_cw), offsetof(GuestState, df), offsetof(GuestState, fpu_cmp),
                          offsetof(GuestState, mxcsr), offsetof(GuestState, fpu_top), offsetof(GuestState, mmx),
                          offsetof(GuestState, xmm), offsetof(GuestState, fpu_st)};
  for (size_t i = 1; i < sizeof order / sizeof order[0]; i++) EXPECT_LT(order[i - 1], order[i]) << "field " << i;
  EXPECT_EQ(offsetof(GuestState, xmm), offsetof(GuestState, mmx) + 64) << "xmm directly behind mmx";
}

TEST(GuestState, XmmLanesAreLittleEndianViews) {
  Xmm128 x = {};
  x.u32[0] = 0x3F800000;  // 1.0f
  x.u32[1] = 0x11223344;
  x.u32[2] = 0xAABBCCDD;
  EXPECT_EQ(x.f32[0], 1.0f);
  EXPECT_EQ(x.u64[0], 0x112233443F800000ull);
  EXPECT_EQ(x.u64[1] & 0xFFFFFFFF, 0xAABBCCDDu);
}
