// The crash report of read, write, execute, stack, illegal-instruction and division faults, and
// the host-to-guest function table behind its "near sub_" parts.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>

#include "app/crash.h"
#include "guest/guest_state.h"
#include "guest/icall.h"
#include "support/guest_memory_fixture.h"

namespace {

// Each crash stands in its own function, so the report's "at" line lies inside it. The null read
// and the division are the faults themselves, not faults for the undefined-behaviour checks.
__attribute__((noinline, no_sanitize("undefined"))) void crash_read_null(void) {
  volatile uint32_t *volatile p = nullptr;  // unknown to the optimiser, so a real load
  (void)*p;
}

__attribute__((noinline)) void crash_write_guest(void) { *(volatile uint32_t *)guest_host_ptr(0x100010) = 1; }

__attribute__((noinline)) void crash_execute_guest(void) {
  void (*fn)(void) = (void (*)(void))guest_host_ptr(0x200000);
  fn();
  asm volatile("" ::: "memory");  // a call, not a tail jump: the report's caller frame is this function
}

volatile int recursion_limit = 1 << 30;  // never reached: the stack runs out first

__attribute__((noinline)) int crash_recurse(int depth) {
  volatile char pad[4096];
  pad[0] = (char)depth;
  if (depth >= recursion_limit) return 0;
  return crash_recurse(depth + 1) + pad[0];
}
__attribute__((noinline)) void crash_overflow_stack(void) { (void)crash_recurse(0); }

__attribute__((noinline)) void crash_illegal(void) { __builtin_trap(); }

__attribute__((noinline)) void crash_breakpoint(void) { asm volatile("int3"); }

__attribute__((noinline, no_sanitize("undefined"))) void crash_divide(void) {
  volatile int zero = 0;
  volatile int quotient = 7 / zero;
  (void)quotient;
}

// Guest memory with a read-only page at 0x100000, a data page at 0x200000, and a guest stack at
// 0x300000 holding two code addresses among other words; guest registers set to known values.
void prepare_guest(GuestMemoryFixture &memory) {
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  guest_code_start = 0x11000;
  guest_code_end = 0x80000;
  uint32_t stack_words[] = {0x00000005, 0x00011234, 0x00900000, 0x0007FFFF, 0x00080000};
  memcpy(memory.host(0x300000), stack_words, sizeof stack_words);
  memory.protect(0x100000, 4096, HOST_PROTECT_READ);
  GuestState &g = guest_state();
  g.eax = 0x11111111;
  g.ebx = 0x22222222;
  g.ecx = 0x33333333;
  g.edx = 0x44444444;
  g.esi = 0x55555555;
  g.edi = 0x66666666;
  g.esp = 0x300000;
  // The crashing functions are translated guest functions for the report; the last entry only
  // closes the table.
  static const CrashGuestFunction functions[] = {
      {(uint64_t)(uintptr_t)&crash_read_null, 0x00011000},  {(uint64_t)(uintptr_t)&crash_write_guest, 0x00012000},
      {(uint64_t)(uintptr_t)&crash_execute_guest, 0x00013000}, {(uint64_t)(uintptr_t)&crash_illegal, 0x00014000},
      {(uint64_t)(uintptr_t)&crash_divide, 0x00015000},     {~0ull, 0x0007F000},
  };
  crash_guest_functions_register(functions, 6);
}

void crash_installed(void (*crash)(void)) {
  GuestMemoryFixture memory;
  prepare_guest(memory);
  crash_install();
  crash();
}

void crash_without_report(void (*crash)(void)) {
  GuestMemoryFixture memory;
  prepare_guest(memory);
  crash();
}

const char GUEST_LINES[] =
    "  guest eax 11111111 ebx 22222222 ecx 33333333 edx 44444444\n"
    "        esi 55555555 edi 66666666 esp 00300000\n"
    "  guest stack, code addresses: 00011234 0007FFFF\n";

struct CrashCase {
  const char *name;
  void (*crash)(void);
  int signal;
  const char *head;  // the report's first line, as a regular expression
};

const CrashCase crash_cases[] = {
    {"read", crash_read_null, SIGSEGV,
     "=== CRASH: exception 0xC0000005 \\(read of host 0x0, guest 0xffff[0-9a-f]{12}\\) on thread [0-9]+\n"
     "  at 0x[0-9a-f]{16}  [^\n]*crash_read_null[^\n]*\\(near sub_00011000\\+0x[0-9a-f]+\\)\n"
     "(  from [^\n]*\n)+"},
    {"write", crash_write_guest, SIGSEGV,
     "=== CRASH: exception 0xC0000005 \\(write to host 0x[0-9a-f]+, guest 0x00100010\\) on thread [0-9]+\n"
     "  at [^\n]*\\(near sub_00012000\\+0x[0-9a-f]+\\)\n"},
    {"execute", crash_execute_guest, SIGSEGV,
     "=== CRASH: exception 0xC0000005 \\(execute at host 0x[0-9a-f]+, guest 0x00200000\\) on thread [0-9]+\n"
     "  at 0x[0-9a-f]{16}\n"
     "  from [^\n]*\\(near sub_00013000\\+0x[0-9a-f]+\\)\n"},
    {"stack", crash_overflow_stack, SIGSEGV, "=== CRASH: exception 0xC00000FD on thread [0-9]+\n  at "},
    {"illegal", crash_illegal, SIGILL, "=== CRASH: exception 0xC000001D on thread [0-9]+\n  at [^\n]*sub_00014000"},
    {"divide", crash_divide, SIGFPE, "=== CRASH: exception 0xC0000094 on thread [0-9]+\n  at [^\n]*sub_00015000"},
    // A breakpoint does not recur when the handler returns: the process still ends.
    {"breakpoint", crash_breakpoint, SIGTRAP, "=== CRASH: exception 0x80000003 on thread [0-9]+\n  at [^\n]*crash_breakpoint"},
};

TEST(CrashReportDeathTest, EachFaultIsReportedWithItsKindFramesAndGuestRegisters) {
  for (const CrashCase &c : crash_cases) {
    SCOPED_TRACE(c.name);
    std::string expected = std::string("^\n") + c.head + ".*" + GUEST_LINES + "$";
    EXPECT_EXIT(crash_installed(c.crash), testing::KilledBySignal(c.signal), expected);
  }
}

TEST(CrashReportDeathTest, NoReportBeforeInstall) {
  EXPECT_EXIT(crash_without_report(crash_read_null), testing::KilledBySignal(SIGSEGV), "^$");
  EXPECT_EXIT(crash_without_report(crash_illegal), testing::KilledBySignal(SIGILL), "^$");
}

TEST(CrashReportDeathTest, AGuestStackOutsideMemoryListsNoCodeAddresses) {
  auto crash = [] {
    GuestMemoryFixture memory;
    prepare_guest(memory);
    guest_state().esp = 0x800;
    crash_install();
    crash_read_null();
  };
  EXPECT_EXIT(crash(), testing::KilledBySignal(SIGSEGV), "esp 00000800\n  guest stack, code addresses: \\(none\\)\n$");
}

// ---- the host-to-guest table ----

TEST(CrashGuestFunctionAt, AnswersOnlyInsideATranslatedFunctionAndBeforeTheLast) {
  const CrashGuestFunction unsorted[] = {{0x30000, 0x13000}, {0x1000, 0x11000}, {0x2000, 0x12000}};
  crash_guest_functions_register(unsorted, 3);
  struct Case {
    uint64_t address;
    uint32_t guest;
    uint64_t offset;
  } cases[] = {
      {0x0FFF, 0, 0},              // below the first function
      {0x1000, 0x11000, 0},        // at a function's start
      {0x1FFF, 0x11000, 0xFFF},    // its last byte
      {0x2000 + 0xFFFF, 0x12000, 0xFFFF},
      {0x2000 + 0x10000, 0, 0},    // too far past the nearest start
      {0x30000, 0, 0},             // the last function in host order
      {0x90000, 0, 0},
  };
  for (const Case &c : cases) {
    uint64_t offset = 0;
    EXPECT_EQ(crash_guest_function_at(c.address, &offset), c.guest) << std::hex << c.address;
    if (c.guest) {
      EXPECT_EQ(offset, c.offset) << std::hex << c.address;
    }
  }
  crash_guest_functions_reset();
}

TEST(CrashGuestFunctionAt, KeepsAtMostTheTableSize) {
  std::vector<CrashGuestFunction> many(CRASH_GUEST_FUNCTIONS_MAX + 100);
  for (size_t i = 0; i < many.size(); i++) many[i] = {0x100000 + 16 * (uint64_t)i, (uint32_t)(0x11000 + i)};
  crash_guest_functions_register(many.data(), (int)many.size());
  uint64_t offset = 0;
  EXPECT_EQ(crash_guest_function_at(0x100000 + 16 * 100 + 3, &offset), 0x11000u + 100);
  EXPECT_EQ(offset, 3u);
  // The entries past the table size were left out: the last kept one is the last entry.
  EXPECT_EQ(crash_guest_function_at(0x100000 + 16 * (uint64_t)(CRASH_GUEST_FUNCTIONS_MAX - 1) + 3, &offset), 0u);
  crash_guest_functions_reset();
}

}  // namespace
