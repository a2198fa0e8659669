// The emission's own cases: indirect calls that miss, jump tables whose entries change, division
// faults, fills at the top of the address space, lahf/sahf, a continuation reached through the
// handed-on EBP, hooks and probes. Where the native processor can run the routine, both runs must
// agree; where it would fault, the translated run's results are checked.
#include "cases_runs.h"
#include "run_output.h"

#include <gtest/gtest.h>

namespace {

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(EmitCases, RoutinesTheProcessorCanRunAgreeWithNativeRuns) {
  Cases c;
  ASSERT_TRUE(c.p.loaded);
  std::string table = cases_hex(corpus_symbol(c.p, "case_table"));
  std::string c2 = cases_hex(corpus_symbol(c.p, "sw.c2")), other = cases_hex(corpus_symbol(c.p, "target_fn2"));
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"icall_hit", {}},
      {"sw", {"--arg", "0"}},
      {"sw", {"--arg", "2"}},
      {"sw", {"--arg", "3"}},
      {"sw", {"--arg", "0", "--poke", table, c2}},     // a changed entry that names another case
      {"sw", {"--arg", "1", "--poke", table + "", other}},  // unchanged entry beside a changed one
      {"div_zero", {"--ecx", "7"}},
      {"imul_pair", {"--ecx", "3", "--edx", "5", "--edi", "7"}},
      {"imul_pair", {"--ecx", "0x10000", "--edx", "0x10000", "--edi", "0x4000"}},  // both overflow
      {"imul_pair", {"--ecx", "0xFFFFFFFF", "--edx", "0x80000000", "--edi", "0xFFFF"}},
      {"imul_pair", {"--ecx", "0x80000000", "--edx", "0xFFFFFFFF", "--edi", "0x2AAB"}},
      {"imul_wide", {"--esi", "0x7FFF"}},
      {"imul_wide", {"--esi", "0x12345"}},
      {"imul_wide", {"--esi", "0xFFFF8000"}},
      {"fill", {"--edi", "0x13100", "--ecx", "33", "--eax", "0xAB", "--dump", "0x130FF", "35"}},
      {"flags_lahf", {"--eax", "3", "--ebx", "9"}},
      {"flags_lahf", {"--eax", "9", "--ebx", "9"}},
      {"flags_lahf", {"--eax", "0x80000000", "--ebx", "1"}},
      {"flags_sahf", {"--ebx", "0xD5"}},
      {"flags_sahf", {"--ebx", "0x40"}},
      {"flags_sahf", {"--ebx", "0x00"}},
      {"frame_user", {"--ebp", "0x777"}},
      {"stale_user", {"--ebp", "0x4444"}},  // EBP as this function holds it, after a callee's frame
  };
  for (const auto &[routine, extra] : runs) {
    ProgramRun n = c.native(routine, extra), t = c.translated(routine, extra);
    ASSERT_EQ(n.exit_code, 0) << routine << ": " << n.err;
    ASSERT_EQ(t.exit_code, 0) << routine << ": " << t.err;
    // The whole output, but for the flags line where the translated run cannot know the flags
    // and the translated runner's hook, probe and indirect-call counts.
    std::vector<std::string> skip = {"hooks", "icalls"};
    if (t.out.find("flags unknown\n") != std::string::npos) skip.insert(skip.end(), {"cf", "flags"});
    EXPECT_EQ(output_without(n.out, skip), output_without(t.out, skip)) << routine;
  }
}

TEST(EmitCases, JumpTableEntryChangedToAnEntryOutsideTheCasesLeavesThroughTheLookup) {
  Cases c;
  ASSERT_TRUE(c.p.loaded);
  std::vector<std::string> extra = {"--arg", "0", "--poke", cases_hex(corpus_symbol(c.p, "case_table")),
                                    cases_hex(corpus_symbol(c.p, "target_fn2"))};
  ProgramRun n = c.native("sw", extra), t = c.translated("sw", extra);
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_TRUE(has_line(t.out, "eax 0000004D")) << t.out;
  EXPECT_TRUE(has_line(t.out, "esp-delta 4")) << t.out;  // target_fn2's plain ret, as natively
  EXPECT_TRUE(has_line(n.out, "eax 0000004D") && has_line(n.out, "esp-delta 4")) << n.out;
}

