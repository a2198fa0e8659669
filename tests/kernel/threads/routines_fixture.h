// A kernel-call fixture with a guest heap for stacks and thread blocks, and the routine tables
// emptied around each test.
#pragma once
#include <atomic>

#include "kernel/memory/heap.h"
#include "kernel/sync/critical_sections.h"
#include "kernel/sync/shadows.h"
#include "kernel/sync/sync.h"
#include "kernel/threads/routines.h"
#include "support/kernel_call.h"

enum : uint32_t { ROUTINE_HEAP_START = 0x00100000 };

class RoutinesFixture : public KernelCallFixture {
 protected:
  void SetUp() override {
    KernelCallFixture::SetUp();
    xbox_HeapSetup(ROUTINE_HEAP_START, 16u << 20, true);
    xbox_RoutinesReset();
    xbox_SystemThreadsReset();
    xbox_DpcQueueReset();
    xbox_ThreadObjectsReset();
    xbox_CsReset();
  }
  void TearDown() override {
    xbox_RoutinesReset();
    xbox_CsReset();
    KernelCallFixture::TearDown();
  }
};

// Arguments of a guest routine as it sees them on entry: [ESP] is the return address.
inline uint32_t routine_arg(uint32_t k) { return guest_read32(guest_state().esp + 4 + 4 * k); }
// Returns from a stdcall routine of n arguments.
inline void routine_return(uint32_t n, uint32_t eax) {
  guest_state().esp += 4 + 4 * n;
  guest_state().eax = eax;
}
