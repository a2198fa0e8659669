// The analysis on the guest corpus: what it must find in the hand-written idioms and in compiled
// code, checked against the programs' own symbols.
#include "corpus.h"
#include "recomp_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct Analyzed {
  CorpusProgram program;
  RecompAnalysis analysis;
};

const Analyzed &analyzed(const std::string &name) {
  static std::map<std::string, Analyzed> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  Analyzed a{corpus_load(name), {}};
  std::string error;
  EXPECT_TRUE(a.program.loaded) << name;
  if (a.program.loaded) {
    EXPECT_TRUE(recomp_analyze(a.program.input, &a.analysis, &error)) << error;
  }
  return cache.emplace(name, std::move(a)).first->second;
}

uint32_t sym(const Analyzed &a, const char *name) { return corpus_symbol(a.program, name); }

const RecompEntry *entry(const Analyzed &a, const char *name) {
  return recomp_find_entry(a.analysis, sym(a, name));
}

// The continuation entry at a symbol, checked to carry the reason `why` among its reasons.
const RecompEntry *continuation(const Analyzed &a, const char *name, uint32_t why) {
  const RecompEntry *e = entry(a, name);
  EXPECT_TRUE(e) << name;
  if (!e) return nullptr;
  EXPECT_EQ(e->kind, RECOMP_ENTRY_CONTINUATION) << name;
  EXPECT_TRUE(e->why & why) << name;
  return e;
}

bool in_range(const RecompEntry &e, uint32_t va) {
  return std::binary_search(e.range.begin(), e.range.end(), va);
}

TEST(AnalysisIdioms, LoopEnteredMidBodyGetsALoopHeadEntry) {
  const Analyzed &a = analyzed("idioms");
  const RecompEntry *mid = continuation(a, "loop_fn.mid", RECOMP_WHY_FOREIGN_JUMP);
  const RecompEntry *head = continuation(a, "loop_fn.head", RECOMP_WHY_BACKWARD_JUMP);
  ASSERT_TRUE(mid && head);
  EXPECT_EQ(mid->tail_targets, std::vector<uint32_t>{sym(a, "loop_fn.head")});
  // The loop head's own range holds the whole loop, and so does the function's.
  EXPECT_TRUE(in_range(*head, sym(a, "loop_fn.mid")));
  const RecompEntry *fn = entry(a, "loop_fn");
  ASSERT_TRUE(fn);
  EXPECT_TRUE(fn->tail_targets.empty());
  EXPECT_EQ(mid->extent_start, sym(a, "loop_fn"));
}

TEST(AnalysisIdioms, JumpTableCasesAreFoundAndBounded) {
  const Analyzed &a = analyzed("idioms");
  ASSERT_EQ(a.analysis.tables.size(), 1u);
  const RecompJumpTable &t = a.analysis.tables[0];
  EXPECT_TRUE(t.bounded);
  EXPECT_EQ(t.table, sym(a, "switch_table"));
  std::vector<uint32_t> cases;
  for (const char *c : {"switch_fn.case0", "switch_fn.case1", "switch_fn.case2", "switch_fn.case3", "switch_fn.case4"})
    cases.push_back(sym(a, c));
  EXPECT_EQ(t.cases, cases);
  const RecompEntry *fn = entry(a, "switch_fn");
  ASSERT_TRUE(fn);
  for (uint32_t c : cases) EXPECT_TRUE(in_range(*fn, c));
  EXPECT_TRUE(in_range(*fn, sym(a, "switch_fn.default")));
  // Case addresses are branches inside the function, not entries.
  for (uint32_t c : cases) EXPECT_EQ(recomp_find_entry(a.analysis, c), nullptr);
}

TEST(AnalysisIdioms, ExceptionFilterAndHandlerAreContinuations) {
  const Analyzed &a = analyzed("idioms");
  const RecompEntry *filter = continuation(a, "seh_user.filter", RECOMP_WHY_SEH_FILTER);
  const RecompEntry *handler = continuation(a, "seh_user.handler", RECOMP_WHY_SEH_HANDLER);
  ASSERT_TRUE(filter && handler);
  EXPECT_EQ(filter->why, RECOMP_WHY_SEH_FILTER);
  EXPECT_EQ(handler->why, RECOMP_WHY_SEH_HANDLER);
  EXPECT_EQ(handler->extent_start, sym(a, "seh_user"));
  EXPECT_TRUE(in_range(*handler, sym(a, "seh_user.done")));
}

