// The generated files' layout: functions per file in ascending order, the dispatch rows (hooks
// in place of their translations, no rows for stubs), probes first, identical output per run.
#include "../recomp/corpus.h"
#include "emit_files.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

std::vector<uint32_t> functions_in(const std::string &text) {
  std::vector<uint32_t> out;
  std::regex def("\nvoid sub_([0-9A-F]{8})\\(void\\) \\{");
  for (std::sregex_iterator it(text.begin(), text.end(), def), end; it != end; ++it)
    out.push_back(static_cast<uint32_t>(std::stoul((*it)[1].str(), nullptr, 16)));
  return out;
}

TEST(EmitShape, FunctionsFillFilesInAscendingOrder) {
  CorpusProgram p = corpus_load("alu_random");
  ASSERT_TRUE(p.loaded);
  RecompEmitOptions o;
  o.prefix = "alu";
  std::vector<RecompEmitFile> one = emit(p.input, o);
  ASSERT_NE(file_named(one, "alu_000.cpp"), nullptr);
  EXPECT_EQ(file_named(one, "alu_001.cpp"), nullptr);  // 201 functions fit one file of 250
  EXPECT_EQ(functions_in(file_named(one, "alu_000.cpp")->text).size(), 201u);
  o.functions_per_file = 50;
  std::vector<RecompEmitFile> files = emit(p.input, o);
  std::vector<uint32_t> all;
  for (int i = 0; i < 5; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "alu_%03d.cpp", i);
    const RecompEmitFile *f = file_named(files, name);
    ASSERT_NE(f, nullptr) << name;
    std::vector<uint32_t> fns = functions_in(f->text);
    EXPECT_EQ(fns.size(), i < 4 ? 50u : 1u) << name;
    all.insert(all.end(), fns.begin(), fns.end());
  }
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  const RecompEmitFile *manifest = file_named(files, "alu.cmake");
  ASSERT_NE(manifest, nullptr);
  EXPECT_NE(manifest->text.find("set(ALU_SOURCES\n  ${CMAKE_CURRENT_LIST_DIR}/alu_000.cpp\n"), std::string::npos);
  EXPECT_NE(manifest->text.find("alu_dispatch.cpp"), std::string::npos);
  // The same input gives the same bytes.
  std::vector<RecompEmitFile> again = emit(p.input, o);
  ASSERT_EQ(again.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(again[i].text, files[i].text) << files[i].name;
  // A pinned file count pads with empty files, and fails when too small.
  o.file_count = 6;
  EXPECT_TRUE(functions_in(file_named(emit(p.input, o), "alu_005.cpp")->text).empty());
  RecompAnalysis a;
  std::string error;
  ASSERT_TRUE(recomp_analyze(p.input, &a, &error));
  o.file_count = 2;
  EXPECT_FALSE(recomp_emit(p.input, a, o, &files, &error));
  EXPECT_NE(error.find("201 functions need 5 files"), std::string::npos) << error;
}

