// Guest routine calls, APCs, DPCs, interrupts and timers.
#include <vector>

#include "host/clock.h"
#include "host/thread.h"
#include "kernel/services/time.h"
#include "routines_fixture.h"

class Routines : public RoutinesFixture {};

struct Seen {
  uint32_t return_address, a[4], esp, ebp_shadow, irql, thread;
};
static std::vector<Seen> seen;
static std::atomic<int> fired{0};
static std::atomic<uint64_t> fire_ms[64];

static void record(uint32_t n) {
  GuestState &g = guest_state();
  Seen s = {guest_read32(g.esp), {}, g.esp, g.ebp_shadow, xbox_KfRaiseIrql(0), host_current_thread_id()};
  xbox_KfLowerIrql((uint8_t)s.irql);
  for (uint32_t k = 0; k < n; k++) s.a[k] = routine_arg(k);
  seen.push_back(s);
}
static void two_args(void) {
  record(2);
  routine_return(2, 0x77);
}
static void three_args(void) {
  record(3);
  routine_return(3, 0);
}
static void four_args(void) {
  record(4);
  routine_return(4, 0);
}
static void isr_claims(void) {
  record(2);
  routine_return(2, 0x11);
}
static void timer_dpc(void) {
  int n = fired.fetch_add(1);
  if (n < 64) fire_ms[n] = xbox_MsClock();
  routine_return(4, 0);
}

TEST_F(Routines, CallGuestPushesArgumentsAndZeroReturnAndRestoresEsp) {
  seen.clear();
  uint32_t esp = guest_state().esp;
  xbox_CallGuest(two_args, 0xA1, 0xA2);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].return_address, 0u);
  EXPECT_EQ(seen[0].a[0], 0xA1u);
  EXPECT_EQ(seen[0].a[1], 0xA2u);
  EXPECT_EQ(seen[0].esp, esp - 12);
  EXPECT_EQ(seen[0].ebp_shadow, esp - 12);
  EXPECT_EQ(guest_state().esp, esp);
  EXPECT_EQ(guest_state().eax, 0x77u);
}

TEST_F(Routines, WorkerThreadBlocksCopyTheBootBlockAndEndTheSehChain) {
  guest_write32(0x4000 + 8, 0x5EED);
  uint32_t tib = xbox_NewTib();
  ASSERT_NE(tib, 0u);
  EXPECT_EQ(guest_read32(tib), 0xFFFFFFFFu);
  EXPECT_EQ(guest_read32(tib + 4), tib + 64);  // no TLS here: just past the (empty) copy
  EXPECT_EQ(guest_read32(tib + 8), 0x5EEDu);
}

// File-I/O completions run only in an alertable wait of their own thread, which then answers 0xC0.
TEST_F(Routines, ApcsRunOnlyInAlertableWaitsAndAnswerUserApc) {
  seen.clear();
  FakeProgram::routines()[0x20000] = three_args;
  xbox_IoComplete(nullptr, 0x20000, 0xC1, 0x3000);
  guest_write32(0x5000, (uint32_t)-10000);  // 1 ms relative
  guest_write32(0x5004, 0xFFFFFFFF);
  EXPECT_EQ(call_ordinal(99, {1, 0, 0x5000}).eax, 0u);  // not alertable: the APC waits
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(call_ordinal(99, {1, 1, 0x5000}).eax, XBOX_STATUS_USER_APC);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].a[0], 0xC1u);
  EXPECT_EQ(seen[0].a[1], 0x3000u);
  EXPECT_EQ(seen[0].a[2], 0u);
  EXPECT_EQ(call_ordinal(99, {1, 1, 0x5000}).eax, 0u);  // ring empty: a plain delay
  EXPECT_EQ(xbox_ApcDrain(), 0u);
}

TEST_F(Routines, AFullApcRingDeliversInline) {
  seen.clear();
  FakeProgram::routines()[0x20000] = three_args;
  for (uint32_t i = 0; i < KERNEL_APC_RING + 1; i++) xbox_IoComplete(nullptr, 0x20000, i, 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].a[0], KERNEL_APC_RING);
  EXPECT_EQ(xbox_ApcDrain(), KERNEL_APC_RING);
  EXPECT_EQ(seen[1].a[0], 0u);  // the ring keeps its order
}

TEST_F(Routines, ADpcInsertedTwiceRunsOnceAtDispatchLevel) {
  seen.clear();
  FakeProgram::routines()[0x21000] = four_args;
  const uint32_t dpc = 0x6000;
  call_ordinal(107, {dpc, 0x21000, 0xC0C0});
  EXPECT_EQ(call_ordinal(119, {dpc, 5, 6}).eax, 1u);
  EXPECT_EQ(call_ordinal(119, {dpc, 7, 8}).eax, 0u);
  xbox_DpcDrain();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].a[0], dpc);
  EXPECT_EQ(seen[0].a[1], 0xC0C0u);
  EXPECT_EQ(seen[0].a[2], 5u);
  EXPECT_EQ(seen[0].a[3], 6u);
  EXPECT_EQ(seen[0].irql, 2u);
  EXPECT_EQ(guest_read8(dpc + 2), 0);
  EXPECT_EQ(xbox_KfRaiseIrql(0), 0);  // lowered again
  EXPECT_EQ(xbox_RunDpc(0x7000, 0, 0), 0);  // no routine
}

