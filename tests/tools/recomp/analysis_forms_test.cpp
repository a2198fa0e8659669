// The analysis on compiler-shaped code (compiler_forms.asm): switch tables through registers,
// frame slots, byte registers and bytes of memory with their bounds, code addresses taken with lea
// and mov, stored words that are no entries because they point into instructions, into alignment
// padding or lie inside code, and a function entered only by a tail jump over padding.
#include "corpus.h"
#include "recomp_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct Forms {
  CorpusProgram p = corpus_load("compiler_forms");
  RecompAnalysis a;
  Forms() {
    std::string error;
    EXPECT_TRUE(p.loaded);
    if (p.loaded) {
      EXPECT_TRUE(recomp_analyze(p.input, &a, &error)) << error;
    }
  }
  uint32_t sym(const std::string &name) const { return corpus_symbol(p, name); }
};

const Forms &forms() {
  static Forms f;
  return f;
}

TEST(AnalysisForms, EverySwitchFormIsATableBoundedByItsCheck) {
  const Forms &f = forms();
  struct Case {
    const char *function, *table;
    std::vector<const char *> cases;
  };
  const Case cases[] = {
      {"reg_switch", "reg_cases", {".c0", ".c1", ".c2", ".c3"}},
      {"spill_switch", "spill_cases", {".c0", ".c1", ".c2", ".c3", ".c4"}},
      {"shift_switch", "shift_cases", {".c0", ".c1", ".c2"}},
      {"subcmp_switch", "subcmp_cases", {".c3", ".c4", ".c5", ".c6"}},
      {"below_switch", "below_cases", {".c0", ".c1", ".c2", ".c3"}},
      {"element_switch", "element_cases", {".c0", ".c1", ".c2"}},
      {"byte_switch", "byte_cases", {".c0", ".c1", ".c2"}},
      {"byte_add_switch", "byte_add_cases", {".c0", ".c1", ".c2", ".c3"}},
      {"mem_byte_switch", "mem_byte_cases", {".c0", ".c1", ".c2"}},
  };
  ASSERT_EQ(f.a.tables.size(), std::size(cases));
  for (const Case &c : cases) {
    auto t = std::find_if(f.a.tables.begin(), f.a.tables.end(),
                          [&](const RecompJumpTable &x) { return x.table == f.sym(c.table); });
    ASSERT_NE(t, f.a.tables.end()) << c.function;
    EXPECT_TRUE(t->bounded) << c.function;
    std::vector<uint32_t> want;
    for (const char *label : c.cases) want.push_back(f.sym(std::string(c.function) + label));
    EXPECT_EQ(t->cases, want) << c.function;
    EXPECT_EQ(t->count, want.size()) << c.function;
    const RecompEntry *fn = recomp_find_entry(f.a, f.sym(c.function));
    ASSERT_TRUE(fn) << c.function;
    EXPECT_TRUE(t->jump > fn->address && t->jump < fn->extent_end) << c.function;
    for (uint32_t va : want) EXPECT_TRUE(std::binary_search(fn->range.begin(), fn->range.end(), va)) << c.function;
  }
  EXPECT_TRUE(f.a.warnings.empty()) << f.a.warnings.front();
}

TEST(AnalysisForms, CodeAddressesTakenWithLeaAndMovAreFunctions) {
  const Forms &f = forms();
  for (const char *name : {"lea_target", "mov_target"}) {
    const RecompEntry *e = recomp_find_entry(f.a, f.sym(name));
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->kind, RECOMP_ENTRY_FUNCTION) << name;
    EXPECT_EQ(e->why, RECOMP_WHY_CODE_IMMEDIATE) << name;
  }
}

TEST(AnalysisForms, StoredWordsInsideInstructionsOrCodeMakeNoEntries) {
  const Forms &f = forms();
  // inside_fn + 1 is stored in data but lies inside inside_fn's first instruction; the word naming
  // scan_fn.dead is the immediate of a cmp in scan_fn.
  EXPECT_EQ(recomp_find_entry(f.a, f.sym("inside_fn") + 1), nullptr);
  EXPECT_EQ(recomp_find_entry(f.a, f.sym("scan_fn.dead")), nullptr);
  for (const char *name : {"inside_fn", "scan_fn"}) {
    const RecompEntry *e = recomp_find_entry(f.a, f.sym(name));
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->why, RECOMP_WHY_DATA_POINTER) << name;
    EXPECT_TRUE(e->tail_targets.empty()) << name;
  }
  EXPECT_EQ(recomp_find_entry(f.a, f.sym("inside_fn"))->extent_end, f.sym("scan_fn"));
  // No entry lies inside an instruction of any range.
  for (const RecompEntry &e : f.a.entries)
    for (uint32_t va : e.range) {
      uint32_t len = f.a.insns.at(va).length;
      auto next = std::upper_bound(f.a.entries.begin(), f.a.entries.end(), va,
                                   [](uint32_t v, const RecompEntry &x) { return v < x.address; });
      if (next != f.a.entries.end()) {
        EXPECT_GE(next->address, va + len) << std::hex << va;
      }
    }
}

