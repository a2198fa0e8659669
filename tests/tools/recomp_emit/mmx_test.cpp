// MMX translations: the corpus routines of mmx_cases.asm run natively and translated and must
// agree on edge and random operands; the documented edge values are checked on the translated
// run, and so is the separation of the mm registers from the x87 stack, which on the processor
// share storage.
#include "corpus_runs.h"
#include "run_output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

std::string hex(uint64_t v) { return runner_hex(v); }

// Stack arguments: each u64 as two dwords (low first), then the dwords.
std::vector<std::string> args_of(std::initializer_list<uint64_t> quads, std::initializer_list<uint32_t> dwords = {}) {
  std::vector<std::string> a;
  for (uint64_t q : quads) a.insert(a.end(), {"--arg", hex(q & 0xFFFFFFFFu), "--arg", hex(q >> 32)});
  for (uint32_t d : dwords) a.insert(a.end(), {"--arg", hex(d)});
  return a;
}

// The mmx_cases runs, with `out` and `sep` dumped.
struct Mmx : CorpusRuns {
  Mmx() : CorpusRuns("mmx_cases") {
    if (p.loaded)
      always = {"--dump", hex(corpus_symbol(p, "out")), "1024", "--dump", hex(corpus_symbol(p, "sep")), "256"};
  }
};

// Both runs of `r` end normally, the translated one without reports, with the same registers and
// the same quadwords in each dump at `dumps` (the routines' flags are not compared: MMX leaves
// EFLAGS alone).
void expect_same_runs(const CorpusRuns &c, const CorpusRun &r, const std::vector<uint32_t> &dumps) {
  std::string what = r.routine;
  for (const std::string &s : r.extra) what += " " + s;
  ProgramRun n = c.native(r.routine, r.extra), t = c.translated(r.routine, r.extra);
  ASSERT_EQ(n.exit_code, 0) << what << ": " << n.err;
  ASSERT_EQ(t.exit_code, 0) << what << ": " << t.err;
  EXPECT_EQ(t.err, "") << what;
  EXPECT_EQ(output_without(n.out, {"cf", "flags", "mem"}), output_without(t.out, {"cf", "flags", "mem"})) << what;
  for (uint32_t va : dumps) {
    std::vector<uint8_t> nb = run_dump(n, va), tb = run_dump(t, va);
    ASSERT_EQ(nb.size(), tb.size()) << what;
    ASSERT_FALSE(nb.empty()) << what;
    for (size_t q = 0; q + 8 <= nb.size(); q += 8)
      EXPECT_EQ(hex(bytes_at<uint64_t>(nb, q)), hex(bytes_at<uint64_t>(tb, q))) << what << ": the quadword at +" << q;
  }
}

// Operand pairs that reach the lane edges: byte and word signs and saturation limits, dwords
// beyond the word range, all ones, averages that round up, products that wrap.
const std::pair<uint64_t, uint64_t> kEdgePairs[] = {
    {0x7F80FF0001FF7F80ull, 0x0180FF01FF017F7Full},  // bytes 0, 1, 0x7F, 0x80, 0xFF
    {0x7FFF8000FFFF0001ull, 0x00018000FFFF7FFFull},  // words at their limits
    {0xFFFF63C000009C40ull, 0x7FFFFFFF80000000ull},  // dwords 40000, -40000; int32 limits
    {0xFF8001000000FFFFull, 0x00FF007F0080FF7Full},  // words 0xFFFF, 0, 0x0100, 0xFF80
    {0x8000800080008000ull, 0x8000800080008000ull},  // pmaddwd's wrapping sum
    {~0ull, ~0ull},
    {0, 0x0101010101010101ull},
    {0x64646464C8C8C8C8ull, 0xC8C8C8C864646464ull},  // 100 and 200
    {0x0000000000008000ull, 0x0000000000000002ull},
    {0x0123456789ABCDEFull, 0x0123456789ABCDEFull},
};