TEST(AnalysisIdioms, NoEntryAtAFlagConsumer) {
  const Analyzed &a = analyzed("idioms");
  uint32_t consumer = sym(a, "cmp_fn.consumer");
  EXPECT_EQ(recomp_find_entry(a.analysis, consumer), nullptr);
  for (const RecompEntry &e : a.analysis.entries) {
    EXPECT_FALSE(a.analysis.insns.at(e.address).flags & RECOMP_INSN_FLAG_CONSUMER) << std::hex << e.address;
    EXPECT_FALSE(e.flags_unknown);
  }
  // The jumping site decides the condition and goes to one of the two successors.
  ASSERT_EQ(a.analysis.flag_jumps.size(), 1u);
  const RecompFlagJump &f = a.analysis.flag_jumps[0];
  EXPECT_EQ(f.address, consumer);
  EXPECT_EQ(f.taken, sym(a, "cmp_fn.less"));
  const RecompEntry *taken = recomp_find_entry(a.analysis, f.taken);
  const RecompEntry *not_taken = recomp_find_entry(a.analysis, f.not_taken);
  ASSERT_TRUE(taken && not_taken);
  EXPECT_EQ(taken->why, RECOMP_WHY_FLAG_SUCCESSOR);
  const RecompEntry *site = entry(a, "compare_from_outside");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->tail_targets, (std::vector<uint32_t>{f.not_taken, f.taken}));
}

TEST(AnalysisIdioms, ImportSlotCallsAreIndirectAndANoReturnCallEndsItsPath) {
  const Analyzed &a = analyzed("idioms");
  int imports = 0;
  for (const auto &[va, r] : a.analysis.insns) {
    if (!(r.flags & RECOMP_INSN_IMPORT)) continue;
    ++imports;
    EXPECT_EQ(r.flow, RECOMP_FLOW_CALL_INDIRECT);
    EXPECT_EQ((r.flags & RECOMP_INSN_NO_RETURN) != 0, r.target == 49) << r.target;
  }
  EXPECT_EQ(imports, 3);
  // Nothing behind the call of HalReturnToFirmware is code.
  EXPECT_EQ(entry(a, "never_called"), nullptr);
  EXPECT_EQ(a.analysis.insns.count(sym(a, "never_called")), 0u);
  const RecompEntry *start = entry(a, "_start");
  ASSERT_TRUE(start);
  const RecompInsn &last = a.analysis.insns.at(start->range.back());
  EXPECT_TRUE(last.flags & RECOMP_INSN_NO_RETURN);
  EXPECT_TRUE(std::binary_search(a.analysis.no_return.begin(), a.analysis.no_return.end(), sym(a, "_start")));
  EXPECT_FALSE(recomp_call_returns(a.analysis, last));
  // Every call inside a range either returns or is its path's last instruction.
  for (const RecompEntry &e : a.analysis.entries)
    for (uint32_t va : e.range) {
      const RecompInsn &r = a.analysis.insns.at(va);
      if ((r.flow == RECOMP_FLOW_CALL || r.flow == RECOMP_FLOW_CALL_INDIRECT) && recomp_call_returns(a.analysis, r)) {
        EXPECT_TRUE(std::binary_search(e.range.begin(), e.range.end(), va + r.length)) << std::hex << va;
      }
    }
}

TEST(AnalysisIdioms, FrameRoutinesAreFound) {
  const Analyzed &a = analyzed("idioms");
  std::vector<std::pair<uint32_t, RecompFrameKind>> found;
  for (const RecompFrameRoutine &f : a.analysis.frame_routines) found.push_back({f.address, f.kind});
  EXPECT_EQ(found, (std::vector<std::pair<uint32_t, RecompFrameKind>>{{sym(a, "seh_prolog"), RECOMP_FRAME_OPENS},
                                                                       {sym(a, "seh_epilog"), RECOMP_FRAME_CLOSES}}));
}

