// Hooks and probes in the generated sources: each program's header declares its own lists' names
// as templates, a hooked translation is named only where it is defined, declared and put in the
// table of hooked translations, and --lists-may-miss leaves out exactly the entries that are not
// code.
#include "../recomp/corpus.h"
#include "emit_files.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

std::string text_of(const std::vector<RecompEmitFile> &files, const std::string &name) {
  const RecompEmitFile *f = file_named(files, name);
  if (!f) ADD_FAILURE() << "no " << name;
  return f ? f->text : "";
}

std::vector<RecompNamedAddress> list(const std::string &file) {
  std::string path = std::string(KVR_RECOMP_LISTS_DIR) + "/" + file, error;
  std::vector<RecompNamedAddress> out;
  EXPECT_TRUE(recomp_parse_list(read_text(path), file.c_str(), true, &out, &error)) << error;
  return out;
}

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Every entry of a corpus program hooked (its jump-table cases, continuation and flag-jump
// targets become hooked functions): the hooked translation's name stands in exactly three places,
// and every other way in names the hook.
TEST(EmitHooks, HookedTranslationsAreNamedOnlyInTheirDefinitionPrototypeAndRow) {
  for (const char *program : {"emit_cases", "idioms"}) {
    CorpusProgram p = corpus_load(program);
    ASSERT_TRUE(p.loaded) << program;
    RecompAnalysis plain;
    std::string error;
    ASSERT_TRUE(recomp_analyze(p.input, &plain, &error)) << error;
    for (const RecompEntry &e : plain.entries) p.input.hooks.push_back({e.address, "hook_" + hex8(e.address)});
    RecompEmitOptions o;
    o.prefix = "all";
    o.program = 1;
    std::vector<RecompEmitFile> files = emit(p.input, o);
    std::string header = text_of(files, "all.h"), code = text_of(files, "all_000.cpp");
    std::string dispatch = text_of(files, "all_dispatch.cpp");
    std::string all = header + code + dispatch;
    for (const RecompNamedAddress &h : p.input.hooks) {
      std::string sub = "sub_" + hex8(h.address);
      std::regex word("\\b" + sub + "\\b");
      long uses = std::distance(std::sregex_iterator(all.begin(), all.end(), word), std::sregex_iterator());
      EXPECT_EQ(uses, 3) << program << " " << sub;
      EXPECT_NE(header.find("void " + sub + "(void);"), std::string::npos) << sub;
      EXPECT_NE(code.find("void " + sub + "(void) {"), std::string::npos) << sub;
      EXPECT_NE(dispatch.find("{0x" + hex8(h.address) + "u, " + sub + "}"), std::string::npos) << sub;
      EXPECT_NE(dispatch.find("{0x" + hex8(h.address) + "u, " + h.name + "<1>}"), std::string::npos) << sub;
      EXPECT_EQ(code.find("goto L_" + hex8(h.address) + ";"), std::string::npos) << sub;
      EXPECT_NE(header.find("template <int Program> void " + h.name + "(void);"), std::string::npos) << h.name;
    }
    EXPECT_EQ(code.find("<0>"), std::string::npos) << program;  // program 1 never names program 0's copies
  }
}

// The real lists on an executable that holds none of their addresses: every entry is left out with
// one note, and each program's header declares exactly its own lists' names.
TEST(EmitHooks, EachProgramsHeaderDeclaresItsOwnListsNames) {
  CorpusProgram p = corpus_load("idioms");
  ASSERT_TRUE(p.loaded);
  std::string headers[2];
  std::set<std::string> names[2];
  const char *keys[2] = {"kavo", "ts1"};
  for (int program : {0, 1}) {
    RecompInput in = p.input;
    in.hooks = list(std::string(keys[program]) + ".hooks");
    in.probes = list(std::string(keys[program]) + ".probes");
    for (const auto *l : {&in.hooks, &in.probes})
      for (const RecompNamedAddress &n : *l) names[program].insert(n.name);
    size_t listed = in.hooks.size() + in.probes.size();
    RecompEmitOptions o;
    o.prefix = keys[program];
    o.program = program;
    std::vector<std::string> notes;
    recomp_leave_out_missing(&in, &notes, &o.left_out_names);
    EXPECT_TRUE(in.hooks.empty() && in.probes.empty());
    ASSERT_EQ(notes.size(), listed);
    EXPECT_EQ(o.left_out_names.size(), listed);
    EXPECT_EQ(notes[0], program ? "hook ts1_frame_limiter at 0x00124437 is not code; left out"
                                : "hook patch_extras_unlocked at 0x000309B0 is not code; left out");
    std::vector<RecompEmitFile> files = emit(in, o);
    headers[program] = text_of(files, o.prefix + ".h");
    std::string dispatch = text_of(files, o.prefix + "_dispatch.cpp");
    EXPECT_NE(dispatch.find("hooked_bind<" + std::to_string(program) + ">(nullptr, 0u)"), std::string::npos);
  }
  for (int program : {0, 1}) {
    std::regex decl("template <int Program> void ([A-Za-z0-9_]+)\\(void\\);");
    std::set<std::string> declared;
    for (std::sregex_iterator it(headers[program].begin(), headers[program].end(), decl), end; it != end; ++it)
      declared.insert((*it)[1].str());
    EXPECT_EQ(declared, names[program]) << keys[program];
  }
  EXPECT_TRUE(names[0].count("pool_hook_add_callback") && !names[1].count("pool_hook_add_callback"));
  EXPECT_TRUE(names[1].count("ts1_frame_limiter") && !names[0].count("ts1_frame_limiter"));
}

TEST(EmitHooks, ListsMayMissLeavesOutOnlyEntriesThatAreNotCode) {
  CorpusProgram p = corpus_load("idioms");
  ASSERT_TRUE(p.loaded);
  TempDir dir;
  uint32_t leaf = corpus_symbol(p, "leaf");
  write_text(dir / "hooks.txt", "0x" + hex8(leaf) + " hook_leaf\n0x00400000 hook_far\n");
  write_text(dir / "probes.txt", "0x00500000 probe_far\n");
  std::vector<std::string> args = {"--xbe", std::string(KVR_GUEST_CORPUS_DIR) + "/idioms.xbe", "--hooks",
                                   dir / "hooks.txt", "--probes", dir / "probes.txt", "--emit", dir.path(),
                                   "--prefix", "t"};
  ProgramRun strict = run_process(KVR_RECOMP_BINARY, args);
  EXPECT_EQ(strict.exit_code, 1);
  EXPECT_EQ(strict.err, "recomp: hook 0x00400000 is not in an executable section\n");
  args.push_back("--lists-may-miss");
  ProgramRun lenient = run_process(KVR_RECOMP_BINARY, args);
  ASSERT_EQ(lenient.exit_code, 0) << lenient.err;
  EXPECT_EQ(lenient.err,
            "recomp: note: hook hook_far at 0x00400000 is not code; left out\n"
            "recomp: note: probe probe_far at 0x00500000 is not code; left out\n");
  std::string header = read_text(dir / "t.h"), dispatch = read_text(dir / "t_dispatch.cpp");
  for (const char *name : {"hook_leaf", "hook_far", "probe_far"})
    EXPECT_NE(header.find(std::string("template <int Program> void ") + name + "(void);"), std::string::npos) << name;
  EXPECT_NE(dispatch.find("{0x" + hex8(leaf) + "u, hook_leaf<0>}"), std::string::npos);
  EXPECT_NE(dispatch.find("{0x" + hex8(leaf) + "u, sub_" + hex8(leaf) + "}"), std::string::npos);
  EXPECT_NE(dispatch.find("hooked_bind<0>(hooked_rows, 1u)"), std::string::npos);
  std::string code = read_text(dir / "t_000.cpp");
  EXPECT_EQ(code.find("hook_far"), std::string::npos);
  EXPECT_EQ(code.find("probe_far"), std::string::npos);
}

}  // namespace