TEST(Mmx, TranslationsAgreeWithTheProcessor) {
  Mmx x;
  ASSERT_TRUE(x.p.loaded);
  std::vector<CorpusRun> runs;
  std::mt19937_64 rng(11);
  std::vector<std::pair<uint64_t, uint64_t>> pairs(std::begin(kEdgePairs), std::end(kEdgePairs));
  for (int i = 0; i < 12; ++i) pairs.push_back({rng(), rng()});
  for (const auto &[a, b] : pairs) {
    runs.push_back({"mmx_binary", args_of({a, b})});
    runs.push_back({"mmx_masked_store", args_of({a, b})});
    runs.push_back({"mmx_moves", args_of({a, b}, {static_cast<uint32_t>(b >> 16)})});
  }
  // Counts are unsigned 64-bit: beyond the lane width, with high dword bits, all ones.
  const uint64_t counts[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 1ull << 32, 1ull << 63, ~0ull};
  for (uint64_t c : counts)
    for (uint64_t a : {0x80017FFFFFFF0010ull, 0x7FFFFFFF80000001ull}) runs.push_back({"mmx_shifts", args_of({a, c})});
  for (const CorpusRun &r : runs) expect_same_runs(x, r, {corpus_symbol(x.p, "out"), corpus_symbol(x.p, "sep")});
}