TEST(AnalysisIdioms, CodeAddressesInDataAndImmediatesAreFunctions) {
  const Analyzed &a = analyzed("idioms");
  struct Case {
    const char *name;
    uint32_t why;
  };
  // method_get/method_set only in the method table; callbacks only as push imm and mov [..], imm.
  const Case cases[] = {{"method_get", RECOMP_WHY_DATA_POINTER},
                        {"method_set", RECOMP_WHY_DATA_POINTER},
                        {"callback_fn", RECOMP_WHY_CODE_IMMEDIATE},
                        {"callback_fn2", RECOMP_WHY_CODE_IMMEDIATE},
                        {"except_handler", RECOMP_WHY_CODE_IMMEDIATE}};
  for (const Case &c : cases) {
    const RecompEntry *e = entry(a, c.name);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->kind, RECOMP_ENTRY_FUNCTION) << c.name;
    EXPECT_EQ(e->why, c.why) << c.name;
  }
}

TEST(AnalysisIdioms, LoneRetsReachedDirectlyBecomeStubs) {
  const Analyzed &a = analyzed("idioms");
  std::vector<uint32_t> stubs;
  for (const RecompRetStub &s : a.analysis.ret_stubs) stubs.push_back(s.address);
  EXPECT_EQ(stubs, (std::vector<uint32_t>{sym(a, "leaf.ret"), sym(a, "lone_ret")}));
  EXPECT_EQ(entry(a, "lone_ret"), nullptr);
  const RecompEntry *tail = entry(a, "empty_fn");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->tail_targets, std::vector<uint32_t>{sym(a, "leaf")});
}

TEST(AnalysisIdioms, UntranslatedSitesAndNoFlagsFromThem) {
  const Analyzed &a = analyzed("idioms");
  uint32_t u = sym(a, "untranslated_fn"), p = sym(a, "port_io_fn");
  // pushfd, popfd; in al, dx (after a 4-byte mov dx), cli, sti.
  EXPECT_EQ(a.analysis.untranslated, (std::vector<uint32_t>{u, u + 1, p + 4, p + 7, p + 8}));
  EXPECT_FALSE(entry(a, "untranslated_fn")->flags_unknown);
  EXPECT_TRUE(a.analysis.warnings.empty()) << a.analysis.warnings.front();
}

TEST(AnalysisIdioms, RdtscAndTheDebugServiceAreRuntimeCalls) {
  const Analyzed &a = analyzed("idioms");
  uint32_t tsc = sym(a, "read_tsc"), print = sym(a, "debug_print");
  ASSERT_EQ(a.analysis.runtime_calls.size(), 2u);
  EXPECT_EQ(a.analysis.runtime_calls[0], tsc);
  EXPECT_TRUE(a.analysis.insns.at(tsc).flags & RECOMP_INSN_RDTSC);
  const RecompInsn &service = a.analysis.insns.at(a.analysis.runtime_calls[1]);
  EXPECT_TRUE(service.flags & RECOMP_INSN_DEBUG_SERVICE);
  EXPECT_FALSE(service.flags & RECOMP_INSN_UNTRANSLATED);
  EXPECT_GT(service.address, print);
  EXPECT_EQ(entry(a, "debug_print")->range.back(), service.address + 3);  // leave, ret 4
}

