// Indirect calls through image slots whose values are translated entries: the site compares the
// target with them and calls a match directly, with the push, the ring entry and the count of
// every indirect call; any other target takes the full sequence. Both paths agree with native
// runs, a predicted hooked address reaches its hook, and a changed slot still resolves. EBP handed
// to callees only where it can be seen; files closed by their size; the general registers in host
// locals with the record current at every call and return.
#include "cases_runs.h"
#include "emit_files.h"
#include "run_output.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace {

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// The text of one translated function in an emitted file.
std::string function_of(const Cases &c, const std::string &code, const std::string &routine) {
  std::string head = "void sub_" + hex8(corpus_symbol(c.p, routine)) + "(void) {";
  size_t at = code.find(head);
  if (at == std::string::npos) return "";
  return code.substr(at, code.find("\n}\n", at) - at);
}

TEST(PredictedIndirectCalls, SitesCompareWithTheEntriesTheirSlotsHoldAndCallThemDirectly) {
  Cases c;
  ASSERT_TRUE(c.p.loaded);
  c.p.input.hooks.push_back({corpus_symbol(c.p, "hooked_fn"), "hook_hooked_fn"});
  RecompEmitOptions o;
  o.prefix = "cases";
  for (int program : {0, 1}) {
    o.program = program;
    std::string code = file_named(emit(c.p.input, o), "cases_000.cpp")->text;
    auto direct = [&](const std::string &target) {
      return "if (t == 0x" + hex8(corpus_symbol(c.p, target)) + "u) { icall_enter(t, 0x";  // then the return address
    };
    std::string hit = function_of(c, code, "icall_hit"), hooked = function_of(c, code, "icall_hooked"),
                pick = function_of(c, code, "icall_pick"), miss = function_of(c, code, "icall_miss_frame");
    std::string fallback = "icall_call<" + std::to_string(program) + ">(t, ";
    EXPECT_NE(hit.find(direct("target_fn")), std::string::npos) << hit;
    EXPECT_NE(hit.find("); sub_" + hex8(corpus_symbol(c.p, "target_fn")) + "(); } else { "), std::string::npos) << hit;
    EXPECT_NE(hit.find(fallback), std::string::npos) << hit;
    // The predicted callee cannot see EBP and this function never assigns it: only the unknown
    // targets of the full sequence get it.
    EXPECT_EQ(hit.find("{ g.ebp = ebp; g.ebp_shadow = ebp; icall_enter"), std::string::npos) << hit;
    EXPECT_NE(hit.find("{ g.ebp = ebp; g.ebp_shadow = ebp; " + fallback), std::string::npos) << hit;
    // The hooked address is called through its hook, as its dispatch row would give it.
    EXPECT_NE(hooked.find("{ g.ebp = ebp; g.ebp_shadow = ebp; icall_enter(t, "), std::string::npos) << hooked;
    EXPECT_NE(hooked.find("); hook_hooked_fn<" + std::to_string(program) + ">(); } else { "), std::string::npos) << hooked;
    // A table: its distinct entries up to the null slot, then the full sequence.
    EXPECT_NE(pick.find(direct("target_fn2")), std::string::npos) << pick;
    EXPECT_NE(pick.find(direct("pick_one")), std::string::npos) << pick;
    EXPECT_NE(pick.find(fallback), std::string::npos) << pick;
    // A slot that holds no entry predicts nothing.
    EXPECT_EQ(miss.find("icall_enter"), std::string::npos) << miss;
    EXPECT_NE(miss.find(fallback), std::string::npos) << miss;
  }
}

