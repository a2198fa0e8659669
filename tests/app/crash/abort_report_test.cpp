// A stop by abort leaves a crash report: the C library's abort and the untranslated-instruction
// trap's stop in trap mode. A guest halt gives the processor up instead of spinning.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include "app/crash.h"
#include "guest/guest_state.h"
#include "guest/icall.h"
#include "guest/unimpl.h"
#include "support/guest_memory_fixture.h"

namespace {

__attribute__((noinline)) void stop_by_abort(void) {
  abort();
  asm volatile("" ::: "memory");
}

// Guest registers and a guest stack holding one code address, then the report installed.
void prepare_and_install(GuestMemoryFixture &memory) {
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  guest_code_start = 0x11000;
  guest_code_end = 0x80000;
  uint32_t stack_words[] = {0x00000005, 0x00011234};
  memcpy(memory.host(0x300000), stack_words, sizeof stack_words);
  GuestState &g = guest_state();
  g.eax = 0xA0A0A0A0;
  g.esp = 0x300000;
  crash_install();
}

const char GUEST_LINES[] = "  guest eax A0A0A0A0 [^\n]*\n[^\n]*esp 00300000\n  guest stack, code addresses: 00011234\n$";

TEST(AbortReportDeathTest, AnAbortIsReportedWithItsFramesAndGuestRegisters) {
  auto run = [] {
    GuestMemoryFixture memory;
    prepare_and_install(memory);
    stop_by_abort();
  };
  EXPECT_EXIT(run(), testing::KilledBySignal(SIGABRT),
              std::string("^\n=== CRASH: exception 0x40000015 on thread [0-9]+\n  at 0x[0-9a-f]{16}[^\n]*\n"
                          "(  from [^\n]*\n)*  from [^\n]*abort\\+0x[^\n]*\n(.|\n)*") + GUEST_LINES);
}

TEST(AbortReportDeathTest, TrapModeStopsAtTheInstructionWithItsLineAndACrashReport) {
  auto run = [] {
    GuestMemoryFixture memory;
    prepare_and_install(memory);
    setenv("RECOMP_UNIMPL_TRAP", "1", 1);
    unimpl_trap_reset();
    unimpl_trap("cli", 0x22D000);
  };
  EXPECT_EXIT(run(), testing::KilledBySignal(SIGABRT),
              std::string("^\\[UNIMPL\\] untranslated instruction REACHED: `cli` at 0x0022D000 [^\n]*\n"
                          "\n=== CRASH: exception 0x40000015 on thread [0-9]+\n(.|\n)*  from [^\n]*abort\\+0x(.|\n)*") +
                  GUEST_LINES);
}

TEST(AbortReportDeathTest, WithoutTheReportAnAbortStaysSilent) {
  auto run = [] {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    stop_by_abort();
  };
  EXPECT_EXIT(run(), testing::KilledBySignal(SIGABRT), "^$");
}

// ---- halts ----

TEST(GuestHalt, EachHaltSleepsTheThreadPastTheReportLimitToo) {
  unsetenv("RECOMP_UNIMPL_TRAP");
  unimpl_trap_reset();
  const int halts = UNIMPL_REPORT_LIMIT + 10;
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < halts; i++) unimpl_trap("hlt", 0x11000);
  auto took = std::chrono::steady_clock::now() - start;
  std::string out = testing::internal::GetCapturedStderr();
  // A lower bound only: each halt sleeps at least its millisecond.
  EXPECT_GE(took, std::chrono::milliseconds(halts * UNIMPL_HALT_MS));
  EXPECT_NE(out.find("`hlt` at 0x00011000"), std::string::npos);
  unimpl_trap_reset();
}

}  // namespace