TEST(AnalysisCompiled, SwitchTablesAndFunctionPointersInCompiledCode) {
  for (const char *name : {"compiled_fp", "compiled_nofp"}) {
    const Analyzed &a = analyzed(name);
    ASSERT_EQ(a.analysis.tables.size(), 1u) << name;
    const RecompJumpTable &t = a.analysis.tables[0];
    EXPECT_TRUE(t.bounded);
    EXPECT_EQ(t.count, 8u) << name;
    const RecompEntry *classify = entry(a, "classify");
    ASSERT_TRUE(classify);
    EXPECT_EQ(t.jump >= classify->address && t.jump < classify->extent_end, true);
    for (uint32_t c : t.cases) EXPECT_TRUE(in_range(*classify, c)) << std::hex << c;
    // twice and thrice are reached only through the table of function pointers.
    for (const char *f : {"twice", "thrice"}) {
      const RecompEntry *e = entry(a, f);
      ASSERT_TRUE(e) << name << " " << f;
      EXPECT_EQ(e->why, RECOMP_WHY_DATA_POINTER);
    }
    for (const char *f : {"classify", "add3", "less_than", "dot4", "checksum", "apply", "mul64"}) {
      const RecompEntry *e = entry(a, f);
      ASSERT_TRUE(e) << name << " " << f;
      EXPECT_EQ(e->why, RECOMP_WHY_CALL) << name << " " << f;
    }
    EXPECT_EQ(a.analysis.no_return, std::vector<uint32_t>{sym(a, "_start")});
    for (const RecompEntry &e : a.analysis.entries) EXPECT_FALSE(e.flags_unknown);
  }
}

TEST(AnalysisCompiled, EveryRandomRoutineIsAFunctionWithKnownFlags) {
  const Analyzed &a = analyzed("alu_random");
  size_t routines = 0;
  for (const auto &[name, va] : a.program.symbols) {
    if (name.rfind("alu_", 0) != 0 || name.find('.') != std::string::npos) continue;
    ++routines;
    const RecompEntry *e = recomp_find_entry(a.analysis, va);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->why, RECOMP_WHY_CALL) << name;
    EXPECT_TRUE(e->tail_targets.empty()) << name;
  }
  EXPECT_EQ(routines, 200u);
  EXPECT_EQ(a.analysis.entries.size(), 201u);
  EXPECT_TRUE(a.analysis.warnings.empty());
  EXPECT_TRUE(a.analysis.untranslated.empty());
}

// ---- small synthetic images ----

TEST(AnalysisSynthetic, AnExceptionHandlerAtAFlagConsumerIsMarkedUnknown) {
  // 0x11000: push 0x20000 (a scope table); cmp eax, 1; 0x11008: jz 0x1100B; ret; ret.
  // The scope table's handler is the jz, which only the guest's exception handling reaches.
  RecompInput in = corpus_image({0x68, 0x00, 0x00, 0x02, 0x00, 0x83, 0xF8, 0x01, 0x74, 0x01, 0xC3, 0xC3},
                         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x08, 0x10, 0x01, 0x00});
  RecompAnalysis a;
  std::string error;
  ASSERT_TRUE(recomp_analyze(in, &a, &error)) << error;
  const RecompEntry *e = recomp_find_entry(a, 0x11008);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, RECOMP_ENTRY_CONTINUATION);
  EXPECT_EQ(e->why, RECOMP_WHY_SEH_HANDLER);
  EXPECT_TRUE(e->flags_unknown);
  ASSERT_EQ(a.warnings.size(), 1u);
  EXPECT_NE(a.warnings[0].find("0x00011008"), std::string::npos);
}

TEST(AnalysisSynthetic, StoredWordsAtFlagConsumersOrUntranslatedCodeAreData) {
  // cmp eax, 1; jz +1; ret; ret; 0x11007: in al, dx; ret. Data: 0x11003 (the jz), 0x11007 (the in).
  RecompInput in = corpus_image({0x83, 0xF8, 0x01, 0x74, 0x01, 0xC3, 0xC3, 0xEC, 0xC3},
                         {0x03, 0x10, 0x01, 0x00, 0x07, 0x10, 0x01, 0x00});
  RecompAnalysis a;
  std::string error;
  ASSERT_TRUE(recomp_analyze(in, &a, &error)) << error;
  ASSERT_EQ(a.entries.size(), 1u);
  EXPECT_EQ(a.entries[0].address, 0x11000u);
  EXPECT_TRUE(a.warnings.empty());
}

