// Corpus routines run natively (the reference runner) and translated (generated C++ on the
// runtime): registers, the ESP change, the visible flags and the memory windows must agree.
#include "../recomp/corpus.h"
#include "run_output.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

std::vector<std::string> base_args(const CorpusProgram &p) {
  std::vector<std::string> args;
  for (size_t i = 0; i < p.section_args.size(); i += 3)
    args.insert(args.end(), {"--section", p.section_args[i + 1], p.section_args[i + 2]});
  if (p.input.kernel_thunk) args.insert(args.end(), {"--thunk", hex(p.input.kernel_thunk)});
  return args;
}

struct Both {
  ProgramRun native, translated;
};

Both run_both(const std::string &program, const CorpusProgram &p, const std::string &routine,
              const std::vector<std::string> &extra) {
  std::vector<std::string> args = base_args(p);
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--call", hex(corpus_symbol(p, routine))});
  std::string translated = std::string(KVR_TRANSLATED_RUNNER_DIR) + "/translated_runner_" + program;
  return {run_process(KVR_NATIVE_RUNNER, args), run_process(translated, args)};
}

// Same output; where the translated run had no flag producer on its returning path (flags left
// by a callee or the caller are not carried), the flags line is not compared.
void expect_same(const Both &b, const std::string &what, std::vector<std::string> skip = {}) {
  ASSERT_EQ(b.native.exit_code, 0) << what << ": " << b.native.err;
  ASSERT_EQ(b.translated.exit_code, 0) << what << ": " << b.translated.err;
  if (b.translated.out.find("flags unknown\n") != std::string::npos) skip.insert(skip.end(), {"cf", "flags"});
  EXPECT_EQ(output_without(b.native.out, skip), output_without(b.translated.out, skip)) << what;
}

struct Case {
  const char *routine;
  std::vector<std::string> extra;
  std::vector<std::string> skip = {};  // lines not compared (registers a native stand-in clobbers)
};

// Not compared: untranslated_fn and port_io_fn run pushfd/popfd and port I/O, which the
// translation reports and skips by design.
TEST(Differential, IdiomsAgreeWithNativeRuns) {
  CorpusProgram p = corpus_load("idioms");
  ASSERT_TRUE(p.loaded);
  std::string scratch = hex(corpus_symbol(p, "scratch"));
  const Case cases[] = {
      {"partial_regs", {}},
      {"flag_edges", {"--eax", "0xFFFFFFFF", "--ebx", "1", "--ecx", "0", "--edx", "0"}},
      {"flag_edges", {"--eax", "0x7FFFFFFF", "--ebx", "1", "--ecx", "5", "--edx", "0x80000000", "--esi", "3"}},
      // A frame, a call, locals through the EBP local after the callee returned.
      {"ebp_frame", {"--eax", "5", "--ebp", "0x1234"}},
      // Jump table: every case and the bound check's default.
      {"switch_fn", {"--arg", "0"}},
      {"switch_fn", {"--arg", "3"}},
      {"switch_fn", {"--arg", "4"}},
      {"switch_fn", {"--arg", "9"}},
      {"loop_fn", {}},
      // A jump into another function's loop body: the continuation's own copy of the loop.
      {"loop_entered_mid", {}},
      {"cmp_fn", {"--eax", "3", "--ebx", "9"}},
      {"cmp_fn", {"--eax", "9", "--ebx", "3"}},
      // A jump to a conditional jump in another function, decided with this function's flags.
      {"compare_from_outside", {"--eax", "3"}},
      {"compare_from_outside", {"--eax", "8"}},
      // Frame routines: the caller addresses its locals through the EBP the routine produced.
      {"seh_user", {"--arg", scratch, "--ebp", "0x4321", "--dump", scratch, "4"}},
      // Kernel imports as indirect calls through the gate (stdcall argument removed by it).
      {"import_calls", {"--arg", "7"}, {"ecx", "edx"}},
      {"string_ops", {"--dump", scratch, "20"}},
      {"register_callback", {}},
      {"stub_user", {"--eax", "0"}},
      {"stub_user", {"--eax", "1"}},
      {"empty_fn", {}},
      // The native x87 at double precision, as the translation computes. EAX holds the status
      // word, whose exception flags the translation never sets (the processor's precision flag).
      {"x87_ops", {"--fpu-cw", "0x27F", "--dump", scratch, "16"}, {"eax"}},
      {"sse_ops", {"--dump", scratch, "16"}},
      // Saturating and wrapping word sums and a pack on the mm registers.
      {"mmx_ops", {"--dump", scratch, "24"}},
  };
  for (const Case &c : cases) expect_same(run_both("idioms", p, c.routine, c.extra), c.routine, c.skip);
}

