// A fault inside a 16-byte guest operand: the crash report names the guest address that faulted,
// for a store that runs into a read-only page and a load that runs into an unbacked one.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>

#include "app/crash.h"
#include "guest/helpers.h"
#include "support/guest_memory_fixture.h"

namespace {

const uint32_t kReadOnlyPage = 0x100000;  // below it a backed page, then a read-only one
const uint32_t kBackedEnd = 0x200000;     // the fixture's RAM ends here; nothing is mapped above

__attribute__((noinline)) void store_into_read_only(void) {
  Xmm128 v = {};
  v.u32[0] = 0xA5A5A5A5;
  sse_store128(kReadOnlyPage - 4, v);
}

__attribute__((noinline)) void load_past_the_backed_end(void) {
  Xmm128 r = sse_load128(kBackedEnd - 12);
  asm volatile("" ::"x"(r.u32[0]));  // the loaded value is used, so the load is made
}

void crash_installed(void (*crash)(void)) {
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  GuestMemoryFixture memory(kBackedEnd);
  memory.protect(kReadOnlyPage, 4096, HOST_PROTECT_READ);
  crash_install();
  crash();
}

struct WideFault {
  const char *name;
  void (*crash)(void);
  const char *head;  // the report's first line, as a regular expression
};

// The faulting byte is the first one of the operand past the page boundary.
const WideFault wide_faults[] = {
    {"store", store_into_read_only,
     "=== CRASH: exception 0xC0000005 \\(write to host 0x[0-9a-f]+, guest 0x00100000\\) on thread [0-9]+\n"},
    {"load", load_past_the_backed_end,
     "=== CRASH: exception 0xC0000005 \\(read of host 0x[0-9a-f]+, guest 0x00200000\\) on thread [0-9]+\n"},
};

TEST(WideOperandFaultDeathTest, TheReportNamesTheGuestAddressInsideTheOperand) {
  for (const WideFault &c : wide_faults) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(crash_installed(c.crash), testing::KilledBySignal(SIGSEGV), std::string("^\n") + c.head);
  }
}

}  // namespace
