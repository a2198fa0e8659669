// Integer helpers against the host's own instructions (same semantics) and the documented cases.
#include <gtest/gtest.h>

#include <random>

#include "guest/helpers.h"

static uint32_t hw_parity(uint32_t x) {
  uint8_t p;
  __asm__("testb %b1, %b1\n\tsetp %0" : "=q"(p) : "q"(x) : "cc");
  return p;
}

#define HW_ROTATE(name, insn, type)                                          \
  static type name(type v, uint32_t count) {                                 \
    __asm__(insn " %%cl, %0" : "+q"(v) : "c"(count) : "cc");                 \
    return v;                                                                \
  }
HW_ROTATE(hw_rol32, "roll", uint32_t)
HW_ROTATE(hw_ror32, "rorl", uint32_t)
HW_ROTATE(hw_rol8, "rolb", uint8_t)
HW_ROTATE(hw_ror8, "rorb", uint8_t)

// rcl/rcr with CF loaded from *carry; a masked count of 0 leaves CF, so the carry comes back unchanged.
#define HW_ROTATE_CARRY(name, insn, type)                                                      \
  static uint32_t name(uint32_t value, uint32_t count, uint32_t *carry) {                      \
    type x = (type)value;                                                                      \
    uint8_t c;                                                                                 \
    __asm__("btl $0, %k[cin]\n\t" insn " %%cl, %[x]\n\tsetc %[c]"                              \
            : [x] "+q"(x), [c] "=&q"(c)                                                        \
            : [cin] "r"(*carry), "c"(count)                                                    \
            : "cc");                                                                           \
    *carry = c;                                                                                \
    return x;                                                                                  \
  }
HW_ROTATE_CARRY(hw_rcl8, "rclb", uint8_t)
HW_ROTATE_CARRY(hw_rcl16, "rclw", uint16_t)
HW_ROTATE_CARRY(hw_rcl32, "rcll", uint32_t)
HW_ROTATE_CARRY(hw_rcr8, "rcrb", uint8_t)
HW_ROTATE_CARRY(hw_rcr16, "rcrw", uint16_t)
HW_ROTATE_CARRY(hw_rcr32, "rcrl", uint32_t)

TEST(IntegerHelpers, ParityAndRotatesMatchTheHost) {
  std::mt19937 rng(1);
  for (int i = 0; i < 20000; i++) {
    uint32_t v = rng(), n = rng() % 80;
    ASSERT_EQ(parity8(v), hw_parity(v)) << v;
    ASSERT_EQ(rol32(v, n), hw_rol32(v, n)) << v << " " << n;
    ASSERT_EQ(ror32(v, n), hw_ror32(v, n)) << v << " " << n;
    ASSERT_EQ(rol8((uint8_t)v, n), hw_rol8((uint8_t)v, n)) << v << " " << n;
    ASSERT_EQ(ror8((uint8_t)v, n), hw_ror8((uint8_t)v, n)) << v << " " << n;
  }
  EXPECT_EQ(parity8(0x03), 1u);
  EXPECT_EQ(parity8(0x01), 0u);
  EXPECT_EQ(parity8(0x1FF), 1u);
  EXPECT_EQ(rol32(0x12345678, 32), 0x12345678u);
  EXPECT_EQ(rol8(0x5A, 8), 0x5A);
  EXPECT_EQ(ror8(0x01, 9), 0x80);
}

TEST(IntegerHelpers, RotateThroughCarryMatchesTheHost) {
  typedef uint32_t (*Hw)(uint32_t, uint32_t, uint32_t *);
  struct Form {
    uint32_t width;
    int left;
    Hw hw;
  };
  const Form forms[] = {{8, 1, hw_rcl8},  {16, 1, hw_rcl16}, {32, 1, hw_rcl32},
                        {8, 0, hw_rcr8},  {16, 0, hw_rcr16}, {32, 0, hw_rcr32}};
  std::mt19937 rng(2);
  for (const Form &f : forms)
    for (int i = 0; i < 5000; i++) {
      uint32_t mask = f.width == 32 ? 0xFFFFFFFFu : (1u << f.width) - 1;
      uint32_t v = rng() & mask, n = rng() % 70, c = rng() & 1;
      uint32_t mine_c = c, hw_c = c;
      uint32_t mine = rotate_carry(v, n, &mine_c, f.width, f.left);
      uint32_t hw = f.hw(v, n, &hw_c);
      ASSERT_EQ(mine, hw) << f.width << (f.left ? " rcl " : " rcr ") << v << " by " << n << " carry " << c;
      ASSERT_EQ(mine_c, hw_c) << f.width << (f.left ? " rcl " : " rcr ") << v << " by " << n << " carry " << c;
    }
  uint32_t c = 1;
  EXPECT_EQ(rotate_carry(0x80000000u, 1, &c, 32, 1), 1u);
  EXPECT_EQ(c, 1u);
  c = 1;
  EXPECT_EQ(rotate_carry(0xA5, 9, &c, 8, 1), 0xA5u);
  EXPECT_EQ(c, 1u);
}
