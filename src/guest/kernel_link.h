// What the guest layer needs from the kernel emulation, reached through a record the kernel
// registers at start (the guest layer never calls the kernel layer by name).
#pragma once
#include <cstdint>

#include "guest/guest_state.h"

struct GuestKernelLink {
  GuestFn (*thunk_resolve)(uint32_t va);  // 0xFE000000 + 4 x slot -> the call gate (slot noted for the thread); else null
  void (*debug_service)(uint32_t service, uint32_t argument);  // the guest's int 2Dh
};

// ---- registration ----
void guest_kernel_link_register(const GuestKernelLink *link);  // the kernel's record (kept, not copied); null removes it
const GuestKernelLink *guest_kernel_link(void);               // the registered record, or null

// ---- forwarding ----
GuestFn guest_kernel_thunk_resolve(uint32_t va);  // the kernel's resolver; null when none is registered
