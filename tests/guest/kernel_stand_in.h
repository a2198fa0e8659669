// A stand-in for the kernel's side of the resolve chain: it knows the synthetic import range
// 0xFE000000 + 4 x slot (slots 0..377) and a gate that pops the return address and answers
// with the slot number in EAX.
#pragma once
#include <cstdint>

#include "guest/guest_state.h"
#include "guest/kernel_link.h"

inline int stand_in_gate_calls = 0;

inline void stand_in_gate(void) {
  GuestState &g = guest_state();
  g.esp += 4;
  g.eax = 0x5107000u + guest_kernel_words().import_slot;
  stand_in_gate_calls++;
}

inline GuestFn stand_in_resolve(uint32_t va) {
  uint32_t d = va - 0xFE000000u;
  if (d > 0x5E7 || (d >> 2) >= 378) return nullptr;
  guest_kernel_words().import_slot = d >> 2;
  return stand_in_gate;
}

inline const GuestKernelLink stand_in_link = {stand_in_resolve, nullptr};

// Registers the stand-in for one scope.
struct StandInKernel {
  StandInKernel() {
    stand_in_gate_calls = 0;
    guest_kernel_link_register(&stand_in_link);
  }
  ~StandInKernel() { guest_kernel_link_register(nullptr); }
};
