// The SSE helpers of the instructions beyond the common set (square root, exact reciprocal, the
// other logic operations, compares, sign masks, integer pair conversion) and the explicit range
// check of a pair lane's conversion, against the host's instructions or expected values.
#include <gtest/gtest.h>

#include <cmath>

#include "guest/helpers.h"
#include "sse_reference.h"

TEST(SseOpsHelpers, LogicSqrtComparesAndMasksMatchTheHost) {
  std::vector<Xmm128> a = lanes(3000, 11), b = lanes(3000, 12);
  for (size_t i = 0; i < a.size(); i++) {
    ASSERT_TRUE(same(sse_sqrtps(a[i], b[i]), hw_sqrtps(a[i], b[i])));
    ASSERT_TRUE(same(sse_andnps(a[i], b[i]), of(_mm_andnot_ps(m(a[i]), m(b[i])))));
    ASSERT_TRUE(same(sse_orps(a[i], b[i]), of(_mm_or_ps(m(a[i]), m(b[i])))));
    ASSERT_TRUE(same(sse_xorps(a[i], b[i]), of(_mm_xor_ps(m(a[i]), m(b[i])))));
    ASSERT_EQ(sse_movmskps(a[i]), (uint32_t)_mm_movemask_ps(m(a[i])));
    const __m128 cmp[8] = {_mm_cmpeq_ps(m(a[i]), m(b[i])),  _mm_cmplt_ps(m(a[i]), m(b[i])),
                           _mm_cmple_ps(m(a[i]), m(b[i])),  _mm_cmpunord_ps(m(a[i]), m(b[i])),
                           _mm_cmpneq_ps(m(a[i]), m(b[i])), _mm_cmpnlt_ps(m(a[i]), m(b[i])),
                           _mm_cmpnle_ps(m(a[i]), m(b[i])), _mm_cmpord_ps(m(a[i]), m(b[i]))};
    for (uint32_t p = 0; p < 8; p++) ASSERT_TRUE(same(sse_cmpps(a[i], b[i], p), of(cmp[p]))) << p;
    // The guest processor reads the predicate's low three bits only.
    ASSERT_TRUE(same(sse_cmpps(a[i], b[i], 0xF9), of(cmp[1])));
  }
}

TEST(SseOpsHelpers, ReciprocalIsTheExactlyRoundedQuotient) {
  Xmm128 r = sse_rcpps(Xmm128{}, xmm(4.0f, -0.0f, 3.0f, HUGE_VALF));
  EXPECT_TRUE(same(r, xmm_bits(std::bit_cast<uint32_t>(0.25f), 0xFF800000u, 0x3EAAAAABu, 0)));
  EXPECT_EQ(r.u32[2], std::bit_cast<uint32_t>(1.0f / 3.0f));
  std::mt19937 rng(9);
  for (int i = 0; i < 10000; i++) {
    float f = std::bit_cast<float>((uint32_t)rng());
    if (std::isnan(f)) continue;
    ASSERT_EQ(sse_rcpps(Xmm128{}, xmm(f, f, f, f)).u32[1], std::bit_cast<uint32_t>(1.0f / f)) << f;
  }
}

TEST(SseOpsHelpers, PairLaneConversionChecksNaNAndRangeAndMatchesTheHost) {
  std::vector<float> v = {0.5f, 1.5f, -0.5f, -2.5f, 2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f,
                          std::nanf(""), -std::nanf(""), HUGE_VALF, -HUGE_VALF, 1e-45f, -0.0f, 3e9f, -3e9f};
  std::mt19937 rng(8);
  for (int i = 0; i < 20000; i++) {
    uint32_t u = rng() % 2 ? rng() : (rng() & 0x80FFFFFF) | ((uint32_t)(100 + rng() % 60) << 23);
    v.push_back(std::bit_cast<float>(u));
  }
  for (float f : v) {
    ASSERT_EQ(sse_cvt_lane_int32(f, 0), hw_cvtss2si(f, 0, 0)) << f;
    ASSERT_EQ(sse_cvt_lane_int32(f, 1), hw_cvtss2si(f, 0, 1)) << f;
  }
  EXPECT_EQ(sse_cvt_lane_int32(-2147483648.0f, 0), INT32_MIN) << "the valid value at the edge";
  EXPECT_EQ(sse_cvt_lane_int32(2147483520.0f, 1), 2147483520);
}

TEST(SseOpsHelpers, IntegerPairConvertsIntoTheLowLanes) {
  Xmm128 r = sse_cvtpi2ps(xmm_bits(1, 2, 3, 4), (uint64_t)(uint32_t)-3 << 32 | 16777217u);
  EXPECT_TRUE(same(r, xmm_bits(std::bit_cast<uint32_t>(16777216.0f), std::bit_cast<uint32_t>(-3.0f), 3, 4)));
  r = sse_cvtpi2ps(Xmm128{}, 0x7FFFFFFFull << 32 | 0x80000000u);
  EXPECT_EQ(r.f32[0], -2147483648.0f);
  EXPECT_EQ(r.f32[1], 2147483648.0f) << "rounded to nearest";
}
