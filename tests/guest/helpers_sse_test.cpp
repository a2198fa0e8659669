// SSE helpers against the host's SSE instructions (same semantics at the default control word),
// and against the documented results where the emulation differs (exact rsqrt, indefinite integers).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "guest/helpers.h"
#include "support/guest_memory_fixture.h"

Xmm128 second_file_addps(Xmm128 a, Xmm128 b);
int32_t second_file_cvtss2si(float f);

#include "sse_reference.h"

TEST(SseHelpers, PackedArithmeticMatchesTheHost) {
  std::vector<Xmm128> a = lanes(3000, 1), b = lanes(3000, 2);
  for (size_t i = 0; i < a.size(); i++) {
    ASSERT_TRUE(same(sse_addps(a[i], b[i]), hw_addps(a[i], b[i])));
    ASSERT_TRUE(same(sse_subps(a[i], b[i]), hw_subps(a[i], b[i])));
    ASSERT_TRUE(same(sse_mulps(a[i], b[i]), hw_mulps(a[i], b[i])));
    ASSERT_TRUE(same(sse_divps(a[i], b[i]), hw_divps(a[i], b[i])));
    ASSERT_TRUE(same(sse_minps(a[i], b[i]), of(_mm_min_ps(m(a[i]), m(b[i])))));
    ASSERT_TRUE(same(sse_maxps(a[i], b[i]), of(_mm_max_ps(m(a[i]), m(b[i])))));
    ASSERT_TRUE(same(sse_andps(a[i], b[i]), of(_mm_and_ps(m(a[i]), m(b[i])))));
    ASSERT_TRUE(same(sse_unpcklps(a[i], b[i]), of(_mm_unpacklo_ps(m(a[i]), m(b[i])))));
    ASSERT_TRUE(same(sse_unpckhps(a[i], b[i]), of(_mm_unpackhi_ps(m(a[i]), m(b[i])))));
    ASSERT_TRUE(same(sse_movhlps(a[i], b[i]), of(_mm_movehl_ps(m(a[i]), m(b[i])))));
    ASSERT_TRUE(same(sse_movlhps(a[i], b[i]), of(_mm_movelh_ps(m(a[i]), m(b[i])))));
  }
  // Two NaNs: the destination's survives (quieted), as on the guest; a C++ '+' may swap them.
  Xmm128 na = xmm_bits(0x7FC00001, 0x7F800001, 0, 0), nb = xmm_bits(0x7FC00002, 0x7FC00002, 0, 0);
  EXPECT_EQ(sse_addps(na, nb).u32[0], 0x7FC00001u);
  EXPECT_EQ(sse_mulps(na, nb).u32[1], 0x7FC00001u);
}

TEST(SseHelpers, MinMaxReturnTheSourceForNaNAndEqualOperands) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Xmm128 a = xmm(nan, 0.0f, 1.0f, -0.0f), b = xmm(3.0f, -0.0f, nan, 0.0f);
  Xmm128 mn = sse_minps(a, b), mx = sse_maxps(a, b);
  for (int l = 0; l < 4; l++) {
    EXPECT_EQ(mn.u32[l], b.u32[l]) << l;
    EXPECT_EQ(mx.u32[l], b.u32[l]) << l;
  }
  EXPECT_EQ(sse_minps(xmm(1, 5, 0, 0), xmm(2, 4, 0, 0)).f32[0], 1.0f);
  EXPECT_EQ(sse_maxps(xmm(1, 5, 0, 0), xmm(2, 4, 0, 0)).f32[1], 5.0f);
}

TEST(SseHelpers, RsqrtIsTheExactlyRoundedQuotientNotTheApproximation) {
  Xmm128 r = sse_rsqrtps(Xmm128{}, xmm(4.0f, 0.0f, -2.0f, 16.0f));
  EXPECT_EQ(r.f32[0], 0.5f);
  EXPECT_EQ(r.u32[1], 0x7F800000u);
  EXPECT_TRUE(std::isnan(r.f32[2]));
  EXPECT_EQ(r.f32[3], 0.25f);
  EXPECT_NE(of(_mm_rsqrt_ps(_mm_set1_ps(4.0f))).f32[0], 0.5f) << "the host's approximation differs";
  std::mt19937 rng(4);
  for (int i = 0; i < 10000; i++) {
    float f = std::ldexp((float)(rng() % 0x1000000), (int)(rng() % 120) - 80);
    ASSERT_EQ(sse_rsqrtps(Xmm128{}, xmm(f, f, f, f)).f32[2], 1.0f / std::sqrt(f)) << f;
  }
}

template <int S>
static bool shufps_matches(Xmm128 a, Xmm128 b) {
  return same(sse_shufps(a, b, S), of(_mm_shuffle_ps(m(a), m(b), S)));
}
template <int... S>
static int shufps_mismatches(Xmm128 a, Xmm128 b, std::integer_sequence<int, S...>) {
  return (0 + ... + (shufps_matches<S>(a, b) ? 0 : 1));
}