// EBP goes to a callee through `ebp` and `ebp_shadow` after the caller assigned it and whenever the
// callee can see it, directly or through its own callees; otherwise the two stores are left out.
TEST(EbpHandedOn, OnlyToCalleesThatCanSeeItOrAfterTheCallerAssignedIt) {
  Cases c;
  ASSERT_TRUE(c.p.loaded);
  RecompEmitOptions o;
  o.prefix = "cases";
  std::string code = file_named(emit(c.p.input, o), "cases_000.cpp")->text;
  const char hand_on[] = "g.ebp = ebp; g.ebp_shadow = ebp;";
  EXPECT_EQ(function_of(c, code, "plain_caller").find(hand_on), std::string::npos) << function_of(c, code, "plain_caller");
  EXPECT_NE(function_of(c, code, "frame_caller").find(hand_on), std::string::npos);
  std::string relay_user = function_of(c, code, "relay_user");
  size_t first = relay_user.find(hand_on);
  ASSERT_NE(first, std::string::npos) << relay_user;
  EXPECT_NE(relay_user.find(hand_on, first + 1), std::string::npos) << relay_user;  // before both calls
  // Each agrees with the native run, the EBP its callees read included.
  for (const char *routine : {"plain_caller", "frame_caller", "relay_user", "stale_user"}) {
    ProgramRun n = c.native(routine, {"--ebp", "0x5555"}), t = c.translated(routine, {"--ebp", "0x5555"});
    ASSERT_EQ(n.exit_code, 0) << routine << ": " << n.err;
    ASSERT_EQ(t.exit_code, 0) << routine << ": " << t.err;
    std::vector<std::string> skip = {"hooks", "icalls", "cf", "flags"};
    EXPECT_EQ(output_without(n.out, skip), output_without(t.out, skip)) << routine;
  }
  EXPECT_TRUE(has_line(c.translated("relay_user", {"--ebp", "0x5555"}).out, "eax 00005555"));
}

TEST(PredictedIndirectCalls, HitsAndMissesAgreeWithNativeRunsAndAreRecorded) {
  Cases c;
  ASSERT_TRUE(c.p.loaded);
  uint32_t pick = corpus_symbol(c.p, "pick_table");
  std::string fn_ptr = cases_hex(corpus_symbol(c.p, "fn_ptr"));
  struct Run {
    const char *routine;
    std::vector<std::string> extra;
    const char *newest;  // the ring's newest entry: the target called
  };
  const Run runs[] = {
      {"icall_hit", {}, "target_fn"},                                                         // predicted
      {"icall_hit", {"--poke", fn_ptr, cases_hex(corpus_symbol(c.p, "hooked_fn"))}, "hooked_fn"},  // changed slot
      {"icall_pick", {"--arg", "0"}, "target_fn2"},
      {"icall_pick", {"--arg", "1"}, "pick_one"},
      {"icall_pick", {"--arg", "1", "--poke", cases_hex(pick + 4), cases_hex(corpus_symbol(c.p, "target_fn2"))}, "target_fn2"},
      {"icall_pick", {"--arg", "0", "--eax", "3", "--ebx", "9", "--poke", cases_hex(pick), cases_hex(corpus_symbol(c.p, "flags_lahf"))},
       "flags_lahf"},
  };
  for (const Run &r : runs) {
    ProgramRun n = c.native(r.routine, r.extra), t = c.translated(r.routine, r.extra);
    ASSERT_EQ(n.exit_code, 0) << r.routine << ": " << n.err;
    ASSERT_EQ(t.exit_code, 0) << r.routine << ": " << t.err;
    std::vector<std::string> skip = {"hooks", "icalls", "cf", "flags"};
    EXPECT_EQ(output_without(n.out, skip), output_without(t.out, skip)) << r.routine;
    EXPECT_TRUE(has_line(t.out, "icalls 1 newest " + hex8(corpus_symbol(c.p, r.newest)))) << r.routine << "\n" << t.out;
  }
  // The predicted hooked address runs the hook, which runs the hooked translation.
  ProgramRun t = c.translated("icall_hooked", {});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_TRUE(has_line(t.out, "eax 000003F1")) << t.out;
  EXPECT_TRUE(has_line(t.out, "hooks 1 probes 0")) << t.out;
  EXPECT_TRUE(has_line(t.out, "icalls 1 newest " + hex8(corpus_symbol(c.p, "hooked_fn")))) << t.out;
  // The table's null slot takes the full sequence: with no code range known to the runner it goes
  // to the resolve chain, which fails, so the call is skipped and reported.
  t = c.translated("icall_pick", {"--arg", "2"});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_TRUE(has_line(t.out, "eax 00000000")) << t.out;
  EXPECT_TRUE(has_line(t.out, "icalls 1 newest 00000000")) << t.out;
  EXPECT_NE(t.err.find("[ICALL] Failed to resolve VA 0x00000000"), std::string::npos) << t.err;
}

}  // namespace

