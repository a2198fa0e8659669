// Kernel calls made the way translated code makes them, for the tests of kernel bridges.
//
// KernelCallFixture backs 16 MiB of guest RAM from guest 0 (registered as a window, so checked
// guest pointers work), gives the calling thread a guest stack and registers fake program
// callbacks. call_ordinal binds a slot to the ordinal, pushes the arguments (last first) and a
// fake return address, resolves the slot's synthetic address and calls the gate.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "support/guest_memory_fixture.h"
#include "kernel/kernel.h"

enum : uint32_t {
  KERNEL_TEST_STACK_TOP = 0x00E00000,  // the fixture thread's guest ESP before each call
  KERNEL_TEST_RETURN = 0x0011C0DE,     // the fake return address pushed by a call
  KERNEL_TEST_THREAD_STACK = 0x8000,   // each further thread's guest stack, above the fixture's
  KERNEL_TEST_THREAD_STACKS = 31,      // further threads' stacks, reused in turn
};

// The guest stack top of a thread that calls the kernel without one of its own: each thread gets
// its own stack above KERNEL_TEST_STACK_TOP, so threads that call at the same time never share one.
inline uint32_t kernel_test_thread_stack(void) {
  static std::atomic<uint32_t> handed_out{0};
  uint32_t n = handed_out.fetch_add(1) % KERNEL_TEST_THREAD_STACKS + 1;
  return KERNEL_TEST_STACK_TOP + n * KERNEL_TEST_THREAD_STACK;
}

struct KernelCallResult {
  uint32_t eax, edx;
  int32_t esp_delta;        // ESP after the call minus ESP at the gate (return address pushed): 4 + argument bytes
  uint32_t return_address;  // what the gate left in the thread's return-address word
};

// A kernel call through slot (0..377, or beyond to test the resolver), the stack as the caller built it.
inline KernelCallResult call_slot(uint32_t slot, std::initializer_list<uint32_t> args, uint32_t ecx = 0,
                                  uint32_t edx = 0xBAADF00D) {
  GuestState &g = guest_state();
  if (!g.esp) g.esp = kernel_test_thread_stack();
  const uint32_t *a = args.begin();
  for (size_t i = args.size(); i-- > 0;) {
    g.esp -= 4;
    guest_write32(g.esp, a[i]);
  }
  g.esp -= 4;
  guest_write32(g.esp, KERNEL_TEST_RETURN);
  g.ecx = ecx;
  g.eax = 0xBAADF00D;
  g.edx = edx;
  uint32_t at_gate = g.esp;
  GuestFn gate = xbox_KernelThunkResolve(KERNEL_THUNK_BASE + 4 * slot);
  EXPECT_NE(gate, nullptr) << "slot " << slot << " did not resolve";
  if (gate) gate();
  KernelCallResult r = {g.eax, g.edx, (int32_t)(g.esp - at_gate), guest_kernel_words().return_address};
  return r;
}

// The slot an ordinal is bound to by call_ordinal.
inline uint32_t slot_for_ordinal(uint32_t ordinal) { return ordinal - 1; }

// Binds the ordinal's slot as the binding would and calls it.
inline KernelCallResult call_ordinal(uint32_t ordinal, std::initializer_list<uint32_t> args, uint32_t ecx = 0,
                                     uint32_t edx = 0xBAADF00D) {
  xbox_KernelSlotBind(slot_for_ordinal(ordinal), ordinal);
  return call_slot(slot_for_ordinal(ordinal), args, ecx, edx);
}

// Fake program callbacks: guest routines the test registers by guest address.
struct FakeProgram {
  static std::map<uint32_t, GuestFn> &routines() {
    static std::map<uint32_t, GuestFn> r;
    return r;
  }
  static std::string &folder() {
    static std::string f;
    return f;
  }
  static int &waits_reports() {
    static int n = 0;
    return n;
  }
  static GuestFn host_function(uint32_t va) {
    auto it = routines().find(va);
    return it == routines().end() ? nullptr : it->second;
  }
  static void waits_report(void) { waits_reports()++; }
  static const char *data_folder(void) { return folder().c_str(); }
  static const KernelCallbacks *callbacks(void) {
    static const KernelCallbacks c = {host_function, nullptr, waits_report, data_folder};
    return &c;
  }
};

class KernelCallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.ok());
    guest_windows_clear();
    ASSERT_TRUE(guest_window_add(0, 16u << 20, nullptr));
    xbox_KernelSlotsClear();
    xbox_KernelCallStateReset();
    FakeProgram::routines().clear();
    xbox_KernelSetCallbacks(FakeProgram::callbacks());
    guest_state().esp = KERNEL_TEST_STACK_TOP;
    guest_state().fs_base = 0x4000;
  }
  void TearDown() override {
    xbox_KernelSetCallbacks(nullptr);
    guest_windows_clear();
    guest_state().esp = 0;
  }
  GuestMemoryFixture memory_;
};
