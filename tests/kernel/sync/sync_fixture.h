// Kernel calls on dispatcher objects: guest memory, a guest heap, and every kernel table the
// synchronisation bridges touch emptied between tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "host/thread.h"
#include "kernel/call/handles.h"
#include "kernel/memory/heap.h"
#include "kernel/memory/layout.h"
#include "kernel/sync/shadows.h"
#include "kernel/sync/sync.h"
#include "kernel/threads/cpu_lock.h"
#include "kernel/threads/threads.h"
#include "support/kernel_call.h"

enum : uint32_t {
  ORD_ALERT = 93, ORD_DELAY = 99, ORD_INIT_DPC = 107, ORD_INIT_EVENT = 108, ORD_INIT_INTERRUPT = 109,
  ORD_INIT_MUTANT = 110, ORD_INIT_COUNTED = 111, ORD_INIT_SEMAPHORE = 112, ORD_INIT_TIMER = 113,
  ORD_INSERT_DPC = 119, ORD_PULSE = 123, ORD_QUERY_PRIORITY = 124, ORD_RELEASE_MUTANT = 131,
  ORD_RELEASE_SEMAPHORE = 132, ORD_REMOVE_DPC = 137, ORD_RESET = 138, ORD_RESUME = 140,
  ORD_SET_PRIORITY = 143, ORD_SET = 145, ORD_SET2 = 146, ORD_SUSPEND = 152, ORD_SYNCHRONIZE = 153,
  ORD_WAIT_MULTIPLE = 158, ORD_WAIT_ONE = 159,
  TIMEOUT_VA = 0x1000,  // a guest LARGE_INTEGER the tests fill
  OBJECTS_VA = 0x100000,
  OBJECT_ARRAY_VA = 0x180000,
  NO_TIMEOUT = 0,
};

inline constexpr int64_t MS_100NS = 10000;

class SyncFixture : public KernelCallFixture {
 protected:
  void SetUp() override {
    KernelCallFixture::SetUp();
    xbox_HeapSetup(0x400000, 0xC00000, false);
    xbox_SyncReportsReset();
  }
  void TearDown() override {
    xbox_ShadowTableReset();
    xbox_DpcQueueReset();
    xbox_SuspendTableReset();
    xbox_ThreadObjectsReset();
    xbox_StackSlotsReset();
    xbox_HandleTableReset();
    unsetenv("RECOMP_TITLE_KEVENTS");
    KernelCallFixture::TearDown();
  }
  // The guest address of test object i (48 bytes apart).
  static uint32_t object(uint32_t i) { return OBJECTS_VA + 48 * i; }
  // A guest timeout pointer holding t.
  static uint32_t timeout(int64_t t) {
    guest_write64(TIMEOUT_VA, (uint64_t)t);
    return TIMEOUT_VA;
  }
  static uint32_t poll(void) { return timeout(0); }
  static uint32_t wait_one(uint32_t object, uint32_t timeout_va, uint32_t alertable = 0) {
    return call_ordinal(ORD_WAIT_ONE, {object, 0, 1, alertable, timeout_va}).eax;
  }
  static void init_event(uint32_t va, uint32_t synchronization, uint32_t state) {
    call_ordinal(ORD_INIT_EVENT, {va, synchronization, state});
  }
};

// A host thread of the test that makes kernel calls on a guest stack of its own.
struct GuestCallThread {
  GuestCallThread(std::function<int()> body, uint32_t stack_top) : body_(std::move(body)), stack_top_(stack_top) {
    thread = host_thread_create("test-guest", run, this);
  }
  int join(void) { return host_thread_join(thread); }  // the body's result
  HostThread *thread;

 private:
  static int run(void *self) {
    GuestCallThread *t = (GuestCallThread *)self;
    guest_state().esp = t->stack_top_;
    return t->body_();
  }
  std::function<int()> body_;
  uint32_t stack_top_;
};
