// The guest address space as boot lays it out, for benchmarks of kernel calls, and a kernel call
// made the way translated code makes it.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "kernel/kernel.h"
#include "kernel/memory/layout.h"

enum : uint32_t { BENCH_CALL_RETURN = 0x11000 };

// Lays out guest memory from a minimal image once (kernel-call lines off, no guest lock); false on failure.
inline bool bench_lay_out_guest(void) {
  static const bool done = [] {
    static uint8_t image[4096] = {'X', 'B', 'E', 'H'};
    setenv("RECOMP_KERNEL_LOG_BUDGET", "0", 1);
    unsetenv("RECOMP_GUEST_LOCK");
    return xbox_MemoryLayoutInit(image, sizeof image) == 1;
  }();
  return done;
}

// Arguments and return address pushed, slot (ordinal - 1) resolved, gate called; EAX.
inline uint32_t bench_kernel_call(uint32_t ordinal, std::initializer_list<uint32_t> args) {
  GuestState &g = guest_state();
  const uint32_t *a = args.begin();
  for (size_t i = args.size(); i-- > 0;) g.esp -= 4, guest_write32(g.esp, a[i]);
  g.esp -= 4;
  guest_write32(g.esp, BENCH_CALL_RETURN);
  xbox_KernelThunkResolve(KERNEL_THUNK_BASE + 4 * (ordinal - 1))();
  return g.eax;
}
