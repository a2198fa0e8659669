// xbox_kernel.log: line format, levels, start and stop, and the folder it is written in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "kernel/kernel.h"
#include "kernel/kernel_log.h"
#include "support/test_support.h"
#include "../layout_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Runs in a folder of its own and puts the current folder back.
class KernelLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    xbox_LogClose();
    xbox_LogSetLevel(KLOG_INFO);
    xbox_KernelSetDataFolder("");
    EXPECT_EQ(chdir(previous_), 0);
  }
  TempDir dir_;
  char previous_[4096];
};

TEST_F(KernelLog, LinesCarryTimeLevelAndPaddedCategory) {
  ASSERT_TRUE(xbox_LogOpen("k.log"));
  xbox_Log(KLOG_INFO, "HAL", "three %d", 3);
  xbox_Log(KLOG_ERROR, "THREAD", "six");
  xbox_Log(KLOG_WARN, "RTL", "warn");
  std::string text = read_text(dir_ / "k.log");
  std::regex line(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] INFO  \[HAL   \] three 3
\[\d\d:\d\d:\d\d\.\d\d\d\] ERROR \[THREAD\] six
\[\d\d:\d\d:\d\d\.\d\d\d\] WARN  \[RTL   \] warn
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(KernelLog, LevelWordsAndLevelsAsATable) {
  const char *words[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
  for (int l = 0; l < 5; l++) EXPECT_STREQ(xbox_LogLevelWord(l), words[l]);
  EXPECT_STREQ(xbox_LogLevelWord(5), "?????");
  EXPECT_STREQ(xbox_LogLevelWord(-1), "?????");
  struct Case {
    const char *text;
    int level;
  };
  for (Case c : {Case{"4", 4}, Case{"9", 4}, Case{"-3", 0}, Case{"abc", 0}, Case{"3x", 3}, Case{"1", 1}})
    EXPECT_EQ(xbox_LogLevelFromText(c.text), c.level) << c.text;
  // At each level, which of the five kinds of line are written.
  for (int level = 0; level <= 4; level++) {
    xbox_LogSetLevel(level);
    ASSERT_TRUE(xbox_LogOpen("levels.log"));
    for (int l = 0; l <= 4; l++) xbox_Log(l, "SYNC", "line");
    xbox_LogClose();
    std::string text = read_text(dir_ / "levels.log");
    for (int l = 0; l <= 4; l++)
      EXPECT_EQ(text.find(std::string(words[l]) + " [SYNC  ]") != std::string::npos, l <= level) << level << " " << l;
  }
}

TEST_F(KernelLog, StartWritesTheBannersAndCountsServedImports) {
  LaidOut space(build_xbe(small_xbe()));  // imports ordinals 1 and 49, both served
  ASSERT_TRUE(space.ok());
  ScopedEnv level("XBOX_LOG_LEVEL", "9");
  xbox_KernelInit();
  EXPECT_EQ(xbox_LogLevel(), 4);
  xbox_Log(KLOG_TRACE, "MEM", "trace line");
  xbox_KernelShutdown();
  CaptureStderr();
  xbox_Log(KLOG_INFO, "THUNK", "after stop");
  EXPECT_NE(GetCapturedStderr().find("INFO  [THUNK ] after stop\n"), std::string::npos);
  std::string text = read_text(dir_ / "xbox_kernel.log");
  const char *expected[] = {
      "INFO  [THUNK ] === Xbox Kernel Replacement Layer initializing ===\n",
      "INFO  [THUNK ] Kernel version: 1.0.5849.1 (emulated)\n",
      "INFO  [THUNK ] Thunk table: 2/378 resolved, 0 unresolved\n",
      "INFO  [THUNK ] === Xbox Kernel Replacement Layer ready ===\n",
      "TRACE [MEM   ] trace line\n",
      "INFO  [THUNK ] === Xbox Kernel Replacement Layer shutting down ===\n",
  };
  size_t at = 0;
  for (const char *e : expected) {
    size_t found = text.find(e, at);
    EXPECT_NE(found, std::string::npos) << e << "\n" << text;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(text.find("after stop"), std::string::npos);
}

TEST_F(KernelLog, UnresolvedImportsAreWarned) {
  XbeWriterInput in = small_xbe();
  in.kernel_imports = {0x80000001, 0x80000006, 0x80000007};  // 6 and 7 are not served
  LaidOut space(build_xbe(in));
  ASSERT_TRUE(space.ok());
  xbox_KernelInit();
  xbox_KernelShutdown();
  std::string text = read_text(dir_ / "xbox_kernel.log");
  EXPECT_NE(text.find("INFO  [THUNK ] Thunk table: 1/378 resolved, 2 unresolved\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WARN  [THUNK ] WARNING: 2 kernel imports are unresolved - game may crash!\n"), std::string::npos);
}

// A current folder that cannot take the file: the log goes to the data folder, and the program
// log says where.
TEST_F(KernelLog, UnwritableCurrentFolderFallsBackToTheDataFolder) {
  TempDir data;
  std::string gone = dir_ / "gone";
  make_dirs(gone);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);  // the current folder no longer exists
  xbox_KernelSetDataFolder((data.path() + "/").c_str());
  CaptureStderr();
  xbox_KernelInit();
  std::string err = GetCapturedStderr();
  xbox_KernelShutdown();
  std::string path = data / "xbox_kernel.log";
  EXPECT_NE(err.find("kernel: cannot create xbox_kernel.log in the current folder ("), std::string::npos) << err;
  EXPECT_NE(err.find("the kernel log is " + data.path() + "/xbox_kernel.log"), std::string::npos) << err;
  EXPECT_NE(read_text(path).find("=== Xbox Kernel Replacement Layer ready ==="), std::string::npos);
}

// Lines written while another thread stops the layer are whole, in the file or on stderr.
TEST_F(KernelLog, LoggingWhileStoppingKeepsLinesWhole) {
  xbox_KernelInit();
  CaptureStderr();
  std::thread writer([] {
    for (int i = 0; i < 2000; i++) xbox_Log(KLOG_INFO, "SYNC", "line %d of the writer", i);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  xbox_KernelShutdown();
  writer.join();
  std::string err = GetCapturedStderr();
  std::string text = read_text(dir_ / "xbox_kernel.log") + err;
  for (int i = 0; i < 2000; i += 250) {
    std::string line = "[SYNC  ] line " + std::to_string(i) + " of the writer\n";
    EXPECT_NE(text.find(line), std::string::npos) << i;
  }
}
