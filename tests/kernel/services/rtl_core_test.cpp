// Memory, arithmetic, calendar, status, diagnostics and the unwind of the run-time library.
#include <gtest/gtest.h>

#include <cfenv>
#include <string>
#include <vector>

#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "kernel/kernel_log.h"
#include "kernel/layout_fixture.h"
#include "kernel/services/common.h"
#include "kernel/services/rtl.h"
#include "support/test_support.h"
#include "services_fixture.h"

namespace {

using RtlCore = ServicesTest;

TEST_F(RtlCore, CompareFillAndMove) {
  put(0x1000, "abcdef", 6);
  put(0x2000, "abcxef", 6);
  EXPECT_EQ(xbox_RtlCompareMemory(0x1000, 0x2000, 6), 3u);
  EXPECT_EQ(xbox_RtlCompareMemory(0x1000, 0x1000, 6), 6u);
  EXPECT_EQ(xbox_RtlCompareMemory(0, 0x1000, 6), 0u);
  xbox_RtlFillMemoryUlong(0x3000, 11, 0xA1B2C3D4);  // two words
  EXPECT_EQ(guest_read32(0x3004), 0xA1B2C3D4u);
  EXPECT_EQ(guest_read32(0x3008), 0u);
  EXPECT_EQ(xbox_RtlCompareMemoryUlong(0x3000, 11, 0xA1B2C3D4), 8u);
  EXPECT_EQ(xbox_RtlCompareMemoryUlong(0x3000, 16, 0xA1B2C3D4), 8u);
  EXPECT_EQ(xbox_RtlCompareMemoryUlong(0, 16, 0), 0u);
  xbox_RtlFillMemory(0x4000, 5, 0x1FF);
  EXPECT_EQ(bytes(0x4000, 6), std::string("\xff\xff\xff\xff\xff\0", 6));
  xbox_RtlZeroMemory(0x4001, 3);
  EXPECT_EQ(bytes(0x4000, 5), std::string("\xff\0\0\0\xff", 5));
  put(0x5000, "0123456789", 10);
  xbox_RtlMoveMemory(0x5002, 0x5000, 6);  // overlapping
  EXPECT_EQ(bytes(0x5000, 10), "0101234589");
  xbox_READ_PORT_BUFFER_USHORT(0x5000, 0x6000, 3);
  EXPECT_EQ(bytes(0x6000, 7), std::string("010123\0", 7));
}

TEST_F(RtlCore, LengthsNearFourGigabytesTouchNothing) {
  put(0x1000, "keep", 4);
  int refused = xbox_ServiceRefusals();
  // Each would run past guest memory into host memory without the range check.
  xbox_RtlFillMemory(0x1000, 0xFFFFF000u, 0);
  xbox_RtlZeroMemory(0x1000, 0xFFFFFFFFu);
  xbox_RtlFillMemoryUlong(0x1000, 0xFFFFFFFCu, 0);
  xbox_RtlMoveMemory(0x1000, 0x2000, 0xFFFFFFFFu);
  xbox_READ_PORT_BUFFER_ULONG(0x2000, 0x1000, 0x40000000u);
  xbox_RtlFillMemory(RAM - 2, 4, 0);
  xbox_RtlCaptureContext(RAM - 700);
  EXPECT_EQ(bytes(0x1000, 4), "keep");
  EXPECT_EQ(xbox_RtlCompareMemory(0x1000, 0x1000, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(xbox_ServiceRefusals() - refused, 11);  // every refused range noted (moves and compares have two)
}

TEST_F(RtlCore, ArithmeticAndByteSwaps) {
  EXPECT_EQ(xbox_RtlExtendedIntegerMultiply(0x80000000u, 1, 4), 0x600000000ull);
  EXPECT_EQ(xbox_RtlExtendedIntegerMultiply(0xFFFFFFFFu, 0xFFFFFFFFu, 2), 0xFFFFFFFFFFFFFFFEull);
  guest_write32(0x1000, 0x5A5A5A5A);
  EXPECT_EQ(xbox_RtlExtendedLargeIntegerDivide(0, 1, 3, 0x1000), 0x55555555ull);
  EXPECT_EQ(guest_read32(0x1000), 1u);
  EXPECT_EQ(xbox_RtlExtendedMagicDivide(7, 0, 0, 0x1000), 0ull);
  EXPECT_EQ(guest_read32(0x1000), 0u);
  EXPECT_EQ(xbox_RtlExtendedLargeIntegerDivide(10, 0, 4, 0), 2ull);
  EXPECT_EQ(xbox_RtlUlongByteSwap(0x11223344), 0x44332211u);
  EXPECT_EQ(xbox_RtlUshortByteSwap(0xAABB1122), 0x2211u);
}

TEST_F(RtlCore, CalendarConversions) {
  struct Case {
    RtlTimeFields fields;
    uint64_t time;
  } cases[] = {
      {{1601, 1, 1, 0, 0, 0, 0, 1}, 0},
      {{1970, 1, 1, 0, 0, 0, 0, 4}, 116444736000000000ull},
      {{2000, 2, 29, 23, 59, 58, 999, 2}, 125963423989990000ull},
      {{2024, 12, 31, 12, 0, 0, 5, 2}, 133801200000050000ull},
  };
  for (const Case &c : cases) {
    put(0x1000, &c.fields, 16);
    EXPECT_EQ(xbox_RtlTimeFieldsToTime(0x1000, 0x2000), 1u) << c.fields.year;
    EXPECT_EQ(guest_read64(0x2000), c.time) << c.fields.year;
    guest_write64(0x3000, c.time);
    EXPECT_EQ(xbox_RtlTimeToTimeFields(0x3000, 0x4000), 0u);
    EXPECT_EQ(bytes(0x4000, 16), bytes(0x1000, 16)) << c.fields.year;  // weekday included
  }
  RtlTimeFields refused[] = {{2000, 13, 1, 0, 0, 0, 0, 0}, {2000, 1, 0, 0, 0, 0, 0, 0}, {1999, 2, 29, 0, 0, 0, 0, 0},
                             {1600, 12, 31, 0, 0, 0, 0, 0}, {2000, 1, 1, 24, 0, 0, 0, 0}};
  for (const RtlTimeFields &f : refused) {
    put(0x1000, &f, 16);
    guest_write64(0x2000, 77);
    EXPECT_EQ(xbox_RtlTimeFieldsToTime(0x1000, 0x2000), 0u) << f.year << "-" << f.month << "-" << f.day;
    EXPECT_EQ(guest_read64(0x2000), 77u);
  }
  EXPECT_EQ(xbox_RtlTimeFieldsToTime(0, 0x2000), 0u);
  guest_write64(0x3000, 0x8000000000000000ull);
  memset(memory_.host(0x4000), 0x55, 16);
  xbox_RtlTimeToTimeFields(0x3000, 0x4000);
  EXPECT_EQ(bytes(0x4000, 16), std::string(16, '\0'));
}

TEST_F(RtlCore, StatusToErrorTable) {
  struct Case {
    uint32_t status, error;
  } cases[] = {{0, 0},           {0x102, 1460},      {0x103, 997},       {0x80000005, 234}, {0xC0000017, 8},
               {0xC0000034, 2},  {0xC000003A, 3},    {0xC00000BB, 50},   {0xC0000001, 317}, {0xC000000F, 317},
               {0x12345678, 317}};
  for (const Case &c : cases) EXPECT_EQ(xbox_RtlNtStatusToDosError(c.status), c.error) << std::hex << c.status;
}

std::vector<std::string> logged;
void capture_log(int level, const char *category, const char *text) {
  logged.push_back(std::to_string(level) + " " + category + " " + text);
}

TEST_F(RtlCore, AssertRipAndRaises) {
  static const KernelServiceHooks hooks = {capture_log, nullptr, nullptr, nullptr};
  xbox_ServiceSetHooks(&hooks);
  logged.clear();
  put_text(0x1000, "x != 0");
  put_text(0x1100, "game.c");
  xbox_RtlAssert(0x1000, 0x1100, 42);
  xbox_RtlAssert(0, 0, 7);
  put_text(0x1200, "Mod");
  xbox_RtlRipGuest(0x1200, 0, 0x1000);
  xbox_ServiceSetHooks(nullptr);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "0 RTL RtlAssert: game.c:42 x != 0");
  EXPECT_EQ(logged[1], "0 RTL RtlAssert: ?:7 ?");
  EXPECT_EQ(logged[2], "0 RTL RtlRip: Mod - ?: x != 0");
  int before = xbox_RtlRaiseCount();
  guest_write32(0x2000, 0xC0000094);  // integer divide by zero
  feraiseexcept(FE_DIVBYZERO);
  EXPECT_EQ(xbox_RtlRaiseException(0x2000), 0u);
  EXPECT_EQ(fetestexcept(FE_ALL_EXCEPT), 0);
  guest_write32(0x2000, 0xC0000005);
  feraiseexcept(FE_INEXACT);
  xbox_RtlRaiseException(0x2000);
  EXPECT_NE(fetestexcept(FE_INEXACT), 0);  // other codes leave the flags
  feclearexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(xbox_RtlRaiseCount(), before + 2);
  EXPECT_EQ(xbox_RtlRaiseStatus(0xC0000017), 0u);
  memset(memory_.host(0x3000), 0x55, 720);
  xbox_RtlCaptureContext(0x3000);
  EXPECT_EQ(bytes(0x3000, 717), std::string(716, '\0') + "\x55");
}

TEST_F(RtlCore, DiagnosticsGoToTheKernelLog) {
  TempDir dir;
  ASSERT_TRUE(xbox_LogOpen((dir / "xbox_kernel.log").c_str()));
  put_text(0x1000, "bad state");
  put_text(0x1100, "ai.c");
  xbox_RtlAssert(0x1000, 0x1100, 9);
  xbox_LogClose();
  std::string log = read_text(dir / "xbox_kernel.log");
  EXPECT_NE(log.find("ERROR [RTL   ] RtlAssert: ai.c:9 bad state"), std::string::npos) << log;
}

// ---- unwind on a laid-out address space, with two stand-in handlers ----

struct HandlerCall {
  int which;
  uint32_t esp, return_address, record, frame, arg3, arg4, head;
};
std::vector<HandlerCall> calls;
int lock_takes, lock_gives;

void record_call(int which) {
  GuestState &g = guest_state();
  calls.push_back({which, g.esp, guest_read32(g.esp), guest_read32(g.esp + 4), guest_read32(g.esp + 8),
                   guest_read32(g.esp + 12), guest_read32(g.esp + 16), guest_read32(g.fs_base)});
  g.esp += 4;  // the guest routine's ret
}
void handler_one(void) { record_call(1); }
void handler_two(void) { record_call(2); }
constexpr uint32_t H1 = 0x11000, H2 = 0x11010;
GuestFn resolve(uint32_t va) { return va == H1 ? handler_one : va == H2 ? handler_two : nullptr; }
int take(void) { return ++lock_takes, 1; }
void give(int took) { lock_gives += took; }

TEST(RtlUnwind, CallsHandlersAboveTheTargetAndRelinks) {
  LaidOut layout(build_xbe(small_xbe()));
  ASSERT_TRUE(layout.ok());
  static const KernelServiceHooks hooks = {nullptr, resolve, take, give};
  xbox_ServiceSetHooks(&hooks);
  uint32_t stack = xbox_MemoryLayout()->stack_region;
  GuestState &g = guest_state();
  g.fs_base = GUEST_TIB_VA;
  g.esp = stack + 0x10000;
  uint32_t r1 = stack + 0x10100, r2 = stack + 0x10200, r3 = stack + 0x10300, r4 = stack + 0x10400;
  auto link = [](uint32_t r, uint32_t next, uint32_t handler) {
    guest_write32(r, next);
    guest_write32(r + 4, handler);
  };
  link(r1, r2, H1);
  link(r2, r3, H2);
  link(r3, r4, H1);
  link(r4, 0xFFFFFFFF, 0x99999);  // a handler that resolves to nothing
  guest_write32(g.fs_base, r1);
  calls.clear();
  lock_takes = lock_gives = 0;
  g.eax = 0x1234;

  xbox_RtlUnwind(r3, 0x11020, 0, 0);
  ASSERT_EQ(calls.size(), 2u);
  uint32_t record = stack + 0x10000 - 80;
  EXPECT_EQ(calls[0].which, 1);
  EXPECT_EQ(calls[0].esp, record - 20);
  EXPECT_EQ(calls[0].return_address, 0u);
  EXPECT_EQ(calls[0].record, record);
  EXPECT_EQ(calls[0].frame, r1);
  EXPECT_EQ(calls[0].arg3 | calls[0].arg4, 0u);
  EXPECT_EQ(calls[0].head, r2);  // unlinked before its handler ran
  EXPECT_EQ(calls[1].which, 2);
  EXPECT_EQ(calls[1].frame, r2);
  EXPECT_EQ(calls[1].head, r3);
  EXPECT_EQ(guest_read32(record), 0xC0000027u);
  EXPECT_EQ(guest_read32(record + 4), 0x2u);
  EXPECT_EQ(guest_read32(g.fs_base), r3);
  EXPECT_EQ(g.esp, stack + 0x10000);
  EXPECT_EQ(g.eax, 0x1234u);
  EXPECT_EQ(lock_takes, 2);
  EXPECT_EQ(lock_gives, 2);

  // Target 0: an exit unwind through the rest of the list with the caller's record.
  uint32_t own = stack + 0x8000;
  guest_write32(own, 0xC0000005);
  guest_write32(own + 4, 0x1);
  calls.clear();
  xbox_RtlUnwind(0, 0, own, 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].frame, r3);
  EXPECT_EQ(calls[0].record, own);
  EXPECT_EQ(guest_read32(own + 4), 0x7u);
  EXPECT_EQ(guest_read32(g.fs_base), 0xFFFFFFFFu);
  EXPECT_EQ(g.esp, stack + 0x10000);

  // A record outside the stack region, or not above the one before, ends the walk.
  link(r1, r2, H1);
  link(r2, r1, H2);
  guest_write32(g.fs_base, r1);
  calls.clear();
  xbox_RtlUnwind(0xFFFFFFFF, 0, 0, 0);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(guest_read32(g.fs_base), r1);
  guest_write32(g.fs_base, 0x1000);
  calls.clear();
  xbox_RtlUnwind(0xFFFFFFFF, 0, 0, 0);
  EXPECT_TRUE(calls.empty());
  // At most 64 records are walked.
  for (uint32_t i = 0; i < 70; i++) link(stack + 0x20000 + 16 * i, stack + 0x20010 + 16 * i, H2);
  guest_write32(g.fs_base, stack + 0x20000);
  calls.clear();
  xbox_RtlUnwind(0, 0, 0, 0);
  EXPECT_EQ(calls.size(), 64u);
  EXPECT_EQ(guest_read32(g.fs_base), stack + 0x20000 + 16 * 64);
  xbox_ServiceSetHooks(nullptr);
}

}  // namespace
