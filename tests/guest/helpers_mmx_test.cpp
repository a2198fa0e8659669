// MMX helpers against the host's own MMX instructions, and the documented edge cases.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "guest/helpers.h"
#include "support/guest_memory_fixture.h"

// One MMX instruction on mm0 (a) and mm1 (b), through memory so the compiler cannot rewrite it.
#define HW_MMX(name, insn)                                                                          \
  static uint64_t name(uint64_t a, uint64_t b) {                                                    \
    uint64_t r;                                                                                     \
    __asm__ volatile("movq %1, %%mm0\n\tmovq %2, %%mm1\n\t" insn " %%mm1, %%mm0\n\tmovq %%mm0, %0\n\temms" \
                     : "=m"(r)                                                                      \
                     : "m"(a), "m"(b)                                                               \
                     : "mm0", "mm1");                                                               \
    return r;                                                                                       \
  }
HW_MMX(hw_paddw, "paddw")
HW_MMX(hw_paddd, "paddd")
HW_MMX(hw_pmullw, "pmullw")
HW_MMX(hw_paddusb, "paddusb")
HW_MMX(hw_psubusb, "psubusb")
HW_MMX(hw_pavgb, "pavgb")
HW_MMX(hw_psraw, "psraw")
HW_MMX(hw_psrlw, "psrlw")
HW_MMX(hw_pslld, "pslld")
HW_MMX(hw_psrld, "psrld")
HW_MMX(hw_psrlq, "psrlq")
HW_MMX(hw_pand, "pand")
HW_MMX(hw_por, "por")
HW_MMX(hw_pxor, "pxor")
HW_MMX(hw_packssdw, "packssdw")
HW_MMX(hw_packuswb, "packuswb")
HW_MMX(hw_punpcklbw, "punpcklbw")
HW_MMX(hw_punpckhbw, "punpckhbw")
HW_MMX(hw_punpcklwd, "punpcklwd")
HW_MMX(hw_paddb, "paddb")
HW_MMX(hw_psubb, "psubb")
HW_MMX(hw_psubw, "psubw")
HW_MMX(hw_psubd, "psubd")
HW_MMX(hw_paddsb, "paddsb")
HW_MMX(hw_paddsw, "paddsw")
HW_MMX(hw_psubsb, "psubsb")
HW_MMX(hw_psubsw, "psubsw")
HW_MMX(hw_paddusw, "paddusw")
HW_MMX(hw_psubusw, "psubusw")
HW_MMX(hw_pmulhw, "pmulhw")
HW_MMX(hw_pmulhuw, "pmulhuw")
HW_MMX(hw_pmaddwd, "pmaddwd")
HW_MMX(hw_pcmpeqb, "pcmpeqb")
HW_MMX(hw_pcmpeqw, "pcmpeqw")
HW_MMX(hw_pcmpeqd, "pcmpeqd")
HW_MMX(hw_pcmpgtb, "pcmpgtb")
HW_MMX(hw_pcmpgtw, "pcmpgtw")
HW_MMX(hw_pcmpgtd, "pcmpgtd")
HW_MMX(hw_pandn, "pandn")
HW_MMX(hw_pavgw, "pavgw")
HW_MMX(hw_pminub, "pminub")
HW_MMX(hw_pmaxub, "pmaxub")
HW_MMX(hw_pminsw, "pminsw")
HW_MMX(hw_pmaxsw, "pmaxsw")
HW_MMX(hw_psadbw, "psadbw")
HW_MMX(hw_psllw, "psllw")
HW_MMX(hw_psllq, "psllq")
HW_MMX(hw_psrad, "psrad")
HW_MMX(hw_packsswb, "packsswb")
HW_MMX(hw_punpckhwd, "punpckhwd")
HW_MMX(hw_punpckldq, "punpckldq")
HW_MMX(hw_punpckhdq, "punpckhdq")

typedef uint64_t (*Op)(uint64_t, uint64_t);
struct OpPair {
  const char *name;
  Op mine, hw;
  bool count;  // b is a shift count
};