namespace {

// The translated functions of one file, in order, with the bytes each takes.
std::vector<std::pair<uint32_t, size_t>> functions_with_sizes(const std::string &text) {
  std::vector<std::pair<uint32_t, size_t>> out;
  for (size_t at = text.find("\nvoid sub_"); at != std::string::npos;) {
    size_t next = text.find("\nvoid sub_", at + 1), end = text.find("\n}\n", at);
    out.push_back({static_cast<uint32_t>(std::stoul(text.substr(at + 10, 8), nullptr, 16)), end + 3 - at});
    at = next;
  }
  return out;
}

// Files close early when their text would pass the byte limit, so no file holds much more than it
// (a function larger than the limit stands alone); with a pinned file count that the limit would
// overflow, the limit grows until the program fits, and every function is still there once.
TEST(FileSizes, FilesCloseBeforeTheByteLimitAndAPinnedCountStillHoldsTheProgram) {
  CorpusProgram p = corpus_load("alu_random");
  ASSERT_TRUE(p.loaded);
  RecompEmitOptions o;
  o.prefix = "alu";
  o.file_bytes = 0;
  std::vector<RecompEmitFile> whole = emit(p.input, o);
  std::vector<std::pair<uint32_t, size_t>> all = functions_with_sizes(file_named(whole, "alu_000.cpp")->text);
  ASSERT_EQ(all.size(), 201u);
  size_t total = 0, largest = 0;
  for (const auto &f : all) total += f.second, largest = std::max(largest, f.second);
  struct Case {
    uint64_t limit;
    uint32_t pinned;
  };
  for (const Case &c : {Case{total / 7, 0}, Case{largest / 2, 0}, Case{total / 20, 3}, Case{total / 4, 9}}) {
    o.file_bytes = c.limit;
    o.file_count = c.pinned;
    std::vector<RecompEmitFile> files = emit(p.input, o);
    std::vector<std::pair<uint32_t, size_t>> seen;
    size_t function_files = 0, biggest = 0;
    for (size_t i = 0;; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "alu_%03zu.cpp", i);
      const RecompEmitFile *f = file_named(files, name);
      if (!f) break;
      ++function_files;
      std::vector<std::pair<uint32_t, size_t>> fns = functions_with_sizes(f->text);
      size_t bytes = 0;
      for (const auto &fn : fns) bytes += fn.second;
      biggest = std::max(biggest, bytes);
      if (!c.pinned) {
        EXPECT_TRUE(bytes <= c.limit || fns.size() == 1) << c.limit << " " << name << " " << bytes;
      }
      seen.insert(seen.end(), fns.begin(), fns.end());
    }
    EXPECT_EQ(seen, all) << c.limit;  // every function once, in ascending order
    if (c.pinned) {
      EXPECT_EQ(function_files, c.pinned) << c.limit;
      // The limit as given when it fits, else grown no further than whole functions need.
      EXPECT_LE(biggest, std::max<size_t>(c.limit, total / c.pinned + largest)) << c.limit;
    } else {
      EXPECT_GT(function_files, c.limit == total / 7 ? 6u : 1u) << c.limit;
    }
  }
}