TEST(AnalysisSynthetic, UnboundedTableIsReadToTheFirstNonCodeWord) {
  // 0x11000: jmp [eax*4 + 0x20000]; 0x11007: ret; 0x11008: ret. Table: 0x11007, 0x11008, 5.
  RecompInput in = corpus_image({0xFF, 0x24, 0x85, 0x00, 0x00, 0x02, 0x00, 0xC3, 0xC3},
                         {0x07, 0x10, 0x01, 0x00, 0x08, 0x10, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00});
  RecompAnalysis a;
  std::string error;
  ASSERT_TRUE(recomp_analyze(in, &a, &error)) << error;
  ASSERT_EQ(a.tables.size(), 1u);
  EXPECT_FALSE(a.tables[0].bounded);
  EXPECT_EQ(a.tables[0].cases, (std::vector<uint32_t>{0x11007, 0x11008}));
  ASSERT_EQ(a.warnings.size(), 1u);
  EXPECT_NE(a.warnings[0].find("no bound check"), std::string::npos);
}

TEST(AnalysisSynthetic, TablesAreInAddressOrderAndTheirJumpsFollow) {
  // 0x11000: call 0x11020; jmp 0x11010. The trace meets the table jump at 0x11020 first.
  // 0x11010: jmp [eax*4 + 0x20000]; ret.   0x11020: jmp [eax*4 + 0x20008]; ret.
  std::vector<uint8_t> code(0x28, 0x90);
  const uint8_t head[] = {0xE8, 0x1B, 0x00, 0x00, 0x00, 0xEB, 0x09};
  const uint8_t f1[] = {0xFF, 0x24, 0x85, 0x00, 0x00, 0x02, 0x00, 0xC3};
  const uint8_t f2[] = {0xFF, 0x24, 0x85, 0x08, 0x00, 0x02, 0x00, 0xC3};
  std::copy(std::begin(head), std::end(head), code.begin());
  std::copy(std::begin(f1), std::end(f1), code.begin() + 0x10);
  std::copy(std::begin(f2), std::end(f2), code.begin() + 0x20);
  RecompInput in = corpus_image(code, {0x17, 0x10, 0x01, 0x00, 0, 0, 0, 0, 0x27, 0x10, 0x01, 0x00, 0, 0, 0, 0});
  RecompAnalysis a;
  std::string error;
  ASSERT_TRUE(recomp_analyze(in, &a, &error)) << error;
  ASSERT_EQ(a.tables.size(), 2u);
  EXPECT_EQ(a.tables[0].jump, 0x11010u);
  EXPECT_EQ(a.tables[1].jump, 0x11020u);
  for (const auto &[va, r] : a.insns) {
    if (r.flow == RECOMP_FLOW_JUMP_TABLE) {
      EXPECT_EQ(a.tables[r.target].jump, va);
    }
  }
  EXPECT_EQ(a.tables[0].cases, std::vector<uint32_t>{0x11017});
  EXPECT_EQ(a.tables[1].cases, std::vector<uint32_t>{0x11027});
}

TEST(AnalysisSynthetic, ATwoLevelTableTakesItsCountFromTheByteTable) {
  // cmp ecx, 5; ja 0x11017; movzx eax, byte ptr [ecx + 0x20010]; jmp [eax*4 + 0x20000];
  // 0x11017: ret (default); 0x11018: ret; 0x11019: ret; 0x1101A: ret.
  // Byte table (6 entries): 0 2 1 2 0 1 -> three cases; the dword table holds a fourth word.
  RecompInput in = corpus_image({0x83, 0xF9, 0x05, 0x77, 0x12, 0x0F, 0xB6, 0x81, 0x10, 0x00, 0x02, 0x00, 0xFF, 0x24, 0x85,
                          0x00, 0x00, 0x02, 0x00, 0x90, 0x90, 0x90, 0x90, 0xC3, 0xC3, 0xC3, 0xC3},
                         {0x18, 0x10, 0x01, 0x00, 0x19, 0x10, 0x01, 0x00, 0x1A, 0x10, 0x01, 0x00, 0x17, 0x10, 0x01, 0x00,
                          0, 2, 1, 2, 0, 1, 0, 0});
  RecompAnalysis a;
  std::string error;
  ASSERT_TRUE(recomp_analyze(in, &a, &error)) << error;
  ASSERT_EQ(a.tables.size(), 1u);
  EXPECT_TRUE(a.tables[0].bounded);
  EXPECT_EQ(a.tables[0].cases, (std::vector<uint32_t>{0x11018, 0x11019, 0x1101A}));
  EXPECT_TRUE(a.warnings.empty());
}