TEST(EmitShape, HooksTakeTheRowsAndDirectCallsProbesComeFirst) {
  CorpusProgram p = corpus_load("idioms");
  ASSERT_TRUE(p.loaded);
  uint32_t leaf = corpus_symbol(p, "leaf"), ebp_frame = corpus_symbol(p, "ebp_frame");
  p.input.hooks.push_back({leaf, "hook_leaf"});
  p.input.probes.push_back({ebp_frame, "probe_frame"});
  RecompEmitOptions o;
  o.prefix = "idioms";
  for (int program : {0, 1}) {
    o.program = program;
    std::vector<RecompEmitFile> files = emit(p.input, o);
    const std::string &code = file_named(files, "idioms_000.cpp")->text;
    const std::string &dispatch = file_named(files, "idioms_dispatch.cpp")->text;
    size_t hooked_at = dispatch.find("const HookedRow hooked_rows[] = {\n");
    ASSERT_NE(hooked_at, std::string::npos) << dispatch;
    std::string rows = dispatch.substr(0, hooked_at), hooked = dispatch.substr(hooked_at);
    char row[64], def[64], own_row[64], call[32], probe[128], bind[64];
    std::snprintf(row, sizeof row, "{0x%08Xu, hook_leaf<%d>}", leaf, program);
    std::snprintf(def, sizeof def, "void sub_%08X(void) {", leaf);
    std::snprintf(own_row, sizeof own_row, "{0x%08Xu, sub_%08X}", leaf, leaf);
    std::snprintf(call, sizeof call, "hook_leaf<%d>();", program);
    std::snprintf(probe, sizeof probe, "void sub_%08X(void) {\n  probe_frame<%d>();\n  GuestState &g = guest_state();\n",
                  ebp_frame, program);
    std::snprintf(bind, sizeof bind, "hooked_bind<%d>(hooked_rows, 1u)", program);
    EXPECT_NE(rows.find(row), std::string::npos) << program;  // the hooked address's row names the hook
    EXPECT_EQ(rows.find(own_row), std::string::npos);         // the hooked translation has no dispatch row
    EXPECT_NE(hooked.find(own_row), std::string::npos);       // but a row of the hooked translations
    EXPECT_NE(dispatch.find(bind), std::string::npos);
    EXPECT_NE(code.find(def), std::string::npos);   // it is emitted for the hook to call
    EXPECT_NE(code.find(call), std::string::npos);  // direct calls reach this program's hook
    EXPECT_NE(code.find(probe), std::string::npos);  // the probe before anything reads the guest state
    const std::string &header = file_named(files, "idioms.h")->text;
    EXPECT_NE(header.find("template <int Program> void hook_leaf(void);"), std::string::npos);
    EXPECT_NE(header.find("template <int Program> void probe_frame(void);"), std::string::npos);
  }
  // Ret stubs exist as functions and have no rows.
  std::vector<RecompEmitFile> files = emit(p.input, o);
  const std::string &dispatch = file_named(files, "idioms_dispatch.cpp")->text;
  uint32_t lone = corpus_symbol(p, "lone_ret");
  char stub[64];
  std::snprintf(stub, sizeof stub, "ret_stub_%08X", lone);
  EXPECT_NE(dispatch.find(std::string("void ") + stub), std::string::npos);
  EXPECT_EQ(dispatch.find(std::string(", ") + stub + "}"), std::string::npos);
  // Without hooks the program binds an empty table of hooked translations.
  p.input.hooks.clear();
  o.program = 0;
  const std::vector<RecompEmitFile> plain_files = emit(p.input, o);  // kept: plain refers into it
  const std::string &plain = file_named(plain_files, "idioms_dispatch.cpp")->text;
  EXPECT_EQ(plain.find("hooked_rows"), std::string::npos) << plain;
  EXPECT_NE(plain.find("hooked_bind<0>(nullptr, 0u)"), std::string::npos) << plain;
}

}  // namespace

