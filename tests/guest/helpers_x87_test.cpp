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

// fld m80 then fstp m64 on the host's x87: the extended real rounded once to a double.
static double hw_from_m80(uint64_t s, uint16_t se) {
  unsigned char m[10];
  memcpy(m, &s, 8);
  memcpy(m + 8, &se, 2);
  double r;
  __asm__ volatile("fldt %[m]\n\tfstpl %[r]" : [r] "=m"(r) : [m] "m"(m));
  return r;
}

TEST(X87Helpers, ExtendedRealsConvertAsTheProcessorDoes) {
  std::mt19937_64 rng(11);
  std::vector<std::pair<uint64_t, uint16_t>> v = {
      {0x8000000000000000ull, 0x3FFF}, {0x8000000000000000ull, 0xC000}, {0x8000000000000000ull, 0x7FFF},
      {0xC000000000000000ull, 0xFFFF}, {0xC000000000000123ull, 0x7FFF}, {0xC40000000000001ull | (1ull << 63), 0x3BD1},
      {0x8000000000000000ull, 0x7F00}, {0xFFFFFFFFFFFFFFFFull, 0x43FE}, {0x8000000000000001ull, 0x0001}};
  for (int i = 0; i < 20000; i++) {
    // Normal significands around the double range's edges and inside it, and quiet NaNs.
    uint64_t s = rng() | (1ull << 63);
    int ex = i % 10 == 0 ? 0x7FFF : 16383 + (int)(rng() % 2300) - 1150;
    if (ex == 0x7FFF) s |= 1ull << 62;
    v.push_back({s, (uint16_t)(ex | (rng() & 1 ? 0x8000 : 0))});
  }
  for (const auto &[s, se] : v) {
    ASSERT_EQ(bits(x87_from_m80(s, se)), bits(hw_from_m80(s, se))) << std::hex << s << " " << se;
    // Every double is an extended real: the processor's widening and back.
    double d = hw_from_m80(s, se);
    uint64_t ws;
    uint16_t wse;
    x87_to_m80(d, &ws, &wse);
    unsigned char m[10];
    __asm__ volatile("fldl %[d]\n\tfstpt %[m]" : [m] "=m"(m) : [d] "m"(d));
    uint64_t hs;
    uint16_t hse;
    memcpy(&hs, m, 8);
    memcpy(&hse, m + 8, 2);
    ASSERT_EQ(ws, hs) << d;
    ASSERT_EQ(wse, hse) << d;
  }
}

// Doubles of random sign and magnitude, and the special values.
static std::vector<double> operands(std::mt19937_64 &rng, int count, int min_exp, int max_exp) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {0.0, -0.0, 1.0, -1.0, 2.5, inf, -inf, std::nan(""), 4.9e-324, -1.7976931348623157e308};
  for (int i = 0; i < count; i++) {
    double x = std::ldexp(1.0 + std::ldexp((double)(rng() >> 11), -53), min_exp + (int)(rng() % (max_exp - min_exp)));
    v.push_back(rng() & 1 ? -x : x);
  }
  return v;
}

TEST(X87Helpers, ScaleExtractAndRemainderMatchTheProcessor) {
  std::mt19937_64 rng(13);
  std::vector<double> xs = operands(rng, 300, -1060, 1020);
  std::vector<double> counts = {2.9, -2.9, 0.0, -0.0, 1e10, -1e10, 2147483648.5, -2147483649.0, 3000.0, -1100.5};
  for (int i = 0; i < 40; i++) counts.push_back((double)(int)(rng() % 4200) - 2100.0 + 0.25);
  for (double x : xs) {
    for (double n : counts) {
      double hw;
      __asm__ volatile("fldl %[n]\n\tfldl %[x]\n\tfscale\n\tfstpl %[r]\n\tfstp %%st(0)" : [r] "=m"(hw) : [x] "m"(x), [n] "m"(n));
      ASSERT_EQ(bits(x87_scale(x, n)), bits(hw)) << x << " by " << n;
    }
    double hs, he, s;
    __asm__ volatile("fldl %[x]\n\tfxtract\n\tfstpl %[s]\n\tfstpl %[e]" : [s] "=m"(hs), [e] "=m"(he) : [x] "m"(x));
    double e = x87_extract(x, &s);
    ASSERT_EQ(bits(s), bits(hs)) << x;
    ASSERT_EQ(bits(e), bits(he)) << x;
  }
  // Remainders whose exponents differ by less than 64: the processor completes them in one step.
  std::vector<double> ys = operands(rng, 200, -40, 40);
  for (double x : operands(rng, 200, -30, 60))
    for (double y : ys) {
      if (std::isfinite(x) && std::isfinite(y) && y != 0.0 && std::ilogb(x) - std::ilogb(y) >= 63) continue;
      for (int nearest : {0, 1}) {
        double hw;
        uint16_t sw;
        if (nearest)
          __asm__ volatile("fld1\n\tfldz\n\tfcompp\n\tfldl %[y]\n\tfldl %[x]\n\tfprem1\n\tfnstsw %%ax\n\tfstpl %[r]\n\tfstp %%st(0)"
                           : [r] "=m"(hw), "=a"(sw) : [x] "m"(x), [y] "m"(y));
        else
          __asm__ volatile("fld1\n\tfldz\n\tfcompp\n\tfldl %[y]\n\tfldl %[x]\n\tfprem\n\tfnstsw %%ax\n\tfstpl %[r]\n\tfstp %%st(0)"
                           : [r] "=m"(hw), "=a"(sw) : [x] "m"(x), [y] "m"(y));
        uint32_t cc = 0x0100;  // as the compare ahead of it leaves them: an invalid operand keeps them
        ASSERT_EQ(bits(x87_remainder(x, y, nearest, &cc)), bits(hw)) << x << " by " << y << " nearest " << nearest;
        ASSERT_EQ(cc, sw & 0x4700u) << x << " by " << y << " nearest " << nearest;
      }
    }
}
