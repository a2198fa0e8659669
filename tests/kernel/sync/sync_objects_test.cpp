// Dispatcher objects the title initialises in guest memory: their headers, shadows, signalling
// and releasing through the bridges, title-built events, DPC queueing and synchronised execution.
#include <cstring>

#include "sync_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class SyncObjects : public SyncFixture {};

struct HeaderCase {
  const char *name;
  uint32_t ordinal;
  std::vector<uint32_t> args;  // after the object's address
  uint32_t object_bytes;       // filled with 0xEE before the call
  uint32_t words[8];           // expected u32 at 0, 4, ... (object_bytes / 4 of them)
  uint32_t eax_is_address;
};

TEST_F(SyncObjects, InitialisersWriteTheirHeaders) {
  const HeaderCase cases[] = {
      {"notification event", ORD_INIT_EVENT, {0, 1}, 16, {0x01100000, 1, 0, 0}, 0},
      {"synchronization event", ORD_INIT_EVENT, {5, 0}, 16, {0x01100001, 0, 0, 0}, 0},
      {"owned mutant", ORD_INIT_MUTANT, {1}, 16, {0x01100013, 1, 0, 0}, 0},
      {"free mutant", ORD_INIT_MUTANT, {0}, 16, {0x01100013, 0, 0, 0}, 0},
      {"semaphore", ORD_INIT_SEMAPHORE, {3, 5}, 16, {0x01100012, 3, 0, 0}, 0},
      {"counted object", ORD_INIT_COUNTED, {9}, 32, {0x01000000, 0, 0, 9, 0, 0, 0, 0}, 1},
      {"notification timer", ORD_INIT_TIMER, {0}, 40, {0x00280008, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"synchronization timer", ORD_INIT_TIMER, {3}, 40, {0x00280009, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"DPC", ORD_INIT_DPC, {0x12340, 0x777}, 32, {19, 0, 0, 0x12340, 0x777, 0, 0, 0}, 0},
      {"interrupt", ORD_INIT_INTERRUPT, {0x12340, 0x777, 7, 1, 2, 3}, 44, {0x12340, 0x777, 7, 0, 0, 0, 0, 0}, 0},
  };
  for (const HeaderCase &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t va = object(1);
    memset(memory_.host(va), 0xEE, 48);
    std::vector<uint32_t> args = {va};
    args.insert(args.end(), c.args.begin(), c.args.end());
    xbox_KernelSlotBind(slot_for_ordinal(c.ordinal), c.ordinal);
    GuestState &g = guest_state();
    for (size_t i = args.size(); i-- > 0;) {
      g.esp -= 4;
      guest_write32(g.esp, args[i]);
    }
    g.esp -= 4;
    guest_write32(g.esp, KERNEL_TEST_RETURN);
    uint32_t at_gate = g.esp;
    xbox_KernelThunkResolve(KERNEL_THUNK_BASE + 4 * slot_for_ordinal(c.ordinal))();
    EXPECT_EQ(g.esp - at_gate, 4u + (uint32_t)stdcall_args_for_ordinal(c.ordinal));
    EXPECT_EQ(g.eax, c.eax_is_address ? va : 0u);
    uint32_t checked = c.object_bytes < 32 ? c.object_bytes : 32;
    for (uint32_t w = 0; w < checked / 4; w++) EXPECT_EQ(guest_read32(va + 4 * w), c.words[w]) << "word " << w;
    EXPECT_EQ(guest_read8(va + c.object_bytes), 0xEE) << "wrote past the object";
    g.esp = KERNEL_TEST_STACK_TOP;
  }
}

TEST_F(SyncObjects, InitialisersOfDispatcherObjectsRegisterShadows) {
  for (uint32_t ordinal : {ORD_INIT_EVENT, ORD_INIT_MUTANT, ORD_INIT_SEMAPHORE, ORD_INIT_TIMER}) {
    uint32_t va = object(ordinal - 100);
    call_ordinal(ordinal, {va, 1, 1});
    HostObject *o = xbox_ShadowLookup(va);
    ASSERT_NE(o, nullptr) << ordinal;
    HostObjectKind kinds[] = {HOST_OBJECT_EVENT, HOST_OBJECT_MUTANT, HOST_OBJECT_SEMAPHORE, HOST_OBJECT_EVENT};
    EXPECT_EQ(host_object_kind(o), kinds[ordinal == ORD_INIT_EVENT ? 0 : ordinal == ORD_INIT_MUTANT ? 1
                                          : ordinal == ORD_INIT_SEMAPHORE ? 2 : 3]);
    host_object_close(o);
  }
  EXPECT_EQ(xbox_ShadowLookup(0), nullptr);
  EXPECT_EQ(xbox_ShadowLookup(object(40)), nullptr);
}

TEST_F(SyncObjects, InitialiserRefusesAnObjectOutsideGuestMemory) {
  CaptureStderr();
  call_ordinal(ORD_INIT_EVENT, {0x20000000, 0, 1});
  call_ordinal(ORD_INIT_EVENT, {0x20000000, 0, 1});
  std::string err = GetCapturedStderr();
  EXPECT_EQ(xbox_ShadowLookup(0x20000000), nullptr);
  EXPECT_NE(err.find("KeInitializeEvent"), std::string::npos);
  EXPECT_EQ(err.find("KeInitializeEvent"), err.rfind("KeInitializeEvent")) << "reported once: " << err;
}

TEST_F(SyncObjects, HostObjectThatCannotBeMadeLeavesTheHeaderUnwritten) {
  uint32_t s = object(0);
  memset(memory_.host(s), 0xEE, 16);
  CaptureStderr();
  call_ordinal(ORD_INIT_SEMAPHORE, {s, 5, 2});  // more than its limit
  EXPECT_NE(GetCapturedStderr().find("KeInitializeSemaphore: CreateSemaphoreW failed (error "), std::string::npos);
  EXPECT_EQ(guest_read32(s), 0xEEEEEEEEu);
  EXPECT_EQ(xbox_ShadowLookup(s), nullptr);
}

TEST_F(SyncObjects, InitialisingAgainReplacesTheShadow) {
  uint32_t va = object(0);
  init_event(va, 0, 1);
  HostObject *first = xbox_ShadowLookup(va);
  init_event(va, 0, 0);
  HostObject *second = xbox_ShadowLookup(va);
  EXPECT_NE(first, second);
  EXPECT_EQ(wait_one(va, poll()), XBOX_STATUS_TIMEOUT) << "the new event's state";
  EXPECT_EQ(host_wait_one(first, 0, false), HOST_WAIT_OBJECT_0) << "the old one is only ours now";
  host_object_close(first);
  host_object_close(second);
}

TEST_F(SyncObjects, ShadowTableFullDropsTheObject) {
  for (uint32_t i = 0; i < KE_SHADOW_COUNT; i++) xbox_ShadowRegister(0x10000 + 4 * i, host_event_create(true, false));
  CaptureStderr();
  init_event(0x800000, 0, 1);
  EXPECT_NE(GetCapturedStderr().find("Ke shadow table full; dropping VA 0x00800000"), std::string::npos);
  EXPECT_EQ(xbox_ShadowLookup(0x800000), nullptr);
}

TEST_F(SyncObjects, EventsSetResetAndPulse) {
  uint32_t manual = object(0), automatic = object(1);
  init_event(manual, 0, 0);
  init_event(automatic, 1, 0);
  EXPECT_EQ(wait_one(manual, poll()), XBOX_STATUS_TIMEOUT);
  EXPECT_EQ(call_ordinal(ORD_SET, {manual, 0, 0}).eax, 1u);
  EXPECT_EQ(wait_one(manual, poll()), 0u);
  EXPECT_EQ(wait_one(manual, poll()), 0u) << "a notification event stays set";
  EXPECT_EQ(call_ordinal(ORD_RESET, {manual}).eax, 0u);
  EXPECT_EQ(wait_one(manual, poll()), XBOX_STATUS_TIMEOUT);

  EXPECT_EQ(call_ordinal(ORD_SET2, {automatic, 0}).eax, 0u);
  EXPECT_EQ(wait_one(automatic, poll()), 0u);
  EXPECT_EQ(wait_one(automatic, poll()), XBOX_STATUS_TIMEOUT) << "a synchronization event resets itself";

  call_ordinal(ORD_SET, {manual, 0, 0});
  EXPECT_EQ(call_ordinal(ORD_PULSE, {manual, 0, 0}).eax, 0u);
  EXPECT_EQ(wait_one(manual, poll()), XBOX_STATUS_TIMEOUT) << "a pulse leaves it reset";

  // Nothing answers for an address without a shadow: the failed host call's results.
  EXPECT_EQ(call_ordinal(ORD_SET, {object(9), 0, 0}).eax, 0u);
  EXPECT_EQ(wait_one(object(9), poll()), XBOX_STATUS_UNSUCCESSFUL);
}

TEST_F(SyncObjects, SemaphoreReleasesByItsCount) {
  uint32_t s = object(0);
  call_ordinal(ORD_INIT_SEMAPHORE, {s, 1, 3});
  EXPECT_EQ(wait_one(s, poll()), 0u);
  EXPECT_EQ(wait_one(s, poll()), XBOX_STATUS_TIMEOUT);
  EXPECT_EQ(call_ordinal(ORD_RELEASE_SEMAPHORE, {s, 0, 2, 0}).eax, 0u);
  EXPECT_EQ(wait_one(s, poll()), 0u);
  EXPECT_EQ(wait_one(s, poll()), 0u);
  EXPECT_EQ(wait_one(s, poll()), XBOX_STATUS_TIMEOUT);
}

TEST_F(SyncObjects, MutantRecursionAcrossThreadsAndAbandonment) {
  uint32_t m = object(0);
  call_ordinal(ORD_INIT_MUTANT, {m, 0});
  ASSERT_EQ(wait_one(m, poll()), 0u);
  ASSERT_EQ(wait_one(m, poll()), 0u);  // recursion 2
  auto other_polls = [&] {
    GuestCallThread t([&] { return (int)wait_one(m, timeout(0)); }, 0xD00000);
    return (uint32_t)t.join();
  };
  EXPECT_EQ(other_polls(), XBOX_STATUS_TIMEOUT);
  call_ordinal(ORD_RELEASE_MUTANT, {m, 0, 0, 0});
  EXPECT_EQ(other_polls(), XBOX_STATUS_TIMEOUT) << "still owned once";
  call_ordinal(ORD_RELEASE_MUTANT, {m, 0, 0, 0});
  // The other thread takes it and ends while owning it: the next owner sees it abandoned.
  EXPECT_EQ(other_polls(), 0u);
  EXPECT_EQ(wait_one(m, poll()), 0x80u);

  // Releasing a mutant of another thread through the handle exports answers "not owned".
  HostObject *owned = xbox_ShadowLookup(m);
  GuestCallThread t([&] { return (int)xbox_NtReleaseMutant(owned, nullptr); }, 0xD00000);
  EXPECT_EQ((uint32_t)t.join(), XBOX_STATUS_MUTANT_NOT_OWNED);
  host_object_close(owned);
}

TEST_F(SyncObjects, TitleBuiltEventsAreFoundWhenSwitchedOn) {
  uint32_t ev = 0x20000;
  guest_write32(ev, 0x00040001);
  guest_write32(ev + 4, 1);
  EXPECT_EQ(wait_one(ev, poll()), XBOX_STATUS_UNSUCCESSFUL) << "switch off";
  xbox_ShadowTableReset();
  setenv("RECOMP_TITLE_KEVENTS", "1", 1);
  CaptureStderr();
  EXPECT_EQ(wait_one(ev, poll()), 0u);
  EXPECT_NE(GetCapturedStderr().find("event 0x00020000 built by the title: host event created (synchronization)"),
            std::string::npos);
  EXPECT_EQ(guest_read32(ev + 4), 0u) << "a synchronization event's word is cleared by the wait";
  EXPECT_EQ(wait_one(ev, poll()), XBOX_STATUS_TIMEOUT);
  HostObject *a = xbox_ShadowForTitleEvent(ev, nullptr), *b = xbox_ShadowForTitleEvent(ev, nullptr);
  EXPECT_EQ(a, b);
  host_object_close(a);
  host_object_close(b);

  EXPECT_EQ(call_ordinal(ORD_SET, {ev, 0, 0}).eax, 0u) << "previous state";
  EXPECT_EQ(guest_read32(ev + 4), 1u);
  EXPECT_EQ(call_ordinal(ORD_SET, {ev, 0, 0}).eax, 1u);
  call_ordinal(ORD_RESET, {ev});
  EXPECT_EQ(guest_read32(ev + 4), 0u);
  // The guest word rules: the title setting it by itself signals the event for the next wait.
  guest_write32(ev + 4, 1);
  EXPECT_EQ(wait_one(ev, poll()), 0u);

  uint32_t bad[] = {0x20010, 0x20021, 0x4000, 0x04020000};
  guest_write32(0x20010, 0x00040002);  // type 2
  guest_write32(0x20020, 0x00040001);
  for (uint32_t va : bad) EXPECT_EQ(xbox_ShadowForTitleEvent(va, nullptr), nullptr) << std::hex << va;
  // An initialised event is not a title-built one.
  init_event(object(0), 1, 0);
  EXPECT_EQ(xbox_ShadowForTitleEvent(object(0), nullptr), nullptr);
}

TEST_F(SyncObjects, DpcQueueInsertRemoveAndLimit) {
  uint32_t dpc = object(0);
  call_ordinal(ORD_INIT_DPC, {dpc, 0x12340, 0});
  EXPECT_EQ(call_ordinal(ORD_INSERT_DPC, {dpc, 1, 2}).eax, 1u);
  EXPECT_EQ(guest_read8(dpc + 2), 1u);
  EXPECT_EQ(call_ordinal(ORD_INSERT_DPC, {dpc, 1, 2}).eax, 0u) << "already queued";
  EXPECT_EQ(call_ordinal(ORD_REMOVE_DPC, {dpc}).eax, 1u);
  EXPECT_EQ(guest_read8(dpc + 2), 0u);
  EXPECT_EQ(call_ordinal(ORD_REMOVE_DPC, {dpc}).eax, 0u);
  DpcEntry e;
  EXPECT_FALSE(xbox_DpcTake(&e)) << "the removed DPC is skipped";
  EXPECT_EQ(call_ordinal(ORD_INSERT_DPC, {0, 1, 2}).eax, 0u);

  for (uint32_t i = 0; i < 63; i++) EXPECT_EQ(call_ordinal(ORD_INSERT_DPC, {0x200000 + 32 * i, i, 0}).eax, 1u) << i;
  CaptureStderr();
  EXPECT_EQ(call_ordinal(ORD_INSERT_DPC, {0x200000 + 32 * 63, 63, 0}).eax, 0u);
  EXPECT_NE(GetCapturedStderr().find("DPC queue full, dropping 0x002007E0"), std::string::npos);
  EXPECT_EQ(guest_read8(0x200000 + 32 * 63 + 2), 0u);
  ASSERT_TRUE(xbox_DpcTake(&e));
  EXPECT_EQ(e.dpc, 0x200000u);
  EXPECT_EQ(guest_read8(0x200000 + 2), 0u) << "taken from the queue";
}

uint32_t synchronize_saw_lock;
void synchronized_routine(void) {
  GuestState &g = guest_state();
  synchronize_saw_lock = (uint32_t)guest_kernel_words().holds_lock;
  g.eax = guest_read32(g.esp + 4) * 2;
  g.esp += 8;  // stdcall: return address and the context
}

TEST_F(SyncObjects, SynchronizeExecutionRunsTheRoutineUnderTheGuestLock) {
  setenv("RECOMP_GUEST_LOCK", "1", 1);
  xbox_GuestLockSwitchReload();
  FakeProgram::routines()[0x123400] = synchronized_routine;
  KernelCallResult r = call_ordinal(ORD_SYNCHRONIZE, {object(0), 0x123400, 21});
  EXPECT_EQ(r.eax, 42u);
  EXPECT_EQ(synchronize_saw_lock, 1u);
  EXPECT_EQ(r.esp_delta, 16);
  EXPECT_EQ(guest_kernel_words().holds_lock, 0);
  CaptureStderr();
  EXPECT_EQ(call_ordinal(ORD_SYNCHRONIZE, {object(0), 0x555500, 21}).eax, 0u);
  EXPECT_NE(GetCapturedStderr().find("KeSynchronizeExecution: routine 0x00555500 not in dispatch"), std::string::npos);
  unsetenv("RECOMP_GUEST_LOCK");
  xbox_GuestLockSwitchReload();
}

TEST_F(SyncObjects, HandleMadeObjects) {
  EXPECT_EQ(xbox_NtCreateEvent(nullptr, 0, 0, 0), XBOX_STATUS_INVALID_PARAMETER);
  HostObject *ev = nullptr, *sem = nullptr, *mutant = nullptr;
  ASSERT_EQ(xbox_NtCreateEvent(&ev, 0, 1, 0), XBOX_STATUS_SUCCESS);
  ASSERT_EQ(xbox_NtCreateSemaphore(&sem, 0, 0, 2), XBOX_STATUS_SUCCESS);
  ASSERT_EQ(xbox_NtCreateMutant(&mutant, 0, 1), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(xbox_NtCreateSemaphore(&sem, 0, 3, 2), XBOX_STATUS_INSUFFICIENT_RESOURCES) << "initial above maximum";
  int32_t previous = -1;
  EXPECT_EQ(xbox_NtSetEvent(ev, &previous), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(previous, 0);
  EXPECT_EQ(xbox_WaitHandle(ev, 0, nullptr), 0u);
  EXPECT_EQ(xbox_NtClearEvent(ev), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(xbox_NtReleaseSemaphore(sem, 2, &previous), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(previous, 0);
  EXPECT_EQ(xbox_NtReleaseSemaphore(sem, 1, &previous), XBOX_STATUS_INVALID_HANDLE) << "beyond the maximum";
  EXPECT_EQ(xbox_NtReleaseMutant(mutant, &previous), XBOX_STATUS_SUCCESS);
  EXPECT_EQ(xbox_NtSetEvent(sem, nullptr), XBOX_STATUS_INVALID_HANDLE) << "not an event";
  HostObject *both[] = {ev, sem};
  EXPECT_EQ(xbox_NtWaitForMultipleObjectsEx(2, both, 1, 0, nullptr), 1u);
  EXPECT_EQ(xbox_NtWaitForMultipleObjectsEx(0, both, 1, 0, nullptr), XBOX_STATUS_INVALID_PARAMETER);

  // Through a guest handle, the Ke waits and sets find the object too.
  uint32_t handle = xbox_HostObjectHandle(host_object_duplicate(ev));
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(call_ordinal(ORD_SET, {handle, 0, 0}).eax, 1u);
  EXPECT_EQ(wait_one(handle, poll()), 0u);
  host_object_close(ev);
  host_object_close(sem);
  host_object_close(mutant);
}

}  // namespace