namespace {

// The function file for raw code bytes at 0x11000 (the entry point); empty when none.
std::string raw_file(const std::vector<uint8_t> &code, int program = 0) {
  RecompInput in{};
  in.sections.push_back({0x11000, code, static_cast<uint32_t>(code.size()), true});
  in.entry = 0x11000;
  RecompEmitOptions o;
  o.prefix = "raw";
  o.program = program;
  std::vector<RecompEmitFile> files = emit(in, o);
  const RecompEmitFile *f = file_named(files, "raw_000.cpp");
  return f ? f->text : "";
}

// The translation of the entry point alone.
std::string translate_bytes(const std::vector<uint8_t> &code) {
  std::string text = raw_file(code);
  size_t at = text.find("void sub_00011000(void) {");
  return at == std::string::npos ? "" : text.substr(at);
}

int occurrences(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(EmitShape, ReadModifyWritesReadOnceAndOnlyXaddAndCmpxchgAreAtomic) {
  std::string fn = translate_bytes({
      0x83, 0x05, 0x00, 0x30, 0x01, 0x00, 0x01,  // add dword [0x13000], 1
      0x72, 0x00,                                // jb next: CF consumed from the values used
      0xF0, 0x83, 0x05, 0x00, 0x30, 0x01, 0x00, 0x01,  // lock add dword [0x13000], 1: plain
      0xF0, 0x0F, 0xC1, 0x01,                    // lock xadd [ecx], eax
      0xF0, 0x0F, 0xB1, 0x11,                    // lock cmpxchg [ecx], edx
      0xC3,
  });
  ASSERT_FALSE(fn.empty());
  EXPECT_EQ(occurrences(fn, "guest_read32("), 2) << fn;  // one read per add, no read-back
  EXPECT_EQ(occurrences(fn, "guest_write32(ad, (uint32_t)(r));"), 2) << fn;
  EXPECT_EQ(occurrences(fn, "__atomic_fetch_add("), 1) << fn;
  EXPECT_EQ(occurrences(fn, "__atomic_compare_exchange_n("), 1) << fn;
  EXPECT_EQ(occurrences(fn, "__atomic"), 2) << fn;
}

TEST(EmitShape, SystemAndFloatingPointInstructionsReachTheRuntimeOrTheTrap) {
  std::string fn = translate_bytes({
      0x0F, 0x31,        // rdtsc
      0xCD, 0x2D,        // int 2Dh
      0xD9, 0xFE,        // fsin: the C library's sine
      0x66, 0x0F, 0x58, 0xC1,  // addpd xmm0, xmm1: SSE2, not on the guest processor
      0x9C,                    // pushfd
      0x66, 0xD9, 0x30,        // fnstenv in the 16-bit layout: untranslated
      0xC3,
  });
  ASSERT_FALSE(fn.empty());
  EXPECT_EQ(occurrences(fn, "xbox_Rdtsc()"), 1) << fn;
  EXPECT_EQ(occurrences(fn, "xbox_DebugService(g.eax, g.ecx)"), 1) << fn;
  EXPECT_EQ(occurrences(fn, "__builtin_sin("), 1) << fn;
  EXPECT_EQ(occurrences(fn, "unimpl_trap(\"addpd xmm0, xmm1\", 0x00011006u)"), 1) << fn;
  EXPECT_EQ(occurrences(fn, "unimpl_trap(\"pushfd\", 0x0001100Au)"), 1) << fn;
  EXPECT_EQ(occurrences(fn, "unimpl_trap(\"fnstenv [eax]\", 0x0001100Bu)"), 1) << fn;
}

TEST(EmitShape, AGsOperandIsTrappedNotReadFromTheFlatAddress) {
  std::string fn = translate_bytes({
      0x65, 0x8B, 0x00,  // mov eax, gs:[eax]
      0x65, 0xD9, 0x00,  // fld dword ptr gs:[eax]
      0xC3,
  });
  ASSERT_FALSE(fn.empty());
  EXPECT_EQ(occurrences(fn, "unimpl_trap(\"mov eax, dword ptr gs:[eax]\", 0x00011000u)"), 1) << fn;
  EXPECT_EQ(occurrences(fn, "unimpl_trap(\"fld dword ptr gs:[eax]\", 0x00011003u)"), 1) << fn;
  EXPECT_EQ(occurrences(fn, "guest_read"), 0) << fn;
}

}  // namespace

namespace {

// The file-local definitions a translated file carries ("static inline NAME(...) {", not the
// prototypes).
std::vector<std::string> helpers_defined(const std::string &file) {
  std::vector<std::string> out;
  std::regex def("static inline [^(\\n]*?\\b(\\w+)\\([^)\\n]*\\) \\{");
  for (std::sregex_iterator it(file.begin(), file.end(), def), end; it != end; ++it) out.push_back((*it)[1].str());
  return out;
}

std::vector<std::string> helpers_for(const std::vector<uint8_t> &code) {
  std::string text = raw_file(code);
  return text.empty() ? std::vector<std::string>{"(no file)"} : helpers_defined(text);
}

TEST(EmitShape, EachFileDefinesExactlyTheHelpersItsTranslationsUse) {
  using V = std::vector<std::string>;
  // No flag consumer, no rotate through carry: no helper at all.
  EXPECT_EQ(helpers_for({0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3}), V{});  // mov eax, 1; ret
  // A carry consumer needs the carry only; parity comes in with a parity consumer.
  EXPECT_EQ(helpers_for({0x01, 0xD8, 0x11, 0xC8, 0xC3}), V{"fl_cf"});  // add eax, ebx; adc eax, ecx
  EXPECT_EQ(helpers_for({0x01, 0xD8, 0x0F, 0x9A, 0xC0, 0xC3}), (V{"parity8", "fl_pf"}));  // add; setp al
  // rcl needs rotate_carry and the carry; its flags word needs every flag.
  V rcl = helpers_for({0xD1, 0xD0, 0xC3});  // rcl eax, 1
  EXPECT_NE(std::find(rcl.begin(), rcl.end(), "rotate_carry"), rcl.end());
  EXPECT_NE(std::find(rcl.begin(), rcl.end(), "parity8"), rcl.end());
  EXPECT_EQ(std::find(rcl.begin(), rcl.end(), "x87_round_rc"), rcl.end());
  // x87 arithmetic needs the single-precision rounding; an integer store the rounding control.
  EXPECT_EQ(helpers_for({0xD8, 0xC1, 0xC3}), V{"x87_round_to_single"});                  // fadd st0, st1
  EXPECT_EQ(helpers_for({0xDB, 0x18, 0xC3}), (V{"x87_round_rc", "x87_store_int"}));       // fistp dword [eax]
  EXPECT_EQ(helpers_for({0xD9, 0xE8, 0xDD, 0x18, 0xC3}), V{});                            // fld1; fstp qword [eax]
  // cvtss2si rounds by mxcsr through the x87 rounding, with no x87 instruction in the file.
  EXPECT_EQ(helpers_for({0xF3, 0x0F, 0x2D, 0xC0, 0xC3}), (V{"x87_round_rc", "sse_cvt_to_int32"}));  // cvtss2si eax, xmm0
  EXPECT_EQ(helpers_for({0x0F, 0x57, 0xC0, 0xC3}), V{"sse_zero128"});                               // xorps xmm0, xmm0
  EXPECT_EQ(helpers_for({0x0F, 0x57, 0xC1, 0xC3}), V{"sse_xorps"});                                 // xorps xmm0, xmm1
}

// Program 1's files define the x87 stores and rounding, parity, the lane saturations and the
// half moves behind their last translation (declared ahead); program 0's all ahead.
TEST(EmitShape, ProgramOneDefinesItsSecondHelperGroupBehindTheTranslations) {
  using V = std::vector<std::string>;
  const std::vector<uint8_t> code = {0xDB, 0x18, 0xD8, 0xC1, 0x01, 0xD8, 0x0F, 0x9A, 0xC0, 0xC3};  // fistp; fadd; add; setp
  const std::string entry = "void sub_00011000(void) {";
  std::string zero = raw_file(code, 0), one = raw_file(code, 1);
  ASSERT_NE(zero.find(entry), std::string::npos);
  ASSERT_NE(one.find(entry), std::string::npos);
  std::string zero_ahead = zero.substr(0, zero.find(entry)), zero_behind = zero.substr(zero.find(entry));
  std::string one_ahead = one.substr(0, one.find(entry)), one_behind = one.substr(one.find(entry));
  EXPECT_EQ(helpers_defined(zero_behind), V{});
  EXPECT_EQ(helpers_defined(one_ahead), V{"fl_pf"});
  EXPECT_EQ(helpers_defined(one_behind), (V{"parity8", "x87_round_to_single", "x87_round_rc", "x87_store_int"}));
  V all = helpers_defined(zero_ahead), moved = helpers_defined(one_behind);
  moved.insert(moved.end(), {"fl_pf"});
  std::sort(all.begin(), all.end());
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(moved, all);
  for (const char *name : {"parity8", "x87_round_to_single", "x87_round_rc", "x87_store_int"})
    EXPECT_NE(one_ahead.find(std::string(" ") + name + "("), std::string::npos) << name << " is declared ahead";
}

}  // namespace

namespace {

// The guest's SSE control word lives in GuestState::mxcsr: ldmxcsr and stmxcsr move it between
// guest memory and that field and never reach the host's control register; the hints emit nothing.
TEST(EmitShape, SseControlWordStaysInTheGuestState) {
  std::string fn = translate_bytes({
      0x0F, 0xAE, 0x10,        // ldmxcsr [eax]
      0x0F, 0xAE, 0x19,        // stmxcsr [ecx]
      0x0F, 0x18, 0x02,        // prefetchnta [edx]
      0x0F, 0xAE, 0xF8,        // sfence
      0x0F, 0x28, 0xC1,        // movaps xmm0, xmm1
      0xC3,
  });
  ASSERT_FALSE(fn.empty());
  EXPECT_EQ(occurrences(fn, "g.mxcsr = guest_read32(ad);"), 1) << fn;
  EXPECT_EQ(occurrences(fn, "guest_write32(ad, g.mxcsr);"), 1) << fn;
  // The hints between the store and the move leave nothing behind.
  EXPECT_EQ(occurrences(fn, "guest_write32(ad, g.mxcsr); }\n  r_xmm0 = r_xmm1;\n"), 1) << fn;  // xmm in locals
  for (const char *host : {"setcsr", "ldmxcsr", "unimpl_trap"}) EXPECT_EQ(occurrences(fn, host), 0) << host << "\n" << fn;
}

}  // namespace