// Words in data that equal addresses in zero-filled code (padding between real code, or just
// before it) make no entries: translated, such a run would be thousands of `add [eax], al`. The
// functions reached only through the same data are still found.
TEST(ZeroRuns, StoredWordsInZeroFilledCodeMakeNoEntries) {
  // 0x11000: ret, then zeros up to 0x12000; 0x11800: mov eax, 1; ret (reached only through a
  // data word); 0x11900: push ebx; pop ebx; ret; 0x11A00: inc eax, then zeros again.
  std::vector<uint8_t> code(0x1000, 0);
  code[0] = 0xC3;
  const uint8_t one[] = {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3}, saves[] = {0x53, 0x5B, 0xC3};
  std::copy(std::begin(one), std::end(one), code.begin() + 0x800);
  std::copy(std::begin(saves), std::end(saves), code.begin() + 0x900);
  code[0xA00] = 0x40;
  std::vector<uint8_t> data;
  for (uint32_t word : {0x11040u, 0x11800u, 0x117FEu, 0x11C00u, 0x11900u, 0x11A00u, 0x11FFCu})
    for (int b = 0; b < 4; ++b) data.push_back(static_cast<uint8_t>(word >> (8 * b)));
  RecompInput in = corpus_image(code, data);
  RecompAnalysis a;
  std::string error;
  ASSERT_TRUE(recomp_analyze(in, &a, &error)) << error;
  std::vector<uint32_t> entries;
  for (const RecompEntry &e : a.entries) entries.push_back(e.address);
  EXPECT_EQ(entries, (std::vector<uint32_t>{0x11000, 0x11800, 0x11900}));
  EXPECT_EQ(recomp_find_entry(a, 0x11800)->why, RECOMP_WHY_DATA_POINTER);
  EXPECT_EQ(a.copy_bytes, 10u);
}

}  // namespace