TEST(Mmx, EdgeCasesHoldTheirValues) {
  Mmx x;
  ASSERT_TRUE(x.p.loaded);
  const uint32_t out = corpus_symbol(x.p, "out");
  auto binary = [&](uint64_t a, uint64_t b) { return run_dump(x.translated("mmx_binary", args_of({a, b})), out); };
  // Slot k of mmx_binary: the memory form at 16k, the register form at 16k + 8.
  enum { PADDUSB = 5, PSUBUSB = 12, PMULLW = 14, PMADDWD = 17, PANDN = 25, PACKSSDW = 29, PACKUSWB = 30, PAVGB = 37 };
  struct Expect {
    uint64_t a, b;
    int slot;
    uint64_t mask, value;
  };
  const Expect expects[] = {
      {0xFFFF63C000009C40ull, 0, PACKSSDW, 0xFFFFFFFFull, 0x80007FFFull},  // 40000 and -40000 saturated
      {0xFF8001000000FFFFull, 0, PACKUSWB, 0xFFFFFFFFull, 0x00FF0000ull},  // 0xFFFF 0, 0 0, 0x0100 255, 0xFF80 0
      {~0ull, ~0ull, PAVGB, ~0ull, ~0ull},                                  // avg(255, 255) = 255
      {0, 0x0101010101010101ull, PAVGB, ~0ull, 0x0101010101010101ull},     // avg(0, 1) = 1
      {200, 100, PADDUSB, 0xFF, 255},
      {100, 200, PSUBUSB, 0xFF, 0},
      {0x8000, 2, PMULLW, 0xFFFF, 0},
      {0x8000800080008000ull, 0x8000800080008000ull, PMADDWD, ~0ull, 0x8000000080000000ull},
      {0x00FF00FF00FF00FFull, 0x0F0F0F0F0F0F0F0Full, PANDN, ~0ull, 0x0F000F000F000F00ull},  // ~a & b
  };
  for (const Expect &e : expects) {
    std::vector<uint8_t> b = binary(e.a, e.b);
    EXPECT_EQ(bytes_at<uint64_t>(b, 16 * e.slot) & e.mask, e.value) << "slot " << e.slot << " " << hex(e.a);
    EXPECT_EQ(bytes_at<uint64_t>(b, 16 * e.slot + 8) & e.mask, e.value) << "slot " << e.slot << " register form";
  }
  // A destination that is also the source is read whole first: pxor and psubb give 0, pcmpeqb all
  // ones, pandn 0.
  std::vector<uint8_t> same = binary(0x0123456789ABCDEFull, 0);
  EXPECT_EQ(bytes_at<uint64_t>(same, 768 + 0), 0u);
  EXPECT_EQ(bytes_at<uint64_t>(same, 768 + 8), ~0ull);
  EXPECT_EQ(bytes_at<uint64_t>(same, 768 + 16), 0u);
  EXPECT_EQ(bytes_at<uint64_t>(same, 768 + 24), 0u);

  // Shifts by counts from a register and from memory (slots 16k and 16k+8).
  auto shifts = [&](uint64_t a, uint64_t c) { return run_dump(x.translated("mmx_shifts", args_of({a, c})), out); };
  enum { PSLLW, PSLLD, PSLLQ, PSRLW, PSRLD, PSRLQ, PSRAW, PSRAD };
  struct Shift {
    uint64_t a, count;
    int slot;
    uint64_t value;
  };
  const Shift shift_cases[] = {
      {0x8000000080000000ull, 40, PSRAW, 0xFFFF0000FFFF0000ull}, {~0ull, 16, PSRLW, 0},
      {~0ull, 32, PSLLD, 0},  {~0ull, 32, PSRLD, 0},  {~0ull, 64, PSRLQ, 0},  {~0ull, 64, PSLLQ, 0},
      {0x8000000000000001ull, 1ull << 32, PSRAD, 0xFFFFFFFF00000000ull},  // a high count bit: as 31
      {~0ull, 15, PSLLW, 0x8000800080008000ull}, {0x8000000000000000ull, 63, PSRLQ, 1},
  };
  for (const Shift &s : shift_cases) {
    std::vector<uint8_t> b = shifts(s.a, s.count);
    EXPECT_EQ(bytes_at<uint64_t>(b, 16 * s.slot), s.value) << "shift " << s.slot << " by " << s.count;
    EXPECT_EQ(bytes_at<uint64_t>(b, 16 * s.slot + 8), s.value) << "shift " << s.slot << " by m64 " << s.count;
  }
  // Immediate counts 0, 1, 15, 16, 31, 32, 63, 64, 255 at 128 + 8 * (9k + i): psraw by 255 keeps the sign.
  std::vector<uint8_t> imm = shifts(0x80017FFFFFFF0010ull, 0);
  EXPECT_EQ(bytes_at<uint64_t>(imm, 128 + 8 * (9 * PSRAW + 8)), 0xFFFF0000FFFF0000ull);
  EXPECT_EQ(bytes_at<uint64_t>(imm, 128 + 8 * (9 * PSRLQ + 0)), 0x80017FFFFFFF0010ull);
  EXPECT_EQ(bytes_at<uint64_t>(imm, 128 + 8 * (9 * PSLLQ + 7)), 0u);

  // Moves and word selection (a = 0x4444333322221111).
  ProgramRun moves = x.translated("mmx_moves", args_of({0x4444333322221111ull, 0x8888777766665555ull}, {0x89ABCDEF}));
  std::vector<uint8_t> m = run_dump(moves, out);
  EXPECT_EQ(bytes_at<uint64_t>(m, 0), 0x89ABCDEFull);  // movd mm, m32 clears the high dword
  EXPECT_EQ(bytes_at<uint64_t>(m, 8), 0x89ABCDEFull);  // movd mm, r32
  EXPECT_EQ(bytes_at<uint32_t>(m, 16), 0x22221111u);
  EXPECT_EQ(bytes_at<uint64_t>(m, 32), 0x4444333322221111ull);  // movntq stores as movq
  EXPECT_EQ(bytes_at<uint64_t>(m, 40), 0x1111222233334444ull);  // pshufw 0x1B
  EXPECT_EQ(bytes_at<uint64_t>(m, 48), 0x6666555566665555ull);  // pshufw 0x44 from memory
  EXPECT_EQ(bytes_at<uint32_t>(m, 80), 0x2222u);                // pextrw index 5: word 1
  EXPECT_EQ(bytes_at<uint64_t>(m, 88), 0x8888CDEF66665555ull);  // pinsrw index 2
  EXPECT_EQ(bytes_at<uint64_t>(m, 96), 0x1111CDEF66665555ull);  // pinsrw index 7: word 3, from m16
  EXPECT_EQ(bytes_at<uint32_t>(m, 112), 0xFFFFFFFFu);     // fs:0, the empty exception chain
  EXPECT_NE(moves.out.find("ebx 22221111\n"), std::string::npos) << moves.out;
  EXPECT_NE(moves.out.find("edi 000000C0\n"), std::string::npos) << moves.out;  // pmovmskb of b

  // maskmovq: only the bytes whose mask byte has its top bit set, to [edi].
  std::vector<uint8_t> ms = run_dump(x.translated("mmx_masked_store", args_of({0x0807060504030201ull, 0x80FF7F0001808000ull})), out);
  const std::vector<uint8_t> expect_ms = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,   // out+0
                                          0xEE, 0x02, 0x03, 0xEE, 0xEE, 0xEE, 0x07, 0x08,   // out+8
                                          0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x02, 0x03, 0xEE,   // out+16
                                          0xEE, 0xEE, 0x07, 0x08, 0xEE, 0xEE, 0xEE, 0xEE};  // out+24
  EXPECT_EQ(std::vector<uint8_t>(ms.begin(), ms.begin() + 32), expect_ms);
}