TEST(AnalysisSynthetic, BadInputIsRefused) {
  RecompAnalysis a;
  std::string error;
  RecompInput none = corpus_image({0xC3});
  none.sections[0].executable = false;
  EXPECT_FALSE(recomp_analyze(none, &a, &error));
  EXPECT_EQ(error, "no executable section");
  RecompInput hook = corpus_image({0xC3});
  hook.hooks.push_back({0x30000, "d3d_hook"});
  EXPECT_FALSE(recomp_analyze(hook, &a, &error));
  EXPECT_EQ(error, "hook 0x00030000 is not in an executable section");
  RecompInput huge = corpus_image({0xC3});
  huge.sections[0].vsize = 0xFFFFF000;
  EXPECT_FALSE(recomp_analyze(huge, &a, &error));
  EXPECT_EQ(error, "executable section at 0x00011000 is too large (4294963200 bytes)");
  RecompInput entry = corpus_image({0xC3});
  entry.entry = 0x10000;
  EXPECT_FALSE(recomp_analyze(entry, &a, &error));
  EXPECT_EQ(error, "entry point 0x00010000 is not in an executable section");
}

TEST(AnalysisSynthetic, HooksProbesAndSeedsAreFunctionEntries) {
  // Four rets in a row: the entry, a hook, a probe, a seed, each an extent of its own.
  RecompInput in = corpus_image({0xC3, 0xC3, 0xC3, 0xC3});
  in.hooks.push_back({0x11001, "hook_a"});
  in.probes.push_back({0x11002, "probe_b"});
  in.seeds.push_back(0x11003);
  RecompAnalysis a;
  std::string error;
  ASSERT_TRUE(recomp_analyze(in, &a, &error)) << error;
  ASSERT_EQ(a.entries.size(), 4u);
  const uint32_t why[] = {RECOMP_WHY_ENTRY_POINT, RECOMP_WHY_HOOK, RECOMP_WHY_PROBE, RECOMP_WHY_SEED};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a.entries[i].why, why[i]);
    EXPECT_EQ(a.entries[i].extent_end - a.entries[i].extent_start, 1u);
  }
}

TEST(BuildLists, ParsesAddressesNamesAndComments) {
  std::vector<RecompNamedAddress> out;
  std::string error;
  ASSERT_TRUE(recomp_parse_list("# hooks\n0x002ADA70 d3d_hook_Clear  # comment\n\n  0x11000\tx_1\n", "h.txt", true,
                                &out, &error))
      << error;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].address, 0x2ADA70u);
  EXPECT_EQ(out[0].name, "d3d_hook_Clear");
  EXPECT_EQ(out[1].name, "x_1");
  struct Bad {
    const char *text;
    bool need_name;
    const char *error;
  };
  const Bad bad[] = {
      {"11000 name\n", true, "h.txt:1: expected a hexadecimal address such as 0x00011000"},
      {"0x11000\n", true, "h.txt:1: missing host name"},
      {"\n0x1g000 a\n", true, "h.txt:2: bad address"},
      {"0x100000000 a\n", true, "h.txt:1: bad address"},
      {"0x11000 a b\n", true, "h.txt:1: unexpected text after the name"},
      {"0x11000 a-b\n", true, "h.txt:1: a host name is letters, digits and _"},
      {"0x11000\n0x11000\n", false, "h.txt:2: address listed twice"},
  };
  for (const Bad &b : bad) {
    std::vector<RecompNamedAddress> v;
    EXPECT_FALSE(recomp_parse_list(b.text, "h.txt", b.need_name, &v, &error)) << b.text;
    EXPECT_EQ(error, b.error);
  }
}

}  // namespace
