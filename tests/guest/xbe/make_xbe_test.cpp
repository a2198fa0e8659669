// The make_xbe tool: section files and options in, an executable the reader accepts out.
#include <gtest/gtest.h>

#include <cstring>

#include "guest/xbe.h"
#include "support/test_support.h"

TEST(MakeXbe, WrapsSectionFilesIntoAnExecutable) {
  TempDir dir;
  write_text(dir / "text.bin", std::string("\x55\x89\xE5\xC3", 4));
  write_text(dir / "data.bin", std::string(32, '\0'));
  ProgramRun run = run_process(KVR_MAKE_XBE, {"-o", dir / "out.xbe", "--entry", "0x11000", "--title-id", "0x4A4B0031",
                                              "--title", "Corpus", "--section", ".text:0x11000:" + (dir / "text.bin"),
                                              "--section", ".data:0x12000:" + (dir / "data.bin") + ":0x100",
                                              "--library", "XAPILIB:5849", "--kernel-import", "156",
                                              "--kernel-import", "49", "--thunk-address", "0x12000", "--debug"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string file = read_text(dir / "out.xbe");
  XbeInfo info = {};
  char message[128];
  ASSERT_TRUE(parse_xbe((const uint8_t *)file.data(), file.size(), &info, message, sizeof message)) << message;
  EXPECT_EQ(info.entry, 0x11000u);
  EXPECT_EQ(info.kernel_thunk, 0x12000u);
  EXPECT_STREQ(info.title, "Corpus");
  ASSERT_EQ(info.section_count, 2u);
  EXPECT_STREQ(info.sections[1].name, ".data");
  EXPECT_EQ(info.sections[1].virtual_size, 0x100u);
  EXPECT_EQ(file.substr(info.sections[0].raw_offset, 4), std::string("\x55\x89\xE5\xC3", 4));
  const uint8_t *thunks = (const uint8_t *)file.data() + info.sections[1].raw_offset;
  EXPECT_EQ(read_u32_le(thunks), 0x8000009Cu);
  EXPECT_EQ(read_u32_le(thunks + 4), 0x80000031u);
  EXPECT_EQ(read_u32_le(thunks + 8), 0u);
  EXPECT_EQ(info.max_build, 5849);
  // The encoded entry uses the debug key.
  EXPECT_EQ(read_u32_le((const uint8_t *)file.data() + 0x128), 0x11000u ^ XBE_ENTRY_KEY_DEBUG);
}

TEST(MakeXbe, RefusesBadArguments) {
  TempDir dir;
  write_text(dir / "text.bin", "x");
  const std::vector<std::string> bad[] = {
      {"--entry", "0x11000", "--section", ".text:0x11000:" + (dir / "text.bin")},            // no output
      {"-o", dir / "o.xbe", "--section", ".text:0x11000:" + (dir / "text.bin")},             // no entry
      {"-o", dir / "o.xbe", "--entry", "zz", "--section", ".text:0x11000:" + (dir / "text.bin")},
      {"-o", dir / "o.xbe", "--entry", "0x11000", "--section", ".text:0x11000:" + (dir / "missing")},
      {"-o", dir / "o.xbe", "--entry", "0x11000", "--section", ".text:0x11000:" + (dir / "text.bin"),
       "--thunk-address", "0x90000", "--kernel-import", "1"},  // thunk table in no section
  };
  for (const auto &args : bad) {
    ProgramRun run = run_process(KVR_MAKE_XBE, args);
    EXPECT_NE(run.exit_code, 0) << args.back();
    EXPECT_NE(run.err.find("make_xbe: "), std::string::npos);
    EXPECT_FALSE(path_exists(dir / "o.xbe"));
  }
}