TEST(Differential, CompiledCodeAgreesWithNativeRuns) {
  for (const char *program : {"compiled_fp", "compiled_nofp", "compiled_sse"}) {
    CorpusProgram p = corpus_load(program);
    ASSERT_TRUE(p.loaded);
    std::string results = hex(corpus_symbol(p, "results"));
    const Case cases[] = {
        {"classify", {"--arg", "3", "--arg", "43"}},
        {"classify", {"--arg", "4", "--arg", "0xFFFFFFD3"}},
        {"classify", {"--arg", "6", "--arg", "1000"}, {"cf"}},  // imul leaves SF, ZF and PF undefined
        {"classify", {"--arg", "8", "--arg", "1"}},
        {"classify", {"--arg", "0xFFFFFFFF", "--arg", "1"}},
        {"add3", {"--arg", "1", "--arg", "2", "--arg", "3"}},
        {"checksum", {"--arg", results, "--arg", "48", "--poke", results, "0x12345678"}},
        {"apply", {"--arg", "0", "--arg", "7"}},
        {"apply", {"--arg", "1", "--arg", "7"}},
        {"mul64", {"--arg", "123456789", "--arg", "0", "--arg", "1000", "--arg", "0"}},
        {"mul64", {"--arg", "0xFFFFFFF0", "--arg", "0xFFFFFFFF", "--arg", "7", "--arg", "0"}},
        // x87 compares through fnstsw and a float loop returning in ST(0) (doubles as two words).
        {"less_than", {"--fpu-cw", "0x27F", "--arg", "0", "--arg", "0x3FF80000", "--arg", "0", "--arg", "0x40040000"}},
        {"less_than", {"--fpu-cw", "0x27F", "--arg", "0", "--arg", "0x40040000", "--arg", "0", "--arg", "0x3FF80000"}},
        {"less_than", {"--fpu-cw", "0x27F", "--arg", "0", "--arg", "0x7FF80000", "--arg", "0", "--arg", "0x3FF80000"}},
        // At single precision too: products and sums of floats are exact in a double, so the
        // translation rounds once, as the processor does.
        {"dot4",
         {"--fpu-cw", "0x07F", "--st0", "--arg", results, "--poke", results, "0x3F800001", "--poke", hex(corpus_symbol(p, "results") + 4),
          "0xC0200003", "--poke", hex(corpus_symbol(p, "results") + 8), "0x3DCCCCCD", "--poke",
          hex(corpus_symbol(p, "results") + 12), "0x4B000001"}},
        {"dot4",
         {"--fpu-cw", "0x27F", "--st0", "--arg", results, "--poke", results, "0x3F800000", "--poke", hex(corpus_symbol(p, "results") + 4),
          "0xC0200000", "--poke", hex(corpus_symbol(p, "results") + 8), "0x3DCCCCCD", "--poke",
          hex(corpus_symbol(p, "results") + 12), "0x4B000001"}},
    };
    for (const Case &c : cases)
      expect_same(run_both(program, p, c.routine, c.extra), std::string(program) + " " + c.routine, c.skip);
  }
}

// The seeded random routines (add/adc/sub/sbb/neg/inc/dec/shifts/rotates/setcc/cmovcc/jcc), each
// from several seeded register sets.
TEST(Differential, RandomIntegerRoutinesAgreeWithNativeRuns) {
  CorpusProgram p = corpus_load("alu_random");
  ASSERT_TRUE(p.loaded);
  std::mt19937 rng(20261219);
  static const uint32_t kEdges[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  int routines = 0;
  for (const auto &[name, va] : p.symbols) {
    if (name.rfind("alu_", 0) != 0 || name.find('.') != std::string::npos) continue;
    ++routines;
    for (int set = 0; set < 2; ++set) {
      std::vector<std::string> regs;
      for (const char *r : {"--eax", "--ebx", "--ecx", "--edx", "--esi", "--edi"}) {
        uint32_t v = rng() % 3 == 0 ? kEdges[rng() % 10] : static_cast<uint32_t>(rng());
        regs.insert(regs.end(), {r, hex(v)});
      }
      expect_same(run_both("alu_random", p, name, regs), name);
    }
  }
  EXPECT_EQ(routines, 200);
}

}  // namespace