TEST(EmitCases, SkippedIndirectCallsRestoreTheStackBeforeTheirOwnArguments) {
  Cases c;
  ASSERT_TRUE(c.p.loaded);
  ProgramRun t = c.translated("icall_miss_frame", {});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_TRUE(has_line(t.out, "eax 00000000")) << t.out;
  EXPECT_TRUE(has_line(t.out, "edi 00000000")) << t.out;  // ESP back where the argument pushes began
  EXPECT_TRUE(has_line(t.out, "ecx 00001111")) << t.out;  // the locals survive
  EXPECT_TRUE(has_line(t.out, "edx 00002222")) << t.out;
  EXPECT_TRUE(has_line(t.out, "esp-delta 4")) << t.out;
  EXPECT_NE(t.err.find("[ICALL] Failed to resolve VA 0x00013579"), std::string::npos) << t.err;
  // With the caller's add esp, 8 after the call, the snapshot is the stack before the return address.
  t = c.translated("icall_miss_cdecl", {});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_TRUE(has_line(t.out, "esi 00000000")) << t.out;
  EXPECT_TRUE(has_line(t.out, "eax 00000000")) << t.out;
  EXPECT_TRUE(has_line(t.out, "esp-delta 4")) << t.out;
  // An unresolved indirect jump returns from the function: ESP raised by 4, EAX 0.
  t = c.translated("ijump_miss", {});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_TRUE(has_line(t.out, "eax 00000000")) << t.out;
  EXPECT_TRUE(has_line(t.out, "esp-delta 4")) << t.out;
  EXPECT_NE(t.err.find("[ICALL] Failed to resolve VA 0x00013579"), std::string::npos) << t.err;
}

TEST(EmitCases, DivisionFaultsLeaveTheRegistersAndReportOncePerSite) {
  Cases c;
  ASSERT_TRUE(c.p.loaded);
  ProgramRun t = c.translated("div_zero", {"--ecx", "0"});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_TRUE(has_line(t.out, "eax 000000C8")) << t.out;  // the second dividend, never divided
  EXPECT_TRUE(has_line(t.out, "edx 00000000")) << t.out;
  EXPECT_EQ(count_of(t.err, "[UNIMPL]"), 2) << t.err;  // two sites, one line each
  t = c.translated("idiv_overflow", {});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_TRUE(has_line(t.out, "eax 80000000")) << t.out;
  EXPECT_TRUE(has_line(t.out, "edx FFFFFFFF")) << t.out;
  EXPECT_EQ(count_of(t.err, "[UNIMPL]"), 1) << t.err;
}

TEST(EmitCases, FillsPastTheTopWrapAndFillsInRangeAreExact) {
  Cases c;
  ASSERT_TRUE(c.p.loaded);
  ProgramRun t = c.translated("fill", {"--map", "0xFFFFF000", "0x1000", "--edi", "0xFFFFFFF8", "--ecx", "0x10",
                                       "--eax", "0xAB", "--dump", "0xFFFFFFF6", "10", "--dump", "0", "9"});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_TRUE(has_line(t.out, "mem FFFFFFF6 00 00 AB AB AB AB AB AB AB AB")) << t.out;
  EXPECT_TRUE(has_line(t.out, "mem 00000000 AB AB AB AB AB AB AB AB 00")) << t.out;
  EXPECT_TRUE(has_line(t.out, "edi 00000008")) << t.out;
  EXPECT_TRUE(has_line(t.out, "ecx 00000000")) << t.out;
}

TEST(EmitCases, LahfWithoutAnIntegerProducerTakesTheLastX87Compare) {
  Cases c;
  ASSERT_TRUE(c.p.loaded);
  ProgramRun t = c.translated("lahf_no_producer", {});  // a new thread's fpu_cmp 0: equal
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_TRUE(has_line(t.out, "eax 00000042")) << t.out;
}

TEST(EmitCases, HooksReplaceDirectCallsAndLookupsProbesRunFirst) {
  Cases c;
  ASSERT_TRUE(c.p.loaded);
  ProgramRun t = c.translated("hooked_user", {});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_TRUE(has_line(t.out, "eax 000003EF")) << t.out;  // the hooked translation did the work
  EXPECT_TRUE(has_line(t.out, "hooks 1 probes 0")) << t.out;
  t = c.translated("hooked_fn", {"--arg", "1"});  // the dispatch row names the hook
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_TRUE(has_line(t.out, "eax 000003E9")) << t.out;
  EXPECT_TRUE(has_line(t.out, "esp-delta 8")) << t.out;
  EXPECT_TRUE(has_line(t.out, "hooks 1 probes 0")) << t.out;
  t = c.translated("probed", {"--eax", "0x100"});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_TRUE(has_line(t.out, "eax 00000BB0")) << t.out;  // the probe's EAX, then add eax, 3
  EXPECT_TRUE(has_line(t.out, "hooks 0 probes 1")) << t.out;
}

}  // namespace