TEST_F(Routines, ConnectedInterruptRoutinesRunAtLevel16AndGiveTheirResultBit) {
  seen.clear();
  FakeProgram::routines()[0x22000] = isr_claims;
  const uint32_t interrupt = 0x6100;
  call_ordinal(109, {interrupt, 0x22000, 0xC7, 3});
  EXPECT_EQ(xbox_RunIsr(3), -1);
  EXPECT_EQ(call_ordinal(98, {interrupt}).eax, 1u);
  EXPECT_EQ(xbox_InterruptForVector(3), interrupt);
  EXPECT_EQ(xbox_RunIsr(3), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].a[0], interrupt);
  EXPECT_EQ(seen[0].a[1], 0xC7u);
  EXPECT_EQ(seen[0].irql, 16u);
  EXPECT_EQ(xbox_InterruptForVector(40), 0u);
  guest_write32(interrupt + 8, 40);  // a vector above 31 is ignored
  call_ordinal(98, {interrupt});
  EXPECT_EQ(xbox_InterruptForVector(3), interrupt);
}

static void set_timer(uint32_t timer, int64_t due, uint32_t period, uint32_t dpc) {
  call_ordinal(150, {timer, (uint32_t)due, (uint32_t)((uint64_t)due >> 32), period, dpc});
}

static void wait_fired(int n, uint32_t limit_ms) {
  for (uint32_t waited = 0; fired.load() < n && waited < limit_ms; waited += 5) host_sleep(5, false);
}

// A 16 ms period at the 10 ms tick fires every 20 ms; the tolerance allows a loaded machine (15 to 45 ms).
TEST_F(Routines, PeriodicTimerFiresAtTheTickGranularity) {
  fired = 0;
  FakeProgram::routines()[0x23000] = timer_dpc;
  call_ordinal(107, {0x6200, 0x23000, 0});
  set_timer(0x6300, -160000, 16, 0x6200);
  wait_fired(11, 3000);
  EXPECT_EQ(call_ordinal(97, {0x6300}).eax, 1u);
  ASSERT_GE(fired.load(), 11);
  double mean = (double)(fire_ms[10] - fire_ms[0]) / 10;
  EXPECT_GE(mean, 15.0);
  EXPECT_LE(mean, 45.0);
  EXPECT_EQ(call_ordinal(97, {0x6300}).eax, 0u);
}

TEST_F(Routines, RelativeAndAbsoluteDueTimesAreHonoured) {
  FakeProgram::routines()[0x23000] = timer_dpc;
  call_ordinal(107, {0x6200, 0x23000, 0});
  struct Case {
    int64_t due;
    bool absolute;
    const char *what;
  } cases[] = {{-2000000, false, "relative 200 ms"}, {2000000, true, "absolute 200 ms ahead"}};
  for (const Case &c : cases) {
    fired = 0;
    uint64_t system = 0;
    xbox_SystemTimeNow(&system);
    uint64_t start = xbox_MsClock();
    set_timer(0x6300, c.absolute ? (int64_t)system + c.due : c.due, 0, 0x6200);
    wait_fired(1, 3000);
    ASSERT_EQ(fired.load(), 1) << c.what;
    EXPECT_GE(fire_ms[0] - start, 195u) << c.what;
    EXPECT_EQ(guest_read32(0x6300 + 4), 1u) << c.what;  // signalled
    guest_write32(0x6300 + 4, 0);
  }
}

TEST_F(Routines, TheTimerTableGrowsPastItsFirst32Entries) {
  for (uint32_t i = 0; i < 40; i++) set_timer(0x8000 + 64 * i, -600000000, 0, 0);
  set_timer(0x8000, -600000000, 0, 0);
  EXPECT_EQ(guest_state().eax, 1u);  // already set
  for (uint32_t i = 0; i < 40; i++) EXPECT_EQ(xbox_TimerCancel(0x8000 + 64 * i), 1) << i;
}

// With RECOMP_VBLANK the tick runs the routine connected to vector 3, at most every 16 ms.
TEST_F(Routines, TheVblankTickRunsTheVector3RoutineWhenSwitchedOn) {
  seen.clear();
  FakeProgram::routines()[0x22000] = isr_claims;
  call_ordinal(109, {0x6100, 0x22000, 0xC7, 3});
  call_ordinal(98, {0x6100});
  xbox_TimerTick();
  EXPECT_TRUE(seen.empty());  // off without the switch
  setenv("RECOMP_VBLANK", "1", 1);
  xbox_RoutinesReset();
  call_ordinal(98, {0x6100});
  testing::internal::CaptureStderr();
  uint64_t start = xbox_MsClock();
  xbox_TimerTick();
  EXPECT_EQ(seen.size(), 1u);
  xbox_TimerTick();
  bool within = xbox_MsClock() - start < 16;
  std::string out = testing::internal::GetCapturedStderr();
  unsetenv("RECOMP_VBLANK");
  if (within) {
    EXPECT_EQ(seen.size(), 1u);  // a second tick within 16 ms does not run it again
  }
  EXPECT_NE(out.find("[NV2A] vblank -> ISR claimed it"), std::string::npos);
}

// A timer the title initialised has a host event: a wait on the timer ends when it fires.
TEST_F(Routines, AWaitOnAKernelTimerEndsWhenItFires) {
  const uint32_t timer = 0x6400;
  call_ordinal(113, {timer, 0});
  guest_write32(0x5000, (uint32_t)-20000000);  // 2 s relative, far more than the 50 ms due time
  guest_write32(0x5004, 0xFFFFFFFF);
  uint64_t start = xbox_MsClock();
  set_timer(timer, -500000, 0, 0);
  EXPECT_EQ(call_ordinal(159, {timer, 0, 0, 0, 0x5000}).eax, 0u);
  EXPECT_GE(xbox_MsClock() - start, 45u);
  EXPECT_EQ(guest_read32(timer + 4), 1u);
}
