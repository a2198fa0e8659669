// --emit reports the analysis warnings: a summary of counts by kind on stdout and the full list in
// <prefix>_warnings.txt beside the generated files, byte-identical for equal inputs.
#include "recomp_analysis.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(EmitWarnings, SummaryOnStdoutAndTheListBesideTheGeneratedFiles) {
  TempDir dir;
  // 0x11000: call 0x50000 (outside the code); jmp [eax*4 + 0x20000] (no bound check); ret; ret.
  write_text(dir / "code.bin", std::string("\xE8\xFB\xEF\x03\x00\xFF\x24\x85\x00\x00\x02\x00\xC3\xC3", 14));
  write_text(dir / "data.bin", std::string("\x0C\x10\x01\x00\x0D\x10\x01\x00\x00\x00\x00\x00", 12));
  make_dirs(dir / "out");
  const std::vector<std::string> args = {"--code-section", "0x11000", dir / "code.bin", "--section", "0x20000",
                                         dir / "data.bin", "--entry", "0x11000", "--emit", dir / "out",
                                         "--prefix", "t", "--files", "1"};
  ProgramRun first = run_process(KVR_RECOMP_BINARY, args);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "recomp: t: 2 analysis warnings: 1 unbounded jump table, 1 call outside the code (listed in " +
                           (dir / "out") + "/t_warnings.txt)\n");
  const std::string list = read_text(dir / "out/t_warnings.txt");
  EXPECT_EQ(list,
            "call at 0x00011000 to 0x00050000 outside the code\n"
            "jump table at 0x00011005: no bound check found, read 2 entries\n");
  ProgramRun second = run_process(KVR_RECOMP_BINARY, args);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(read_text(dir / "out/t_warnings.txt"), list);

  // Without warnings nothing is printed and the list is empty.
  write_text(dir / "code.bin", "\xC3");
  ProgramRun clean = run_process(KVR_RECOMP_BINARY, args);
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(clean.out, "");
  EXPECT_TRUE(path_exists(dir / "out/t_warnings.txt"));
  EXPECT_EQ(read_text(dir / "out/t_warnings.txt"), "");
}

TEST(EmitWarnings, EveryWarningTheAnalysisWritesHasAKind) {
  const std::pair<const char *, const char *> lines[] = {
      {"jump table at 0x00011005: no bound check found, read 2 entries", "unbounded jump table"},
      {"jump table at 0x00011005: entry 3 is no code address", "jump-table entry not code"},
      {"entry 0x00011008 begins at a flag consumer: its flags are unknown and it is reported",
       "entry at a flag consumer"},
      {"undecodable bytes at 0x00011000", "undecodable bytes"},
      {"call at 0x00011000 to 0x00050000 outside the code", "call outside the code"},
      {"jump at 0x00011000 to 0x00050000 outside the code", "jump outside the code"},
      {"something new", "other"},
  };
  RecompAnalysis a{};
  for (const auto &[line, kind] : lines) {
    EXPECT_STREQ(recomp_warning_kind(line), kind) << line;
    a.warnings.push_back(line);
  }
  EXPECT_EQ(recomp_warning_summary(a),
            "7 analysis warnings: 1 unbounded jump table, 1 jump-table entry not code, 1 entry at a flag consumer, "
            "1 undecodable bytes, 1 call outside the code, 1 jump outside the code, 1 other");
}

}  // namespace
