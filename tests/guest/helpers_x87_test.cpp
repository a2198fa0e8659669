// x87 helpers against the host's x87 unit under the matching control word, and against the
// documented results where the emulation differs from the hardware on purpose.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "guest/helpers.h"

static uint64_t bits(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}

static double hw_frndint(double x, uint16_t cw) {
  uint16_t saved;
  double r;
  __asm__ volatile("fnstcw %[saved]\n\tfldcw %[cw]\n\tfldl %[x]\n\tfrndint\n\tfstpl %[r]\n\tfldcw %[saved]"
                   : [saved] "=m"(saved), [r] "=m"(r)
                   : [cw] "m"(cw), [x] "m"(x));
  return r;
}

// fistp of x under cw into an integer of the given width; the stored bits, zero-extended.
static uint64_t hw_fistp(double x, uint16_t cw, int width) {
  uint16_t saved;
  int16_t r16 = 0;
  int32_t r32 = 0;
  int64_t r64 = 0;
  if (width == 16)
    __asm__ volatile("fnstcw %[saved]\n\tfldcw %[cw]\n\tfldl %[x]\n\tfistps %[r]\n\tfldcw %[saved]"
                     : [saved] "=m"(saved), [r] "=m"(r16) : [cw] "m"(cw), [x] "m"(x));
  else if (width == 32)
    __asm__ volatile("fnstcw %[saved]\n\tfldcw %[cw]\n\tfldl %[x]\n\tfistpl %[r]\n\tfldcw %[saved]"
                     : [saved] "=m"(saved), [r] "=m"(r32) : [cw] "m"(cw), [x] "m"(x));
  else
    __asm__ volatile("fnstcw %[saved]\n\tfldcw %[cw]\n\tfldl %[x]\n\tfistpll %[r]\n\tfldcw %[saved]"
                     : [saved] "=m"(saved), [r] "=m"(r64) : [cw] "m"(cw), [x] "m"(x));
  return width == 16 ? (uint16_t)r16 : width == 32 ? (uint32_t)r32 : (uint64_t)r64;
}

static uint16_t hw_fxam(double x) {
  uint16_t sw;
  __asm__ volatile("fldl %[x]\n\tfxam\n\tfnstsw %%ax\n\tfstp %%st(0)" : "=a"(sw) : [x] "m"(x));
  return sw & 0x4700;
}

// x x 1.0 with precision control 0 (24-bit significand) and rounding to nearest.
static double hw_round_single(double x) {
  uint16_t saved, cw = 0x007F;
  double r;
  __asm__ volatile("fnstcw %[saved]\n\tfldcw %[cw]\n\tfldl %[x]\n\tfld1\n\tfmulp\n\tfstpl %[r]\n\tfldcw %[saved]"
                   : [saved] "=m"(saved), [r] "=m"(r)
                   : [cw] "m"(cw), [x] "m"(x));
  return r;
}

// Values around every rounding decision: ties, near-ties, signed zeros, tiny and huge magnitudes.
static std::vector<double> rounding_inputs(void) {
  std::vector<double> v = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 3.5, 0.3, -0.3, -1.7, 1e-300, -1e-300,
                           4.9e-324, 2147483647.5, -2147483648.4, -2147483648.5, 2147483648.0, 32767.5, -32768.5,
                           32768.0, 9.2233720368547758e18, -9.2233720368547758e18, 1e19, -1e19, 4503599627370495.5,
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 4000; i++) {
    int e = (int)(rng() % 70) - 5;
    double m = std::ldexp((double)(rng() >> 11), -53);  // [0, 1)
    double x = std::ldexp(1.0 + m, e);
    if (i % 4 == 0) x = std::floor(x) + 0.5;
    v.push_back(rng() & 1 ? -x : x);
  }
  return v;
}