static const OpPair ops[] = {
    {"paddw", mmx_paddw, hw_paddw, false},       {"paddd", mmx_paddd, hw_paddd, false},
    {"pmullw", mmx_pmullw, hw_pmullw, false},    {"paddusb", mmx_paddusb, hw_paddusb, false},
    {"psubusb", mmx_psubusb, hw_psubusb, false}, {"pavgb", mmx_pavgb, hw_pavgb, false},
    {"psraw", mmx_psraw, hw_psraw, true},        {"psrlw", mmx_psrlw, hw_psrlw, true},
    {"pslld", mmx_pslld, hw_pslld, true},        {"psrld", mmx_psrld, hw_psrld, true},
    {"psrlq", mmx_psrlq, hw_psrlq, true},        {"pand", mmx_pand, hw_pand, false},
    {"por", mmx_por, hw_por, false},             {"pxor", mmx_pxor, hw_pxor, false},
    {"packssdw", mmx_packssdw, hw_packssdw, false}, {"packuswb", mmx_packuswb, hw_packuswb, false},
    {"punpcklbw", mmx_punpcklbw, hw_punpcklbw, false}, {"punpckhbw", mmx_punpckhbw, hw_punpckhbw, false},
    {"punpcklwd", mmx_punpcklwd, hw_punpcklwd, false},
    {"paddb", mmx_paddb, hw_paddb, false},       {"psubb", mmx_psubb, hw_psubb, false},
    {"psubw", mmx_psubw, hw_psubw, false},       {"psubd", mmx_psubd, hw_psubd, false},
    {"paddsb", mmx_paddsb, hw_paddsb, false},    {"paddsw", mmx_paddsw, hw_paddsw, false},
    {"psubsb", mmx_psubsb, hw_psubsb, false},    {"psubsw", mmx_psubsw, hw_psubsw, false},
    {"paddusw", mmx_paddusw, hw_paddusw, false}, {"psubusw", mmx_psubusw, hw_psubusw, false},
    {"pmulhw", mmx_pmulhw, hw_pmulhw, false},    {"pmulhuw", mmx_pmulhuw, hw_pmulhuw, false},
    {"pmaddwd", mmx_pmaddwd, hw_pmaddwd, false}, {"pcmpeqb", mmx_pcmpeqb, hw_pcmpeqb, false},
    {"pcmpeqw", mmx_pcmpeqw, hw_pcmpeqw, false}, {"pcmpeqd", mmx_pcmpeqd, hw_pcmpeqd, false},
    {"pcmpgtb", mmx_pcmpgtb, hw_pcmpgtb, false}, {"pcmpgtw", mmx_pcmpgtw, hw_pcmpgtw, false},
    {"pcmpgtd", mmx_pcmpgtd, hw_pcmpgtd, false}, {"pandn", mmx_pandn, hw_pandn, false},
    {"pavgw", mmx_pavgw, hw_pavgw, false},       {"pminub", mmx_pminub, hw_pminub, false},
    {"pmaxub", mmx_pmaxub, hw_pmaxub, false},    {"pminsw", mmx_pminsw, hw_pminsw, false},
    {"pmaxsw", mmx_pmaxsw, hw_pmaxsw, false},    {"psadbw", mmx_psadbw, hw_psadbw, false},
    {"psllw", mmx_psllw, hw_psllw, true},        {"psllq", mmx_psllq, hw_psllq, true},
    {"psrad", mmx_psrad, hw_psrad, true},        {"packsswb", mmx_packsswb, hw_packsswb, false},
    {"punpckhwd", mmx_punpckhwd, hw_punpckhwd, false}, {"punpckldq", mmx_punpckldq, hw_punpckldq, false},
    {"punpckhdq", mmx_punpckhdq, hw_punpckhdq, false},
};

TEST(MmxHelpers, EveryOperationMatchesTheHostInstruction) {
  std::mt19937_64 rng(3);
  const uint64_t counts[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 1ull << 32, 1ull << 63, ~0ull};
  for (const OpPair &op : ops)
    for (int i = 0; i < 3000; i++) {
      uint64_t a = rng(), b = rng();
      if (i % 3 == 0) a &= 0x00FF00FF80008000ull | rng();  // saturation edges
      if (op.count) b = i < 16 ? counts[i] : rng() % 80;
      ASSERT_EQ(op.mine(a, b), op.hw(a, b)) << op.name << " " << std::hex << a << " " << b;
    }
}

static uint64_t hw_pshufw_1b(uint64_t a) {
  uint64_t r;
  __asm__ volatile("movq %1, %%mm0\n\tpshufw $0x1B, %%mm0, %%mm1\n\tmovq %%mm1, %0\n\temms" : "=m"(r) : "m"(a) : "mm0", "mm1");
  return r;
}
static uint32_t hw_pextrw_5(uint64_t a) {
  uint32_t r;
  __asm__ volatile("movq %1, %%mm0\n\tpextrw $5, %%mm0, %0\n\temms" : "=r"(r) : "m"(a) : "mm0");
  return r;
}

