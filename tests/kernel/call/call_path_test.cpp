// The call gate and dispatcher: stack discipline, resolver range, warnings, budget, summary, watch
// and the guest CPU lock around bridges.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "guest/kernel_link.h"
#include "kernel/kernel.h"
#include "kernel/threads/cpu_lock.h"
#include "support/kernel_call.h"
#include "support/test_support.h"
#include "../layout_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class CallPath : public KernelCallFixture {};

static int count_of(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST_F(CallPath, SlotFiveRunsItsBridgeAndPopsItsArguments) {
  xbox_KernelSlotBind(5, 96);  // KeBugCheckEx: five arguments
  EXPECT_EQ(xbox_KernelThunkResolve(0xFE000014), xbox_KernelCallGate);
  uint32_t before_call = KERNEL_TEST_STACK_TOP;
  CaptureStderr();
  KernelCallResult r = call_slot(5, {0xDEAD, 1, 2, 3, 4});
  std::string err = GetCapturedStderr();
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.esp_delta, 24);
  EXPECT_EQ(guest_state().esp, before_call);  // the caller's ESP before it pushed anything
  EXPECT_EQ(r.return_address, KERNEL_TEST_RETURN);
  EXPECT_NE(err.find("  [KERNEL] *** KeBugCheckEx: code=0x0000DEAD (0x00000001, 0x00000002, 0x00000003, 0x00000004) ***\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("  [KERNEL] #1: ordinal 96 (slot 5) esp=0x"), std::string::npos) << err;
  EXPECT_NE(err.find("ret=0x0011C0DE\n"), std::string::npos) << err;
  EXPECT_NE(err.find("  [KERNEL] \xE2\x86\x92 returned 0x00000000\n"), std::string::npos) << err;
}

// Bridged and unbridged ordinals of every argument size: the gate always removes 4 + the bytes.
TEST_F(CallPath, StdcallDisciplineOverOrdinalsOfEverySize) {
  struct Case {
    uint32_t ordinal;
    int bytes;
  };
  const Case cases[] = {{5, 0}, {95, 4}, {96, 20}, {125, 0}, {151, 4}, {161, 0}, {2, 16},  {3, 24},  {7, 12},
                        {9, 8}, {60, 28}, {84, 32}, {61, 36}, {66, 40}, {4, 4},   {378, 8}, {367, -1}, {16, -1}};
  CaptureStderr();
  for (const Case &c : cases) {
    EXPECT_EQ(stdcall_args_for_ordinal(c.ordinal), c.bytes) << c.ordinal;
    guest_state().esp = KERNEL_TEST_STACK_TOP;
    KernelCallResult r = call_ordinal(c.ordinal, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(r.esp_delta, 4 + (c.bytes < 0 ? 0 : c.bytes)) << "ordinal " << c.ordinal;
  }
  GetCapturedStderr();
  EXPECT_EQ(stdcall_args_for_ordinal(0), -1);
  EXPECT_EQ(stdcall_args_for_ordinal(379), -1);
}

TEST_F(CallPath, ResolverTakesOnlyTheSyntheticRange) {
  EXPECT_EQ(xbox_KernelThunkResolve(0xFE0005E8), nullptr);
  EXPECT_EQ(xbox_KernelThunkResolve(0xFDFFFFFC), nullptr);
  EXPECT_EQ(xbox_KernelThunkResolve(0x00011000), nullptr);
  struct Case {
    uint32_t va;
    int32_t slot;
  };
  for (Case c : {Case{0xFE000000, 0}, Case{0xFE000003, 0}, Case{0xFE000014, 5}, Case{0xFE0005E7, 377}}) {
    EXPECT_EQ(xbox_KernelThunkResolve(c.va), xbox_KernelCallGate) << std::hex << c.va;
    EXPECT_EQ(kernel_thread.kernel_slot, c.slot);
  }
}

TEST_F(CallPath, GateWithoutAResolvedSlotRemovesOnlyTheReturnAddress) {
  GuestState &g = guest_state();
  g.esp -= 4;
  guest_write32(g.esp, KERNEL_TEST_RETURN);
  g.eax = 77;
  kernel_thread.kernel_slot = -1;
  CaptureStderr();
  xbox_KernelCallGate();
  EXPECT_EQ(GetCapturedStderr(), "  [KERNEL] bad slot -1\n");
  EXPECT_EQ(g.eax, 0u);
  EXPECT_EQ(g.esp, (uint32_t)KERNEL_TEST_STACK_TOP);
  EXPECT_EQ(xbox_KernelCallTotal(), 0u);
}

TEST_F(CallPath, UnbridgedOrdinalWarnsOncePerSlot) {
  ScopedEnv budget("RECOMP_KERNEL_LOG_BUDGET", "0");
  xbox_KernelCallStateReset();
  CaptureStderr();
  KernelCallResult first = call_ordinal(370, {9});
  KernelCallResult second = call_ordinal(370, {9});
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err,
            "  [KERNEL] WARNING: no bridge for ordinal 370 (slot 369), returning 0\n"
            "  [KERNEL]   ordinal 370 has no entry in stdcall_args_for_ordinal(). If it takes arguments, this call "
            "is corrupting the caller's stack -- add its argument size there before anything else.\n");
  EXPECT_EQ(first.eax, 0u);
  EXPECT_EQ(second.eax, 0u);
  EXPECT_EQ(first.esp_delta, 4);
  // A slot with a size but no bridge: one line, its bytes still removed.
  xbox_KernelSlotSet(slot_for_ordinal(205), 205, nullptr, 8);
  CaptureStderr();
  KernelCallResult sized = call_slot(slot_for_ordinal(205), {});
  EXPECT_EQ(GetCapturedStderr(), "  [KERNEL] WARNING: no bridge for ordinal 205 (slot 204), returning 0\n");
  EXPECT_EQ(sized.esp_delta, 12);
  EXPECT_EQ(xbox_KernelCallCount(370), 2u);
  EXPECT_EQ(xbox_KernelCallTotal(), 3u);
}

TEST_F(CallPath, LogBudgetIsReadInCNotation) {
  struct Case {
    const char *value;
    int logged;
  };
  for (Case c : {Case{"2", 2}, Case{"0x3", 3}, Case{"04", 4}, Case{"-5", 0}}) {
    ScopedEnv budget("RECOMP_KERNEL_LOG_BUDGET", c.value);
    xbox_KernelCallStateReset();
    CaptureStderr();
    for (int i = 0; i < 6; i++) call_ordinal(125, {});
    std::string err = GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[KERNEL] #"), c.logged) << c.value;
    EXPECT_EQ(count_of(err, "returned 0x"), c.logged) << c.value;
  }
}

// With budget 0 no per-call line appears, yet the two-second summary comes once 200 calls passed:
// the six busiest ordinals, busiest first, the lower ordinal first on equal counts.
TEST_F(CallPath, SummaryIsPrintedEvenAtBudgetZero) {
  ScopedEnv budget("RECOMP_KERNEL_LOG_BUDGET", "0");
  xbox_KernelCallStateReset();
  struct Calls {
    uint32_t ordinal, count;
  };
  const Calls calls[] = {{125, 90}, {126, 50}, {127, 30}, {129, 30}, {151, 10}, {5, 5}, {160, 2}};
  CaptureStderr();
  for (const Calls &c : calls)
    for (uint32_t i = 0; i < c.count; i++) call_ordinal(c.ordinal, {0}, 0);
  std::string quiet = GetCapturedStderr();
  EXPECT_EQ(quiet.find("[KERNEL]"), std::string::npos) << quiet;
  std::this_thread::sleep_for(std::chrono::milliseconds(2050));
  CaptureStderr();
  call_ordinal(125, {});
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("  [KERNEL] summary: 218 total calls, latest ordinal 125 (slot 124) esp=0x"), std::string::npos)
      << err;
  EXPECT_NE(err.find("  [KERNEL]   ordinal 125 x91\n"
                     "  [KERNEL]   ordinal 126 x50\n"
                     "  [KERNEL]   ordinal 127 x30\n"
                     "  [KERNEL]   ordinal 129 x30\n"
                     "  [KERNEL]   ordinal 151 x10\n"
                     "  [KERNEL]   ordinal   5 x5\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("ordinal 160 x"), std::string::npos) << err;
  // Not again before two more seconds.
  CaptureStderr();
  call_ordinal(125, {});
  EXPECT_EQ(GetCapturedStderr().find("summary"), std::string::npos);
}

TEST_F(CallPath, WatchReportsAChangeMadeByABridge) {
  ScopedEnv budget("RECOMP_KERNEL_LOG_BUDGET", "0");
  ScopedEnv watch("RECOMP_KERNEL_WATCH", "0x300000");
  ScopedEnv all("RECOMP_KERNEL_WATCH_ALL", "1");
  xbox_KernelCallStateReset();
  guest_write32(0x300000, 0x11111111);
  CaptureStderr();
  call_ordinal(128, {0x300000});  // the system time lands on the watched word
  call_ordinal(125, {});
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("  [KWATCH] 0x00300000 = 11111111 before ordinal 128 (call #1)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("  [KWATCH] ordinal 128 changed Xbox VA 0x00300000: 11111111 -> "), std::string::npos) << err;
  EXPECT_NE(err.find("before ordinal 125 (call #2)"), std::string::npos) << err;
}

// ---- the guest CPU lock around bridges ----

static int held_in_bridge = -1;
static void bridge_note_lock(void) {
  held_in_bridge = guest_kernel_words().holds_lock;
  guest_state().eax = 1;
}

// A bridge that makes a nested kernel call through slot 1 and notes the lock after it.
static int held_after_inner = -1;
static void bridge_nested(void) {
  call_slot(1, {});
  held_after_inner = guest_kernel_words().holds_lock;
}

class CallPathLocked : public CallPath {
 protected:
  void SetUp() override {
    CallPath::SetUp();
    setenv("RECOMP_GUEST_LOCK", "1", 1);
    setenv("RECOMP_KERNEL_LOG_BUDGET", "0", 1);
    xbox_KernelCallStateReset();
    xbox_GuestLockSwitchReload();
    ASSERT_EQ(xbox_GuestLockEnabled(), 1);
    xbox_KernelSlotSet(1, 900, bridge_note_lock, 0);
    xbox_KernelSlotSet(2, 901, bridge_nested, 0);
  }
  void TearDown() override {
    xbox_GuestLeave();
    unsetenv("RECOMP_GUEST_LOCK");
    unsetenv("RECOMP_KERNEL_LOG_BUDGET");
    xbox_GuestLockSwitchReload();
    CallPath::TearDown();
  }
};

TEST_F(CallPathLocked, HolderGetsTheLockBackAfterTheBridge) {
  xbox_GuestEnter();
  ASSERT_EQ(guest_kernel_words().holds_lock, 1);
  call_slot(1, {});
  EXPECT_EQ(held_in_bridge, 0);
  EXPECT_EQ(guest_kernel_words().holds_lock, 1);
  EXPECT_EQ(guest_kernel_words().call_depth, 0);
}

TEST_F(CallPathLocked, InGuestWithoutTheLockRetakesItOnlyAtDepthZero) {
  xbox_GuestEnter();
  xbox_GuestLockRelease();  // as the main routine runs: in guest code, lock released
  call_slot(2, {});
  EXPECT_EQ(held_after_inner, 0);  // the inner call returned at depth 1
  EXPECT_EQ(guest_kernel_words().holds_lock, 1);  // the outer one at depth 0
}

TEST_F(CallPathLocked, HostThreadOutsideGuestCodeNeverTakesIt) {
  xbox_GuestLeave();
  call_slot(1, {});
  EXPECT_EQ(guest_kernel_words().holds_lock, 0);
  // And another thread can take the lock meanwhile: nothing is left held.
  std::thread other([] {
    xbox_GuestEnter();
    EXPECT_EQ(guest_kernel_words().holds_lock, 1);
    xbox_GuestLeave();
  });
  other.join();
}

// ---- outward calls and the guest layer's link ----

static void fake_routine(void) {}

TEST_F(CallPath, GuestRoutinesAreFoundThroughTheProgramCallbacks) {
  FakeProgram::routines()[0x11000] = fake_routine;
  EXPECT_EQ(xbox_GuestRoutine(0x11000), fake_routine);
  EXPECT_EQ(xbox_GuestRoutine(0xFE000014), xbox_KernelCallGate);  // a kernel import as a routine
  EXPECT_EQ(xbox_GuestRoutine(0x12000), nullptr);
  xbox_KernelSetCallbacks(nullptr);
  EXPECT_EQ(xbox_GuestRoutine(0x11000), nullptr);  // no program registered: nothing but the thunks
  EXPECT_NE(xbox_KernelGetCallbacks(), nullptr);
}

TEST_F(CallPath, StartRegistersTheResolverWithTheGuestLayer) {
  TempDir dir;
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  xbox_KernelInit();
  EXPECT_EQ(guest_kernel_thunk_resolve(0xFE000008), xbox_KernelCallGate);
  EXPECT_EQ(kernel_thread.kernel_slot, 2);
  EXPECT_EQ(guest_kernel_thunk_resolve(0xFE0005E8), nullptr);
  xbox_KernelShutdown();
  EXPECT_EQ(guest_kernel_thunk_resolve(0xFE000008), nullptr);
  EXPECT_EQ(chdir(previous), 0);
}

// Threads passing the gate at once: each call is counted and the missing bridge warned once.
TEST_F(CallPath, ConcurrentCallsCountEveryCallAndWarnOnce) {
  ScopedEnv budget("RECOMP_KERNEL_LOG_BUDGET", "0");
  xbox_KernelCallStateReset();
  xbox_KernelSlotSet(slot_for_ordinal(205), 205, nullptr, 8);  // a sized slot without a bridge
  xbox_KernelSlotBind(slot_for_ordinal(125), 125);
  CaptureStderr();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; t++)
    threads.emplace_back([t] {
      guest_state().esp = 0x00A00000 + 0x10000 * t;
      for (int i = 0; i < 500; i++) {
        KernelCallResult r = call_slot(slot_for_ordinal(i % 2 ? 205 : 125), {});
        if (r.esp_delta != (i % 2 ? 12 : 4)) ADD_FAILURE() << "thread " << t << " call " << i;
      }
    });
  for (std::thread &t : threads) t.join();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(count_of(err, "WARNING: no bridge for ordinal 205"), 1) << err;
  EXPECT_EQ(xbox_KernelCallTotal(), 2000u);
  EXPECT_EQ(xbox_KernelCallCount(205), 1000u);
  EXPECT_EQ(xbox_KernelCallCount(125), 1000u);
}