TEST(SseHelpers, ShufpsMatchesTheHostForEverySelector) {
  Xmm128 a = xmm_bits(0xA0, 0xA1, 0xA2, 0xA3), b = xmm_bits(0xB0, 0xB1, 0xB2, 0xB3);
  EXPECT_EQ(shufps_mismatches(a, b, std::make_integer_sequence<int, 256>{}), 0);
  EXPECT_TRUE(same(sse_shufps(a, a, 0x1B), xmm_bits(0xA3, 0xA2, 0xA1, 0xA0)));
  EXPECT_TRUE(same(sse_shufps(a, b, 0x44), xmm_bits(0xA0, 0xA1, 0xB0, 0xB1)));
}

TEST(SseHelpers, ScalarConversionMatchesTheHostInEveryRoundingMode) {
  std::vector<float> v = {2.5f, 3.5f, -2.5f, -0.5f, -1.9f, -0.0f, -0.4f, 1e-45f, 2147483648.0f, -2147483648.0f,
                          -2147483904.0f, 2147483520.0f, HUGE_VALF, -HUGE_VALF, std::nanf("")};
  std::mt19937 rng(6);
  for (int i = 0; i < 20000; i++) {
    uint32_t u = rng() % 2 ? rng() : (rng() & 0x80FFFFFF) | ((uint32_t)(100 + rng() % 60) << 23);
    float f;
    memcpy(&f, &u, 4);
    v.push_back(f);
  }
  GuestState &g = guest_state();
  for (uint32_t rc = 0; rc < 4; rc++) {
    g.mxcsr = 0x1F80 | rc << 13;
    for (float f : v) {
      ASSERT_EQ(sse_cvt_to_int32(f, 0), hw_cvtss2si(f, rc, 0)) << f << " rc " << rc;
      ASSERT_EQ(sse_cvt_to_int32(f, 1), hw_cvtss2si(f, rc, 1)) << f << " rc " << rc;
    }
  }
  g.mxcsr = 0x1F80;
  EXPECT_EQ(sse_cvt_to_int32(2.5f, 0), 2);
  EXPECT_EQ(sse_cvt_to_int32(3.5f, 0), 4);
  EXPECT_EQ(sse_cvt_to_int32(-1.9f, 1), -1);
  for (float f : {std::nanf(""), HUGE_VALF, -HUGE_VALF, 2147483648.0f, -2147483904.0f})
    EXPECT_EQ(sse_cvt_to_int32(f, 0), INT32_MIN) << f;
  g.mxcsr = 0x1F80 | 1 << 13;
  EXPECT_EQ(sse_cvt_to_int32(-0.5f, 0), -1);
  g.mxcsr = 0x1F80 | 2 << 13;
  EXPECT_EQ(sse_cvt_to_int32(1e-45f, 0), 1);
  EXPECT_EQ(second_file_cvtss2si(1e-45f), 1) << "the other file's copy reads the same thread's mxcsr";
  g.mxcsr = 0x1F80;
}

TEST(SseHelpers, PairConversionIgnoresTheGuestRoundingField) {
  GuestState &g = guest_state();
  g.mxcsr = 0x1F80 | 2 << 13;
  EXPECT_EQ(sse_cvtps2pi(2.5f, 3.5f, 0), 4ull << 32 | 2);
  EXPECT_EQ(sse_cvtps2pi(-1.7f, std::nanf(""), 1), 0x80000000ull << 32 | 0xFFFFFFFFull);
  EXPECT_EQ(sse_cvt_lane_int32(3e9f, 0), INT32_MIN);
  EXPECT_EQ(sse_cvt_lane_int32(-HUGE_VALF, 1), INT32_MIN);
  g.mxcsr = 0x1F80;
}

TEST(SseHelpers, MovesReadAndWriteOnlyTheirLanes) {
  GuestMemoryFixture mem;
  ASSERT_TRUE(mem.ok());
  float f;
  uint32_t snan = 0x7F800001;
  memcpy(&f, &snan, 4);
  EXPECT_TRUE(same(sse_load_ss(f), xmm_bits(snan, 0, 0, 0))) << "movss keeps the bits, signalling NaN included";
  EXPECT_TRUE(same(sse_zero128(), xmm_bits(0, 0, 0, 0)));
  guest_write64(0x1003, 0x2222222211111111ull);
  Xmm128 x = xmm_bits(1, 2, 3, 4);
  sse_load_half(&x, 0x1003, 1);
  EXPECT_TRUE(same(x, xmm_bits(1, 2, 0x11111111, 0x22222222)));
  sse_load_half(&x, 0x1003, 0);
  EXPECT_TRUE(same(x, xmm_bits(0x11111111, 0x22222222, 0x11111111, 0x22222222)));
  sse_store_half(0x2001, xmm_bits(5, 6, 7, 8), 1);
  EXPECT_EQ(guest_read64(0x2001), 8ull << 32 | 7);
  EXPECT_EQ(guest_read32(0x2009), 0u);
}

TEST(SseHelpers, TwoFilesUsingTheSameHelperLinkAndAgree) {
  Xmm128 a = xmm(1, 2, 3, 4), b = xmm(0.5f, 0.25f, -3, 1e30f);
  EXPECT_TRUE(same(second_file_addps(a, b), sse_addps(a, b)));
}
