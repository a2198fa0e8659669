// The recompiler's command line: --dump-analysis output is deterministic and names what was found.
#include "corpus.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> dump_args(const CorpusProgram &p, const std::string &out) {
  std::vector<std::string> args = p.section_args;
  char va[16];
  std::snprintf(va, sizeof va, "0x%X", p.input.entry);
  args.insert(args.end(), {"--entry", va});
  if (p.input.kernel_thunk) {
    std::snprintf(va, sizeof va, "0x%X", p.input.kernel_thunk);
    args.insert(args.end(), {"--thunk", va});
  }
  args.insert(args.end(), {"--dump-analysis", out});
  return args;
}

TEST(DumpAnalysis, ByteIdenticalAcrossRunsAndListsFindings) {
  CorpusProgram p = corpus_load("idioms");
  ASSERT_TRUE(p.loaded);
  TempDir dir;
  ProgramRun first = run_process(KVR_RECOMP_BINARY, dump_args(p, dir / "a.txt"));
  ProgramRun second = run_process(KVR_RECOMP_BINARY, dump_args(p, dir / "b.txt"));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(second.exit_code, 0) << second.err;
  std::string a = read_text(dir / "a.txt");
  EXPECT_EQ(a, read_text(dir / "b.txt"));
  char line[128];
  std::snprintf(line, sizeof line, "\nentry 0x%08X continuation ", corpus_symbol(p, "seh_user.handler"));
  EXPECT_NE(a.find(line), std::string::npos);
  EXPECT_NE(a.find("why seh-handler\n"), std::string::npos);
  std::snprintf(line, sizeof line, "\njump-table 0x%08X table 0x%08X count 5 bounded cases 0x%08X",
                corpus_symbol(p, "switch_fn") + 9, corpus_symbol(p, "switch_table"), corpus_symbol(p, "switch_fn.case0"));
  EXPECT_NE(a.find(line), std::string::npos) << a;
  EXPECT_NE(a.find(" import 49 no-return `call dword ptr [0x"), std::string::npos);
  std::snprintf(line, sizeof line, "\nuntranslated 0x%08X `in al, dx`\n", corpus_symbol(p, "port_io_fn") + 4);
  EXPECT_NE(a.find(line), std::string::npos);
  std::snprintf(line, sizeof line, "\nframe-routine 0x%08X opens\n", corpus_symbol(p, "seh_prolog"));
  EXPECT_NE(a.find(line), std::string::npos);
}

TEST(DumpAnalysis, WithCodeListsEachRangeUnderItsEntry) {
  CorpusProgram p = corpus_load("idioms");
  ASSERT_TRUE(p.loaded);
  TempDir dir;
  std::vector<std::string> args = dump_args(p, dir / "out.txt");
  args.push_back("--with-code");
  ProgramRun r = run_process(KVR_RECOMP_BINARY, args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string text = read_text(dir / "out.txt");
  uint32_t leaf = corpus_symbol(p, "leaf");
  char want[160];
  std::snprintf(want, sizeof want, "\nentry 0x%08X function extent 0x%08X-0x%08X insns 2 bytes 6 why call\n"
                "    0x%08X `mov eax, 1`\n    0x%08X `ret`\n", leaf, leaf, leaf + 6, leaf, leaf + 5);
  EXPECT_NE(text.find(want), std::string::npos) << text;
}

TEST(DumpAnalysis, ListsAreReadAndBadOnesRefused) {
  CorpusProgram p = corpus_load("idioms");
  ASSERT_TRUE(p.loaded);
  TempDir dir;
  char text[96];
  std::snprintf(text, sizeof text, "0x%08X d3d_hook_leaf\n", corpus_symbol(p, "leaf"));
  write_text(dir / "hooks.txt", text);
  write_text(dir / "probes.txt", "0x00011000\n");
  std::vector<std::string> args = dump_args(p, dir / "out.txt");
  args.insert(args.end(), {"--hooks", dir / "hooks.txt"});
  ProgramRun ok = run_process(KVR_RECOMP_BINARY, args);
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  std::snprintf(text, sizeof text, "\nhook 0x%08X d3d_hook_leaf\n", corpus_symbol(p, "leaf"));
  EXPECT_NE(read_text(dir / "out.txt").find(text), std::string::npos);
  args.insert(args.end(), {"--probes", dir / "probes.txt"});
  ProgramRun bad = run_process(KVR_RECOMP_BINARY, args);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "recomp: " + (dir / "probes.txt") + ":1: missing host name\n");
}

TEST(DumpAnalysis, ProgramKeysFindTheirExecutableAndLists) {
  TempDir dir;
  // The executable's name in any case; the program's own lists come with it.
  write_text(dir / "DEFAULT.XBE", read_text(std::string(KVR_GUEST_CORPUS_DIR) + "/idioms.xbe"));
  write_text(dir / "empty.txt", "");
  ProgramRun with_lists = run_process(KVR_RECOMP_BINARY, {"--program", "kavo", "--game-dir", dir.path(), "--dump-analysis"});
  EXPECT_EQ(with_lists.exit_code, 1);
  EXPECT_EQ(with_lists.err, "recomp: hook 0x000309B0 is not in an executable section\n");  // not the game
  ProgramRun own = run_process(KVR_RECOMP_BINARY, {"--program", "kavo", "--game-dir", dir.path(), "--hooks",
                                                   dir / "empty.txt", "--probes", dir / "empty.txt", "--dump-analysis"});
  ASSERT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(own.out.rfind("code 0x00011000-", 0), 0u) << own.out;
  ProgramRun missing = run_process(KVR_RECOMP_BINARY, {"--program", "ts1", "--game-dir", dir.path(), "--dump-analysis"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "recomp: no ts1.xbe in " + dir.path() + "\n");
  ProgramRun unknown = run_process(KVR_RECOMP_BINARY, {"--program", "zz", "--game-dir", dir.path(), "--dump-analysis"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "recomp: unknown program zz (kavo or ts1)\n");
}

}  // namespace
