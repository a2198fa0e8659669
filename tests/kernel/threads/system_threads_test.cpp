// System threads: the inline first thread, workers with their own stacks and thread blocks,
// termination, and the thread-object query.
#include <cstdlib>

#include "host/thread.h"
#include "host/waitable.h"
#include "kernel/threads/cpu_lock.h"
#include "routines_fixture.h"

struct Ran {
  std::atomic<uint32_t> thread{0}, fs_base{0}, record{0}, stack_top{0}, tib0{0}, ctx{0};
};
static Ran ran;

static void note_thread(void) {
  GuestState &g = guest_state();
  ran.thread = host_current_thread_id();
  ran.fs_base = g.fs_base;
  ran.record = guest_read32(g.fs_base + 40);
  ran.tib0 = guest_read32(g.fs_base);
  ran.stack_top = kernel_thread.worker_stack_top;
  ran.ctx = routine_arg(0);
}
static void start_routine(void) {
  note_thread();
  routine_return(2, 0x99);
}
// Ends through the termination export, as the title's thread start-up routine does.
static void terminating_routine(void) {
  note_thread();
  call_ordinal(258, {0x1234});
  ADD_FAILURE() << "PsTerminateSystemThread returned on a worker";
}

class SystemThreads : public RoutinesFixture {
 protected:
  void TearDown() override {
    unsetenv("RECOMP_WORKERS");
    RoutinesFixture::TearDown();
  }
  // PsCreateSystemThreadEx with handle out at 0x5000 and thread id out at 0x5004.
  KernelCallResult create_ex(uint32_t routine, uint32_t context, uint32_t size = 0x10000) {
    guest_write32(0x5000, 0);
    return call_ordinal(255, {0x5000, 0, size, 0, 0x5004, context, 0, 0, 0, routine});
  }
  HostObject *wait_worker(uint32_t *code) {
    HostObject *t = xbox_HostObjectFromHandle(guest_read32(0x5000));
    EXPECT_NE(t, nullptr);
    if (!t) return nullptr;
    EXPECT_EQ(host_wait(1, &t, false, 5000, false), 0u);
    EXPECT_TRUE(host_thread_exit_code(t, code));
    return t;
  }
  // A creation without a routine uses up the inline start; the next one runs start_routine on a
  // worker, which has ended when this returns.
  HostObject *worker_after_first(uint32_t context) {
    FakeProgram::routines()[0x30000] = start_routine;
    create_ex(0, 0);
    create_ex(0x30000, context);
    uint32_t code = 0;
    return wait_worker(&code);
  }
};

TEST_F(SystemThreads, TheFirstThreadRunsInlineAndLaterOnesOnWorkersWithTheirOwnBlocks) {
  FakeProgram::routines()[0x30000] = start_routine;
  testing::internal::CaptureStderr();
  create_ex(0x30000, 0xC1);
  std::string first = testing::internal::GetCapturedStderr();
  EXPECT_NE(first.find("PsCreateSystemThreadEx #1: routine=0x00030000 ctx1=0x000000C1"), std::string::npos);
  EXPECT_NE(first.find("main thread returned (g_eax=0x00000099)"), std::string::npos);
  EXPECT_EQ(ran.thread.load(), host_current_thread_id());
  EXPECT_EQ(guest_read32(0x5000), 0xBEEF0001u);
  EXPECT_EQ(ran.record.load(), guest_read32(0x4000 + 40));  // the running thread became the new thread
  EXPECT_NE(guest_read32(0x5004), 0u);

  testing::internal::CaptureStderr();
  create_ex(0x30000, 0xC2);
  uint32_t code = 0;
  HostObject *t = wait_worker(&code);
  std::string second = testing::internal::GetCapturedStderr();
  EXPECT_NE(second.find("#2"), std::string::npos);
  EXPECT_NE(second.find("spawned worker 0x00030000 (ctx=0x000000C2"), std::string::npos);
  EXPECT_NE(second.find("worker thread returned (eax=0x00000099)"), std::string::npos);
  EXPECT_EQ(guest_read32(0x5000) & 0xFF000000, 0x48000000u);
  EXPECT_NE(ran.thread.load(), host_current_thread_id());
  EXPECT_EQ(ran.ctx.load(), 0xC2u);
  EXPECT_NE(ran.fs_base.load(), 0x4000u);
  EXPECT_EQ(ran.tib0.load(), 0xFFFFFFFFu);
  EXPECT_NE(ran.record.load(), 0u);
  EXPECT_NE(ran.record.load(), guest_read32(0x4000 + 40));
  host_object_close(t);
}