namespace {

// Every statement that leaves the translation (a call of a translation, a hook or a probe, an
// indirect or kernel call, a trap, a return) comes after the general and xmm registers, the x87
// top and control word written since their last store are back in the record, on every path
// that reaches it (a label takes what each jump to it left unstored); after a call that comes
// back, the registers are loaded again before anything reads them.
void expect_registers_current_at_calls(const std::string &code, const std::string &what, int *calls) {
  // The locals and their homes: general, xmm, x87 top and control word, the x87 slots.
  static const std::regex write(
      "r_(e[a-z]{2}|xmm[0-7]|fpu_top|fpu_cw|mm[0-7]|st[0-7])(\\.[a-z0-9]+\\[[0-9]\\])? *(=[^=]|[-+*/%&|^]=|<<=|>>=|\\+\\+|--)|(\\+\\+|--|&)r_(e[a-z]{2}|xmm[0-7]|fpu_top|fpu_cw|mm[0-7]|st[0-7])");
  static const std::regex store(
      "g\\.(?:e[a-z]{2}|xmm\\[[0-7]\\]|mmx\\[[0-7]\\]|fpu_top|fpu_cw|fpu_st\\[\\(r_fpu_base \\+ [0-7]\\) & 7\\]) = r_(e[a-z]{2}|xmm[0-7]|fpu_top|fpu_cw|mm[0-7]|st[0-7]);");
  // a load from the record: nothing to store
  static const std::regex load(
      "r_(e[a-z]{2}|xmm[0-7]|fpu_top|fpu_cw|mm[0-7]|st[0-7]) = g\\.(e[a-z]{2}|xmm\\[[0-7]\\]|mmx\\[[0-7]\\]|fpu_top|fpu_cw|fpu_st\\[\\(r_fpu_base \\+ [0-7]\\) & 7\\]);");
  static const std::regex leaves("sub_[0-9A-F]{8}\\(\\)|icall_|hook_[a-z_]+<|probe_|unimpl_trap|xbox_|return");
  static const std::regex jump("goto (L_[0-9A-F]{8});");
  std::vector<std::string> lines;
  for (size_t at = 0; at < code.size();) {
    size_t end = code.find('\n', at);
    if (end == std::string::npos) end = code.size();
    lines.push_back(code.substr(at, end - at));
    at = end + 1;
  }
  // One function at a time: passes until what the jumps hand to each label settles, the checks in
  // the last pass.
  for (size_t first = 0; first < lines.size(); ++first) {
    if (lines[first].rfind("void sub_", 0) != 0) continue;
    size_t last = first + 1;
    while (last < lines.size() && lines[last] != "}") ++last;
    std::map<std::string, std::set<std::string>> into;
    for (bool checking = false;;) {
      std::map<std::string, std::set<std::string>> before = into;
      std::set<std::string> dirty, skipped;  // skipped: unstored on the path around `if (...) {` that leaves
      bool reload_due = false, in_if = false;
      for (size_t i = first + 1; i < last; ++i) {
        std::string l = lines[i];
        if (reload_due && l.find("r_e") != std::string::npos) {
          if (checking) {
            EXPECT_EQ(l.rfind("  r_e", 0), 0u) << what << ": registers read after a call before they were loaded:\n" << l;
          }
          reload_due = false;
        }
        if (l.rfind("L_", 0) == 0) {
          const std::set<std::string> &in = into[l.substr(0, l.size() - 1)];
          dirty.insert(in.begin(), in.end());
          continue;
        }
        for (std::sregex_iterator m(l.begin(), l.end(), store), e; m != e; ++m) dirty.erase((*m)[1].str());
        if (std::regex_search(l, leaves)) {
          if (checking) {
            EXPECT_TRUE(dirty.empty()) << what << ": " << *dirty.begin() << " not stored before\n" << l;
            ++*calls;
          }
          dirty.clear();
          reload_due = l.find("return") == std::string::npos && l.find("g.") != std::string::npos;
          if (in_if) dirty = skipped, in_if = false;
          continue;
        }
        if (l.rfind("  if (", 0) == 0 && l.back() == '{') {
          skipped = dirty;
          in_if = true;
          continue;
        }
        l = std::regex_replace(l, load, "");
        for (std::sregex_iterator m(l.begin(), l.end(), write), e; m != e; ++m)
          dirty.insert((*m)[1].matched ? (*m)[1].str() : (*m)[5].str());
        for (std::sregex_iterator m(l.begin(), l.end(), jump), e; m != e; ++m)
          into[(*m)[1].str()].insert(dirty.begin(), dirty.end());
        if (l.rfind("  goto ", 0) == 0) dirty.clear();
      }
      if (checking) break;
      checking = into == before;
    }
    first = last;
  }
}

// The translations of `program`'s routines, emitted into one file.
struct EmittedProgram {
  CorpusProgram p;
  std::string code;
  explicit EmittedProgram(const char *program) : p(corpus_load(program)) {
    EXPECT_TRUE(p.loaded) << program;
    RecompEmitOptions o;
    o.prefix = "one";
    o.file_bytes = 0;
    if (p.loaded) code = file_named(emit(p.input, o), "one_000.cpp")->text;
  }
  // The text of the routine's translation; empty when there is none.
  std::string function(const char *routine) const {
    size_t at = code.find("void sub_" + hex8(corpus_symbol(p, routine)) + "(void) {");
    return at == std::string::npos ? std::string() : code.substr(at, code.find("\n}\n", at) - at);
  }
};

// A loop that calls nothing keeps its registers in locals: no store to the record inside it.
TEST(RegistersInLocals, ALoopThatCallsNothingStoresNothingInIt) {
  std::string loop = EmittedProgram("idioms").function("loop_fn");
  size_t head = loop.find("\nL_"), back = loop.rfind("goto L_");
  ASSERT_NE(head, std::string::npos) << loop;
  ASSERT_NE(back, std::string::npos) << loop;
  static const std::regex store("g\\.e[a-z]{2} = r_e[a-z]{2};");
  EXPECT_FALSE(std::regex_search(loop.substr(head, back - head), store)) << loop;
  EXPECT_TRUE(std::regex_search(loop.substr(back), store)) << loop;
}

// The x87 registers of a function whose pushes and pops balance on every path are locals named by
// their distance from the entry's top; a function that sets the top otherwise (fninit) keeps the
// stack in the record, indexed at run time.
TEST(RegistersInLocals, TheX87StackIsInLocalsWhereItsDepthIsKnown) {
  EmittedProgram x87("x87_cases");
  for (const char *name : {"x87_arith", "x87_stack", "x87_regforms", "x87_compare"}) {
    std::string fn = x87.function(name);
    ASSERT_FALSE(fn.empty()) << name;
    EXPECT_EQ(fn.find("g.fpu_st[(g.fpu_top"), std::string::npos) << fn;
    EXPECT_EQ(fn.find("g.fpu_st[g.fpu_top"), std::string::npos) << fn;
    EXPECT_NE(fn.find(" = r_st"), std::string::npos) << fn;
    EXPECT_NE(fn.find("g.fpu_top = (r_fpu_base + "), std::string::npos) << fn;  // the top at the return
  }
  std::string control = x87.function("x87_control");
  EXPECT_NE(control.find("g.fpu_st[r_fpu_top & 7]"), std::string::npos) << control;
  EXPECT_EQ(control.find("r_st"), std::string::npos) << control;
}

// A jump table's cases jump with the registers in their locals; they go back to the record only
// on the way to the resolver.
TEST(RegistersInLocals, AJumpTableStoresOnlyOnTheWayOut) {
  std::string sw = EmittedProgram("emit_cases").function("sw");
  size_t head = sw.find("{ uint32_t t = "), cases = sw.rfind("if (t == "), out = sw.find("icall_jump<0>(t)");
  ASSERT_TRUE(head != std::string::npos && cases != std::string::npos && out != std::string::npos) << sw;
  EXPECT_EQ(sw.find("g.eax = r_eax;", head), sw.find("\n", cases) + 3) << sw;
  EXPECT_LT(cases, out);
}

TEST(RegistersInLocals, TheRecordIsCurrentAtEveryCallHookProbeKernelCallAndReturn) {
  int calls = 0;
  {
    CorpusProgram p = corpus_load("emit_cases");
    ASSERT_TRUE(p.loaded);
    p.input.hooks.push_back({corpus_symbol(p, "hooked_fn"), "hook_hooked_fn"});
    p.input.probes.push_back({corpus_symbol(p, "probed"), "probe_count"});
    RecompEmitOptions o;
    o.prefix = "cases";
    std::string code = file_named(emit(p.input, o), "cases_000.cpp")->text;
    expect_registers_current_at_calls(code, "emit_cases", &calls);
    // The cases that show it: a push before a direct call, a hook, an indirect call; the probe
    // runs before the registers are loaded.
    Cases c;
    std::string frame_caller = function_of(c, code, "frame_caller"), hooked_user = function_of(c, code, "hooked_user"),
                hit = function_of(c, code, "icall_hit"), probed = function_of(c, code, "probed");
    EXPECT_NE(frame_caller.find("g.esp = r_esp;\n  g.esp -= 4; guest_write32(g.esp, "), std::string::npos) << frame_caller;
    EXPECT_NE(hooked_user.find("g.esp = r_esp;\n  g.esp -= 4; guest_write32(g.esp, "), std::string::npos) << hooked_user;
    EXPECT_NE(hit.find("g.esp = r_esp;\n  { uint32_t t = "), std::string::npos) << hit;
    EXPECT_LT(probed.find("probe_count<0>();"), probed.find("r_eax = g.eax;")) << probed;
    EXPECT_NE(probed.find("g.eax = r_eax;\n  g.esp += 4u; return;"), std::string::npos) << probed;
  }
  // Kernel calls through import slots, and compiled code with every kind of call and return.
  for (const char *program :
       {"idioms", "compiled_fp", "real_gcc_O2", "sse_cases", "compiled_sse", "x87_cases", "x87_compiled", "mmx_cases",
        "mmx_compiled"}) {
    CorpusProgram p = corpus_load(program);
    ASSERT_TRUE(p.loaded) << program;
    RecompEmitOptions o;
    o.prefix = program;
    o.file_bytes = 0;
    std::vector<RecompEmitFile> files = emit(p.input, o);
    for (const RecompEmitFile &f : files)
      if (f.name.find("_0") != std::string::npos) expect_registers_current_at_calls(f.text, program, &calls);
  }
  EXPECT_GT(calls, 200);
}

}  // namespace

