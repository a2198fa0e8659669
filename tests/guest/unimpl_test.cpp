// Untranslated instructions: the report text, the 50-report limit and trap mode.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "guest/unimpl.h"

static std::string report(const char *text, uint32_t va) {
  char b[256];
  snprintf(b, sizeof b,
           "[UNIMPL] untranslated instruction REACHED: `%s` at 0x%08X (a no-op; set RECOMP_UNIMPL_TRAP=1 to stop here)\n",
           text, va);
  return b;
}

struct UnimplTest : testing::Test {
  void SetUp() override {
    unsetenv("RECOMP_UNIMPL_TRAP");
    unimpl_trap_reset();
  }
  void TearDown() override {
    unsetenv("RECOMP_UNIMPL_TRAP");
    unimpl_trap_reset();
  }
};

TEST_F(UnimplTest, FiftyReportsThenSilent) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 51; i++) unimpl_trap("popfd", 0x11000 + i);
  std::string out = testing::internal::GetCapturedStderr();
  std::string want;
  for (int i = 0; i < 50; i++) want += report("popfd", 0x11000 + i);
  EXPECT_EQ(out, want);
}

TEST_F(UnimplTest, TrapModeFollowsTheFirstCharacter) {
  struct Case {
    const char *value;  // null: unset
    bool trap;
  };
  const Case cases[] = {{nullptr, false}, {"0", false}, {"00", false}, {"", false},
                        {"1", true},      {"yes", true}, {" 1", true}};
  for (const Case &c : cases) {
    if (c.value)
      setenv("RECOMP_UNIMPL_TRAP", c.value, 1);
    else
      unsetenv("RECOMP_UNIMPL_TRAP");
    unimpl_trap_reset();
    EXPECT_EQ(unimpl_trap_mode(), c.trap) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(UnimplTest, ModeIsReadOnceUntilReset) {
  EXPECT_FALSE(unimpl_trap_mode());
  setenv("RECOMP_UNIMPL_TRAP", "1", 1);
  EXPECT_FALSE(unimpl_trap_mode()) << "a later setenv does not change the cached mode";
  testing::internal::CaptureStderr();
  unimpl_trap("cli", 0x22D000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), report("cli", 0x22D000));
  unimpl_trap_reset();
  EXPECT_TRUE(unimpl_trap_mode());
}

TEST_F(UnimplTest, TrapModeReportsAndAborts) {
  for (const char *value : {"1", "yes", " 1"}) {
    setenv("RECOMP_UNIMPL_TRAP", value, 1);
    unimpl_trap_reset();
    EXPECT_EXIT(unimpl_trap("in al, dx", 0x2B1234), testing::KilledBySignal(SIGABRT),
                "\\[UNIMPL\\] untranslated instruction REACHED: `in al, dx` at 0x002B1234")
        << value;
  }
  setenv("RECOMP_UNIMPL_TRAP", "00", 1);
  unimpl_trap_reset();
  testing::internal::CaptureStderr();
  unimpl_trap("in al, dx", 0x2B1234);  // "00" is no trap: reported and skipped
  EXPECT_EQ(testing::internal::GetCapturedStderr(), report("in al, dx", 0x2B1234));
}