TEST_F(SystemThreads, AFirstCallWithoutARoutineUsesUpTheInlineStart) {
  HostObject *t = worker_after_first(0xC3);
  EXPECT_NE(ran.thread.load(), host_current_thread_id());
  host_object_close(t);
}

TEST_F(SystemThreads, InlineWorkersAndExhaustedStacksRunOnTheCallingThread) {
  FakeProgram::routines()[0x30000] = start_routine;
  create_ex(0, 0);
  setenv("RECOMP_WORKERS", "inline", 1);
  ran.thread = 0;
  create_ex(0x30000, 0xC4);
  EXPECT_EQ(ran.thread.load(), host_current_thread_id());
  EXPECT_EQ(guest_read32(0x5000), 0xBEEF0001u);
  unsetenv("RECOMP_WORKERS");

  std::vector<uint32_t> held;
  while (uint32_t top = xbox_StackAlloc(0x10000)) held.push_back(top);
  ran.thread = 0;
  testing::internal::CaptureStderr();
  create_ex(0x30000, 0xC5, 1000);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("out of thread stacks (asked for 1000 bytes), running worker 0x00030000 inline"),
            std::string::npos);
  EXPECT_EQ(ran.thread.load(), host_current_thread_id());
  for (uint32_t top : held) xbox_StackFree(top);
}

// A worker ending through the termination export ends with its status, frees its stack and leaves
// neither the guest lock nor kernel-call depth behind.
TEST_F(SystemThreads, TerminationEndsTheWorkerWithItsStatusAndFreesItsStack) {
  setenv("RECOMP_GUEST_LOCK", "1", 1);
  xbox_GuestLockSwitchReload();
  FakeProgram::routines()[0x30000] = terminating_routine;
  create_ex(0, 0);
  create_ex(0x30000, 0xC6, 0x20000);
  uint32_t code = 0;
  HostObject *t = wait_worker(&code);
  EXPECT_EQ(code, 0x1234u);
  ASSERT_NE(ran.stack_top.load(), 0u);
  uint32_t again = xbox_StackAlloc(0x20000);
  EXPECT_EQ(again, ran.stack_top.load());  // the worker's stack was given back
  xbox_StackFree(again);
  int took = xbox_GuestLockTake();  // nobody holds the guest lock
  EXPECT_EQ(took, 1);
  xbox_GuestLockGive(took);
  host_object_close(t);
  unsetenv("RECOMP_GUEST_LOCK");
  xbox_GuestLockSwitchReload();
}

TEST_F(SystemThreads, TerminationOnTheMainThreadReturnsTheStatus) {
  EXPECT_EQ(call_ordinal(258, {0x1234}).eax, 0x1234u);
}

TEST_F(SystemThreads, PsCreateSystemThreadRunsInlineFirstThenOnAWorker) {
  FakeProgram::routines()[0x30000] = start_routine;
  call_ordinal(254, {0x5000, 0, 0, 0, 0xD1, 0, 0x30000});
  EXPECT_EQ(guest_read32(0x5000), 0xBEEF0002u);
  EXPECT_EQ(ran.thread.load(), host_current_thread_id());
  call_ordinal(254, {0x5000, 0, 0, 0, 0xD2, 0, 0x30000});
  uint32_t code = 0;
  HostObject *t = wait_worker(&code);
  EXPECT_NE(ran.thread.load(), host_current_thread_id());
  EXPECT_EQ(ran.ctx.load(), 0xD2u);
  host_object_close(t);
}

TEST_F(SystemThreads, ThreadObjectQueryAnswersOnlyForTheThreadType) {
  HostObject *t = worker_after_first(0);
  uint32_t handle = guest_read32(0x5000);
  guest_write32(0x5100, 0xFFFF);
  call_ordinal(246, {handle, 0x1234, 0x5100});
  EXPECT_EQ(guest_read32(0x5100), 0u);
  call_ordinal(246, {handle, xbox_KernelDataBlock() + 64, 0x5100});
  EXPECT_TRUE(xbox_IsThreadObject(guest_read32(0x5100)));
  host_object_close(t);
}