TEST(AnalysisForms, StoredWordsInAlignmentPaddingMakeNoEntries) {
  const Forms &f = forms();
  // Inside the lea filler after pad_fn's ret, at the nop after it, inside the nopw after after_pad.
  for (uint32_t va : {f.sym("pad_fn.fill") + 2, f.sym("pad_fn.fill") + 7, f.sym("after_pad.fill") + 8})
    EXPECT_EQ(recomp_find_entry(f.a, va), nullptr) << std::hex << va;
  // The stored word naming after_pad, just past the filler, makes it a function; each extent runs
  // up to the next function.
  const RecompEntry *pad = recomp_find_entry(f.a, f.sym("pad_fn"));
  const RecompEntry *after = recomp_find_entry(f.a, f.sym("after_pad"));
  ASSERT_TRUE(pad && after);
  EXPECT_EQ(after->kind, RECOMP_ENTRY_FUNCTION);
  EXPECT_EQ(after->why, RECOMP_WHY_DATA_POINTER);
  EXPECT_EQ(pad->extent_end, f.sym("after_pad"));
  EXPECT_EQ(after->extent_end, f.sym("tail_first"));
  EXPECT_TRUE(pad->tail_targets.empty());
  EXPECT_TRUE(after->tail_targets.empty());
}

TEST(AnalysisForms, AJumpOverPaddingEntersTheNextFunction) {
  const Forms &f = forms();
  const RecompEntry *first = recomp_find_entry(f.a, f.sym("tail_first"));
  const RecompEntry *next = recomp_find_entry(f.a, f.sym("tail_next"));
  ASSERT_TRUE(first && next);
  EXPECT_EQ(next->kind, RECOMP_ENTRY_FUNCTION);
  EXPECT_EQ(next->why, RECOMP_WHY_TAIL_JUMP);
  EXPECT_EQ(first->extent_end, f.sym("tail_next"));
  EXPECT_EQ(first->tail_targets, std::vector<uint32_t>{f.sym("tail_next")});
  // A jump to the very next instruction is no tail jump: the function goes on.
  const RecompEntry *jumper = recomp_find_entry(f.a, f.sym("next_jump"));
  ASSERT_TRUE(jumper);
  EXPECT_EQ(recomp_find_entry(f.a, f.sym("next_jump.next")), nullptr);
  EXPECT_TRUE(std::binary_search(jumper->range.begin(), jumper->range.end(), f.sym("next_jump.next")));
  EXPECT_TRUE(jumper->tail_targets.empty());
}

// ---- small synthetic images ----

TEST(AnalysisForms, AnUnboundedTableEndsAtTheFirstWordOutsideItsFunction) {
  // 0x11000: call 0x11010; 0x11005: jmp [eax*4 + 0x20000]; 0x1100C: ret; 0x1100D: ret; nop; nop;
  // 0x11010: mov eax, 1; ret. The table's third word is the next function, the fourth a case again.
  RecompInput in = corpus_image({0xE8, 0x0B, 0x00, 0x00, 0x00, 0xFF, 0x24, 0x85, 0x00, 0x00, 0x02, 0x00, 0xC3, 0xC3, 0x90,
                          0x90, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3},
                         {0x0C, 0x10, 0x01, 0x00, 0x0D, 0x10, 0x01, 0x00, 0x10, 0x10, 0x01, 0x00, 0x0C, 0x10, 0x01, 0x00});
  RecompAnalysis a;
  std::string error;
  ASSERT_TRUE(recomp_analyze(in, &a, &error)) << error;
  ASSERT_EQ(a.tables.size(), 1u);
  EXPECT_FALSE(a.tables[0].bounded);
  EXPECT_EQ(a.tables[0].cases, (std::vector<uint32_t>{0x1100C, 0x1100D}));
  EXPECT_EQ(a.warnings, std::vector<std::string>{"jump table at 0x00011005: no bound check found, read 2 entries"});
}

TEST(AnalysisForms, AnImmediateInsideAnInstructionIsNoEntry) {
  // 0x11000: push 0x1100C; push 0x1100B; ret. 0x1100B: mov eax, 0x00C3C031; ret. The first pushed
  // address is the mov's second byte, which decodes as xor eax, eax; ret; both pushes are seen
  // before the mov is traced.
  RecompInput in = corpus_image({0x68, 0x0C, 0x10, 0x01, 0x00, 0x68, 0x0B, 0x10, 0x01, 0x00, 0xC3, 0xB8, 0x31, 0xC0, 0xC3,
                          0x00, 0xC3},
                         {0, 0, 0, 0});
  RecompAnalysis a;
  std::string error;
  ASSERT_TRUE(recomp_analyze(in, &a, &error)) << error;
  ASSERT_EQ(a.entries.size(), 2u);
  EXPECT_EQ(a.entries[0].address, 0x11000u);
  EXPECT_EQ(a.entries[1].address, 0x1100Bu);
  EXPECT_EQ(a.entries[1].why, RECOMP_WHY_CODE_IMMEDIATE);
  EXPECT_EQ(a.entries[1].range, (std::vector<uint32_t>{0x1100B, 0x11010}));
}

}  // namespace
