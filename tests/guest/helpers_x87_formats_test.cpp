// The x87 helpers of the memory formats and the exact operations (extended reals, packed BCD,
// fscale, fxtract, fprem and fprem1) against the host's x87 unit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "guest/helpers.h"
#include "support/guest_memory_fixture.h"

static uint64_t bits(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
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
      if (std::isfinite(x) && std::isfinite(y) && x != 0.0 && y != 0.0 && std::ilogb(x) - std::ilogb(y) >= 63) continue;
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

// fbstp of x under cw on the host: the ten bytes it writes.
static std::vector<uint8_t> hw_fbstp(double x, uint16_t cw) {
  uint16_t saved;
  unsigned char m[10];
  __asm__ volatile("fnstcw %[saved]\n\tfldcw %[cw]\n\tfldl %[x]\n\tfbstp %[m]\n\tfldcw %[saved]"
                   : [saved] "=m"(saved), [m] "=m"(m) : [cw] "m"(cw), [x] "m"(x));
  return std::vector<uint8_t>(m, m + 10);
}

TEST(X87Helpers, PackedBcdMatchesFbstpAndFbld) {
  GuestMemoryFixture mem;
  ASSERT_TRUE(mem.ok());
  std::mt19937_64 rng(17);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {0.0, -0.0, 0.5, -0.5, 1.5, 2.5, -0.3, 0.7, 1e18, -1e18, 999999999999999872.0,
                           999999999999999999.4, -999999999999999872.0, inf, -inf, std::nan(""), 1e-300, 1e19};
  for (int i = 0; i < 3000; i++) {
    double x = std::ldexp(1.0 + std::ldexp((double)(rng() >> 11), -53), (int)(rng() % 64) - 4);
    if (i % 3 == 0) x = std::floor(x) + 0.5;
    v.push_back(rng() & 1 ? -x : x);
  }
  for (uint16_t rc = 0; rc < 4; rc++) {
    uint16_t cw = (uint16_t)(0x037F | rc << 10);
    for (double x : v) {
      x87_store_bcd(0x2000, x, cw);
      std::vector<uint8_t> ours(mem.host(0x2000), mem.host(0x2000) + 10), hw = hw_fbstp(x, cw);
      ASSERT_EQ(ours, hw) << x << " rc " << rc;
      // Valid BCD loads back as the processor loads it (the indefinite's digits are not valid).
      if (std::fabs(x87_round_rc(x, cw)) >= 1e18 || std::isnan(x)) continue;
      double loaded;
      __asm__ volatile("fbld %[m]\n\tfstpl %[r]" : [r] "=m"(loaded) : [m] "m"(*(const unsigned char(*)[10])hw.data()));
      ASSERT_EQ(bits(x87_load_bcd(0x2000)), bits(loaded)) << x << " rc " << rc;
    }
  }
}
