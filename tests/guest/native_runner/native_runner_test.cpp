// The native reference runner runs corpus routines at their guest addresses and prints registers,
// the ESP change, flags and memory; these checks pin its output on routines with known results.
#include "../../tools/recomp/corpus.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

ProgramRun run_routine(const CorpusProgram &p, const std::string &routine, std::vector<std::string> extra) {
  std::vector<std::string> args;
  for (size_t i = 0; i < p.section_args.size(); i += 3)
    args.insert(args.end(), {"--section", p.section_args[i + 1], p.section_args[i + 2]});
  if (p.input.kernel_thunk) args.insert(args.end(), {"--thunk", hex(p.input.kernel_thunk)});
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--call", hex(corpus_symbol(p, routine))});
  return run_process(KVR_NATIVE_RUNNER, args);
}

std::string line_of(const std::string &out, const std::string &key) {
  size_t at = out.find(key + " ");
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  return out.substr(at, end - at);
}

TEST(NativeRunner, RunsIdiomsWithTheirKnownResults) {
  CorpusProgram p = corpus_load("idioms");
  ASSERT_TRUE(p.loaded);
  struct Case {
    const char *routine;
    std::vector<std::string> extra;
    std::vector<std::string> lines;
  };
  uint32_t scratch = corpus_symbol(p, "scratch");
  char mem[128], x87[128], sse[128], mmx[128];
  std::snprintf(mem, sizeof mem, "mem %08X 61 62 63 00 00 00 00 00 5A 5A 5A 5A 5A 00 00 00 61 62 63 00", scratch);
  // -1.5 stored rounding down, "above" from fnstsw, 4.0 as a double.
  std::snprintf(x87, sizeof x87, "mem %08X FE FF FF FF 01 00 00 00 00 00 00 00 00 00 10 40", scratch);
  // (a * b + b) reversed: 25.25, -4.25, -0.5, 5.0.
  std::snprintf(sse, sizeof sse, "mem %08X 00 00 CA 41 00 00 88 C0 00 00 00 BF 00 00 A0 40", scratch);
  // paddsw saturates, paddw wraps, packuswb clamps to bytes.
  std::snprintf(mmx, sizeof mmx,
                "mem %08X FF 7F 00 00 FB FF BC 02 00 80 00 00 FB FF BC 02 00 00 00 FF FF 00 00 FF", scratch);
  const Case cases[] = {
      {"partial_regs", {}, {"eax 1234020F", "ebx 00000F00", "ecx 0000000F", "edx 00000002", "esp-delta 4"}},
      {"switch_fn", {"--arg", "3"}, {"eax 00000067", "esp-delta 8"}},
      {"switch_fn", {"--arg", "9"}, {"eax FFFFFFFF", "esp-delta 8"}},
      {"flag_edges",
       {"--eax", "0xFFFFFFFF", "--ebx", "1", "--ecx", "0", "--edx", "0"},
       // add carries out, adc takes it, cmp 0, 1 borrows into rcl, neg 1 sets CF and SF.
       {"eax 00000000", "ebx 00000003", "ecx FFFFFFFF", "edx 00000100", "cf 1 pf 1 zf 0 sf 1 of 0"}},
      {"ebp_frame", {"--eax", "5", "--ebp", "0x1234"}, {"eax 0000000D", "ebp 00001234", "esp-delta 4"}},
      {"import_calls", {"--arg", "7"}, {"eax 000003E8", "esp-delta 4"}},
      {"seh_user", {"--arg", hex(scratch), "--ebp", "0x4321"}, {"eax 00000000", "ebp 00004321", "esp-delta 8"}},
      {"string_ops",
       {"--dump", hex(scratch), "20"},
       {"eax 00000004", mem}},
      {"x87_ops", {"--dump", hex(scratch), "16"}, {"esp-delta 4", x87}},
      {"sse_ops", {"--dump", hex(scratch), "16"}, {"eax 00000019", sse}},
      {"mmx_ops", {"--dump", hex(scratch), "24"}, {mmx}},
  };
  for (const Case &c : cases) {
    ProgramRun r = run_routine(p, c.routine, c.extra);
    ASSERT_EQ(r.exit_code, 0) << c.routine << ": " << r.err;
    for (const std::string &want : c.lines) {
      std::string key = want.substr(0, want.find(' '));
      EXPECT_EQ(line_of(r.out, key), want) << c.routine << "\n" << r.out;
    }
  }
}

TEST(NativeRunner, RunsCompiledCdeclAndStdcallCode) {
  CorpusProgram p = corpus_load("compiled_nofp");
  ASSERT_TRUE(p.loaded);
  ProgramRun r = run_routine(p, "classify", {"--arg", "3", "--arg", "43"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(line_of(r.out, "eax"), "eax 000002B0");
  EXPECT_EQ(line_of(r.out, "esp-delta"), "esp-delta 4");  // cdecl: the caller removes the arguments
  r = run_routine(p, "add3", {"--arg", "1", "--arg", "2", "--arg", "3"});
  EXPECT_EQ(line_of(r.out, "eax"), "eax 0000000E");
  EXPECT_EQ(line_of(r.out, "esp-delta"), "esp-delta 16");  // stdcall: ret 12
  // less_than(1.5, 2.5): doubles as two words each, low word first; an x87 compare through fnstsw.
  r = run_routine(p, "less_than", {"--fpu-cw", "0x27F", "--arg", "0", "--arg", "0x3FF80000", "--arg", "0", "--arg",
                                   "0x40040000"});
  EXPECT_EQ(line_of(r.out, "eax"), "eax 00000001");
}

TEST(NativeRunner, EveryRandomRoutineRunsAndReturns) {
  CorpusProgram p = corpus_load("alu_random");
  ASSERT_TRUE(p.loaded);
  int routines = 0;
  for (const auto &[name, va] : p.symbols) {
    if (name.rfind("alu_", 0) != 0 || name.find('.') != std::string::npos) continue;
    ++routines;
    ProgramRun r = run_routine(p, name, {"--eax", "0x80000000", "--ebx", "0xFFFFFFFF", "--ecx", "0x1F", "--edx",
                                         "0x12345678", "--esi", "1", "--edi", "0x7FFFFFFF"});
    ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
    EXPECT_EQ(line_of(r.out, "esp-delta"), "esp-delta 4") << name;
    EXPECT_EQ(line_of(r.out, "ebp"), "ebp 00000000") << name;
  }
  EXPECT_EQ(routines, 200);
}

TEST(NativeRunner, RefusesBadArguments) {
  ProgramRun r = run_process(KVR_NATIVE_RUNNER, {"--eax", "12z"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "native_runner: bad number: 12z\n");
  r = run_process(KVR_NATIVE_RUNNER, {});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "native_runner: --call is needed\n");
  // Only guest memory that was mapped is touched, and guest memory stays below the runner itself.
  struct Bad {
    std::vector<std::string> args;
    const char *err;
  };
  const Bad bad[] = {
      {{"--dump", "0x500000", "4"}, "native_runner: dump outside mapped guest memory: 0x500000\n"},
      {{"--poke", "0x500000", "1"}, "native_runner: poke outside mapped guest memory: 0x500000\n"},
      {{"--map", "0x7FFF000", "0x2000"}, "native_runner: guest range beyond 0x08000000\n"},
      {{"--call", "0x500000"}, "native_runner: --call outside mapped guest memory\n"},
  };
  for (const Bad &b : bad) {
    r = run_process(KVR_NATIVE_RUNNER, b.args);
    EXPECT_EQ(r.exit_code, 2) << b.err;
    EXPECT_EQ(r.err, b.err);
  }
}

}  // namespace