namespace {

// The host assembly of one translated function, from its label to the end of its body.
std::string assembly_of(const std::string &text, uint32_t va) {
  std::string label = "_ZN12kvr_program012sub_" + hex8(va) + "Ev:\n";
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  size_t end = text.find(".cfi_endproc", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A recursive function reads the guest stack after each call. Compiled as the build compiles
// generated files, it reads guest_mem_base again after every call instead of keeping it in a host
// register across the call, and the two results agree with the native run.
TEST(HostFrames, GuestMemoryBaseIsReadAgainAfterEveryCall) {
  Cases c;
  ASSERT_TRUE(c.p.loaded);
  RecompEmitOptions o;
  o.prefix = "cases";
  std::vector<RecompEmitFile> files = emit(c.p.input, o);
  const RecompEmitFile *code = file_named(files, "cases_000.cpp");
  ASSERT_NE(code, nullptr);
  size_t pragma = code->text.find("#pragma GCC optimize(\"no-ipa-modref\")");
  ASSERT_NE(pragma, std::string::npos);
  EXPECT_LT(code->text.rfind("}  // namespace\n", pragma), pragma);  // behind the file's helpers
  EXPECT_LT(pragma, code->text.find("namespace kvr_program0 {"));    // ahead of every translation
  TempDir dir;
  for (const RecompEmitFile &f : files) write_text(dir / f.name, f.text);
  ProgramRun cc = run_process(KVR_CXX_COMPILER, {"-std=c++20", "-O2", "-fno-pie", "-S", "-I" KVR_SOURCE_DIR "/src",
                                                 "-I" + dir.path(), "-o", dir / "cases_000.s", dir / "cases_000.cpp"},
                              {}, "", 300);
  ASSERT_EQ(cc.exit_code, 0) << cc.err;
  std::string tree = assembly_of(read_text(dir / "cases_000.s"), corpus_symbol(c.p, "tree_calls"));
  ASSERT_FALSE(tree.empty());
  std::vector<size_t> calls;
  static const std::regex call_insn("\n\t(call|jmp)\t_ZN12kvr_program012sub_");
  for (std::sregex_iterator i(tree.begin(), tree.end(), call_insn), e; i != e; ++i)
    if (i->str(1) == "call") calls.push_back(i->position());
  ASSERT_GE(calls.size(), 2u) << tree;
  calls.push_back(tree.size());
  for (size_t k = 0; k + 1 < calls.size(); ++k)  // each call to the next (or the end)
    EXPECT_NE(tree.substr(calls[k], calls[k + 1] - calls[k]).find("guest_mem_base(%rip)"), std::string::npos)
        << "after call " << k << ":\n" << tree;
  for (const char *ecx : {"0", "1", "10"}) {
    ProgramRun n = c.native("tree_calls", {"--ecx", ecx}), t = c.translated("tree_calls", {"--ecx", ecx});
    ASSERT_EQ(n.exit_code, 0) << n.err;
    ASSERT_EQ(t.exit_code, 0) << t.err;
    EXPECT_EQ(output_without(n.out, {"hooks", "icalls", "cf", "flags"}),
              output_without(t.out, {"hooks", "icalls", "cf", "flags"}))
        << ecx;
  }
  EXPECT_TRUE(has_line(c.translated("tree_calls", {"--ecx", "10"}).out, "eax 000007FF"));
}

}  // namespace