TEST(X87Helpers, RoundRcMatchesFrndintInEveryMode) {
  for (uint16_t rc = 0; rc < 4; rc++) {
    uint16_t cw = (uint16_t)(0x037F | rc << 10);
    for (double x : rounding_inputs()) ASSERT_EQ(bits(x87_round_rc(x, cw)), bits(hw_frndint(x, cw))) << x << " rc " << rc;
  }
  EXPECT_EQ(bits(x87_round_rc(-0.5, 0x037F)), bits(-0.0));
  EXPECT_EQ(bits(x87_round_rc(0.3, 0x077F)), bits(0.0));
  EXPECT_EQ(x87_round_rc(-0.3, 0x077F), -1.0);
  EXPECT_EQ(bits(x87_round_rc(-0.3, 0x0B7F)), bits(-0.0));
  EXPECT_EQ(x87_round_rc(-1.7, 0x0F7F), -1.0);
}

TEST(X87Helpers, StoreIntMatchesFistpAndGivesTheIndefiniteInteger) {
  for (int width : {16, 32, 64})
    for (uint16_t rc = 0; rc < 4; rc++) {
      uint16_t cw = (uint16_t)(0x037F | rc << 10);
      uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
      for (double x : rounding_inputs())
        ASSERT_EQ((uint64_t)x87_store_int(x, cw, width) & mask, hw_fistp(x, cw, width))
            << x << " width " << width << " rc " << rc;
    }
  struct Case {
    double x;
    int width;
    uint64_t stored;
  };
  const Case cases[] = {
      {2147483647.5, 32, 0x80000000u},         {-2147483648.4, 32, 0x80000000u},
      {std::nan(""), 32, 0x80000000u},         {HUGE_VAL, 32, 0x80000000u},
      {-HUGE_VAL, 32, 0x80000000u},            {1e19, 64, 0x8000000000000000ull},
      {-9.2233720368547758e18, 64, 0x8000000000000000ull}, {32767.4, 16, 0x7FFF},
      {32767.5, 16, 0x8000},
  };
  for (const Case &c : cases) {
    uint64_t mask = c.width == 64 ? ~0ull : (1ull << c.width) - 1;
    EXPECT_EQ((uint64_t)x87_store_int(c.x, 0x037F, c.width) & mask, c.stored) << c.x;
  }
  EXPECT_EQ(x87_store_int(-2147483648.4, 0x037F, 32), -2147483648ll) << "the lowest value itself is in range";
}

TEST(X87Helpers, ExamineMatchesFxamOnDoubles) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double x : {0.0, -0.0, 1.0, -1.5, inf, -inf, std::nan(""), -std::nan(""), 1e300, -1e-300, 4.9e-324, -2.2e-310})
    EXPECT_EQ(x87_examine(x), hw_fxam(x)) << x;
  struct Case {
    double x;
    uint16_t cc;
  };
  const Case cases[] = {{-0.0, 0x4200}, {inf, 0x0500}, {-inf, 0x0700}, {std::nan(""), 0x0100},
                        {-std::nan(""), 0x0300}, {4.9e-324, 0x0400}, {-4.9e-324, 0x0600}, {-1.5, 0x0600}};
  for (const Case &c : cases) EXPECT_EQ(x87_examine(c.x), c.cc) << c.x;
}

TEST(X87Helpers, RoundToSingleMatchesPrecisionControlZero) {
  std::mt19937_64 rng(9);
  std::vector<double> v = {1.0 / 3.0, 1e30 * 1e30, 1e-20 * 1e-20, 3.4028235677973366e38, 1.1754942e-38, 0.1, -0.0};
  for (int i = 0; i < 20000; i++) {
    int e = (int)(rng() % 1600) - 800;
    double x = std::ldexp(1.0 + std::ldexp((double)(rng() >> 11), -53), e);
    v.push_back(rng() & 1 ? -x : x);
  }
  for (double x : v) ASSERT_EQ(bits(x87_round_to_single(x)), bits(hw_round_single(x))) << x;
  EXPECT_EQ(x87_round_to_single(1.0 / 3.0), 0.3333333432674408);
  EXPECT_EQ(x87_round_to_single(1e30 * 1e30), 9.999999857480176e59);
  EXPECT_EQ(x87_round_to_single(1e-20 * 1e-20), 9.999999744571597e-41);
  EXPECT_TRUE(std::isnan(x87_round_to_single(std::nan(""))));
  EXPECT_EQ(x87_round_to_single(-HUGE_VAL), -HUGE_VAL);
}
