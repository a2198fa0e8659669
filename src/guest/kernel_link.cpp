// The kernel's record, registered once at start.
#include "guest/kernel_link.h"

static const GuestKernelLink *kernel_link = nullptr;

void guest_kernel_link_register(const GuestKernelLink *link) { kernel_link = link; }

const GuestKernelLink *guest_kernel_link(void) { return kernel_link; }

GuestFn guest_kernel_thunk_resolve(uint32_t va) {
  const GuestKernelLink *k = kernel_link;
  return k && k->thunk_resolve ? k->thunk_resolve(va) : nullptr;
}