TEST(MmxHelpers, WordSelectionAndSaturation) {
  const uint64_t a = 0x4444333322221111ull;
  EXPECT_EQ(mmx_pshufw(a, 0x1B), hw_pshufw_1b(a));
  EXPECT_EQ(mmx_pshufw(a, 0xE4), a);
  EXPECT_EQ(mmx_pshufw(a, 0x00), 0x1111111111111111ull);
  EXPECT_EQ(mmx_pextrw(a, 5), hw_pextrw_5(a));
  EXPECT_EQ(mmx_pextrw(a, 5), 0x2222u) << "index 5 selects word 1";
  EXPECT_EQ(mmx_sat_s16(40000), 0x7FFF);
  EXPECT_EQ(mmx_sat_s16(-40000), 0x8000);
  EXPECT_EQ(mmx_sat_s16(-5), 0xFFFB);
  EXPECT_EQ(mmx_sat_u8(300), 255);
  EXPECT_EQ(mmx_sat_u8(-1), 0);
  EXPECT_EQ(mmx_packssdw((uint64_t)(uint32_t)-40000 << 32 | 40000, 0), 0x80007FFFull);
  EXPECT_EQ(mmx_packuswb(0xFF800100ull, 0) & 0xFFFF, 0x00FFu);
  EXPECT_EQ(mmx_pavgb(0xFF00, 0xFF01) & 0xFFFF, 0xFF01u);
  EXPECT_EQ(mmx_paddusb(200, 100) & 0xFF, 255u);
  EXPECT_EQ(mmx_psubusb(100, 200) & 0xFF, 0u);
  EXPECT_EQ(mmx_pmullw(0x8000, 2) & 0xFFFF, 0u);
  EXPECT_EQ(mmx_psraw(0x8000000080000000ull, 40), 0xFFFF0000FFFF0000ull);
  for (uint64_t c : {16ull, 100ull}) EXPECT_EQ(mmx_psrlw(~0ull, c), 0u);
  EXPECT_EQ(mmx_pslld(~0ull, 32), 0u);
  EXPECT_EQ(mmx_psrld(~0ull, 32), 0u);
  EXPECT_EQ(mmx_psrlq(~0ull, 64), 0u);
  EXPECT_EQ(mmx_movd(0xFFFFFFFFu), 0xFFFFFFFFull);
}

// pinsrw with index i (an immediate) and pmovmskb, on the host.
#define HW_PINSRW(i)                                                                                      \
  [](uint64_t a, uint32_t v) {                                                                            \
    uint64_t r;                                                                                           \
    __asm__ volatile("movq %1, %%mm0\n\tpinsrw $" #i ", %2, %%mm0\n\tmovq %%mm0, %0\n\temms"           \
                     : "=m"(r) : "m"(a), "r"(v) : "mm0");                                                 \
    return r;                                                                                             \
  }
static uint32_t hw_pmovmskb(uint64_t a) {
  uint32_t r;
  __asm__ volatile("movq %1, %%mm0\n\tpmovmskb %%mm0, %0\n\temms" : "=r"(r) : "m"(a) : "mm0");
  return r;
}

TEST(MmxHelpers, WordInsertionAndByteMasksMatchTheHost) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 500; i++) {
    uint64_t a = rng();
    uint32_t v = (uint32_t)rng();
    ASSERT_EQ(mmx_pinsrw(a, v, 0), HW_PINSRW(0)(a, v));
    ASSERT_EQ(mmx_pinsrw(a, v, 2), HW_PINSRW(2)(a, v));
    ASSERT_EQ(mmx_pinsrw(a, v, 7), HW_PINSRW(7)(a, v)) << "index 7 selects word 3";
    ASSERT_EQ(mmx_pmovmskb(a), hw_pmovmskb(a));
  }
}

TEST(MmxHelpers, MaskedStoreWritesOnlySelectedBytes) {
  GuestMemoryFixture mem;
  ASSERT_TRUE(mem.ok());
  std::mt19937_64 rng(9);
  for (int i = 0; i < 200; i++) {
    uint64_t v = rng(), mask = rng() & 0x8080808080808080ull;
    uint8_t host[8];
    memset(host, 0xEE, 8);
    memset(mem.host(0x6001), 0xEE, 8);
    __asm__ volatile("movq %1, %%mm0\n\tmovq %2, %%mm1\n\tmaskmovq %%mm1, %%mm0\n\temms"
                     : "+m"(host) : "m"(v), "m"(mask), "D"(host) : "mm0", "mm1", "memory");
    mmx_maskmovq(0x6001, v, mask);
    ASSERT_EQ(memcmp(mem.host(0x6001), host, 8), 0) << std::hex << v << " " << mask;
  }
}

TEST(MmxHelpers, QuadwordMovesAreOneAccessAndLeaveTheX87Alone) {
  GuestMemoryFixture mem;
  ASSERT_TRUE(mem.ok());
  GuestState &g = guest_state();
  g = GuestState{};
  mmx_store64(0x5003, 0x0102030405060708ull);
  EXPECT_EQ(mem.host(0x5003)[0], 0x08);
  g.mmx[2] = mmx_load64(0x5003);
  EXPECT_EQ(g.mmx[2], 0x0102030405060708ull);
  EXPECT_EQ(g.fpu_top, 0);
  EXPECT_EQ(g.fpu_cc, 0x4000u);
  for (double d : g.fpu_st) EXPECT_EQ(d, 0.0);
  g = GuestState{};
}