// MMX as a compiler writes it from intrinsics: loops over buffers, results in EAX and memory.
TEST(Mmx, CompiledIntrinsicsAgreeWithTheProcessor) {
  CorpusRuns c("mmx_compiled");
  ASSERT_TRUE(c.p.loaded);
  const std::string results = hex(corpus_symbol(c.p, "results"));
  c.always = {"--dump", results, "256"};
  auto sym = [&](const char *name, uint32_t plus = 0) { return hex(corpus_symbol(c.p, name) + plus); };
  const std::vector<CorpusRun> runs = {
      {"blend_rows", {"--arg", results, "--arg", sym("row_a"), "--arg", sym("row_b"), "--arg", "64"}},
      {"blend_rows", {"--arg", results, "--arg", sym("row_b", 8), "--arg", sym("row_a", 3), "--arg", "48"}},
      {"mix_words", {"--arg", results, "--arg", sym("words_a"), "--arg", sym("words_b"), "--arg", "32"}},
      {"mix_words", {"--arg", results, "--arg", sym("words_b"), "--arg", sym("words_a", 2), "--arg", "28"}},
      {"sad_total", {"--arg", sym("row_a"), "--arg", sym("row_b"), "--arg", "64"}},
      {"sad_total", {"--arg", sym("row_a", 5), "--arg", sym("row_a"), "--arg", "56"}},
      {"dot_words", {"--arg", sym("words_a"), "--arg", sym("words_b"), "--arg", "32"}},
      {"dot_words", {"--arg", sym("words_a"), "--arg", sym("words_a"), "--arg", "32"}},
      {"word_games", {"--arg", results, "--arg", sym("words_a"), "--arg", sym("row_a")}},
      {"word_games", {"--arg", results, "--arg", sym("words_b", 6), "--arg", sym("row_b", 40)}},
  };
  for (const CorpusRun &r : runs) expect_same_runs(c, r, {corpus_symbol(c.p, "results")});
}

// On the processor the mm registers are the x87 registers; here they are separate storage: MMX
// work leaves the x87 stack, its top and condition bits alone, x87 work leaves the mm registers.
TEST(Mmx, MmxAndX87RegistersStayApart) {
  Mmx x;
  ASSERT_TRUE(x.p.loaded);
  const uint32_t sep = corpus_symbol(x.p, "sep");
  ProgramRun t = x.translated("mmx_x87_separate", {});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  std::vector<uint8_t> s = run_dump(t, sep);
  EXPECT_EQ(bytes_at<uint16_t>(s, 0), 0x0900u);  // top 1, C0 (1 < 2)
  EXPECT_EQ(bytes_at<uint16_t>(s, 2), 0x0900u);  // the same after every MMX routine
  EXPECT_EQ(bytes_at<uint16_t>(s, 4), 0x0B7Fu);  // and the control word
  for (int r = 0; r < 8; ++r) EXPECT_EQ(bytes_at<double>(s, 8 + 8 * r), r + 1.0) << "st" << r;
  for (int r = 0; r < 8; ++r) EXPECT_EQ(bytes_at<uint64_t>(s, 80 + 8 * r), 0x1111111111111111ull * (r + 1)) << "mm" << r;
  EXPECT_EQ(bytes_at<uint16_t>(s, 144), 0x3900u);  // top 7, C0 from fcomp
  EXPECT_EQ(bytes_at<int32_t>(s, 148), 5);         // fistp of 2^0.5 + pi
  EXPECT_EQ(bytes_at<double>(s, 152), 3.141592653589793);
  // The processor's own run differs: its mm registers overwrite the x87 stack and back.
  ProgramRun n = x.native("mmx_x87_separate", {});
  ASSERT_EQ(n.exit_code, 0) << n.err;
  std::vector<uint8_t> ns = run_dump(n, sep);
  EXPECT_NE(std::vector<uint8_t>(ns.begin(), ns.begin() + 72), std::vector<uint8_t>(s.begin(), s.begin() + 72));
  EXPECT_NE(std::vector<uint8_t>(ns.begin() + 80, ns.begin() + 144), std::vector<uint8_t>(s.begin() + 80, s.begin() + 144));
}

// paddq on mm registers came with SSE2, which the guest processor lacks: reported as untranslated,
// the routine goes on past it.
TEST(Mmx, FormsTheGuestProcessorLacksAreReported) {
  Mmx x;
  ASSERT_TRUE(x.p.loaded);
  ProgramRun t = x.translated("mmx_not_guest", {});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_NE(t.err.find("[UNIMPL]"), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("paddq"), std::string::npos) << t.err;
  EXPECT_EQ(bytes_at<uint64_t>(run_dump(t, corpus_symbol(x.p, "out")), 0), 0x0123456789ABCDEFull);
}

}  // namespace
