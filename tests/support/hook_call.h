// Calling a hook as translated code does: the return address at guest [ESP] and the stack
// arguments above it, then a plain host call; afterwards the stack discipline of a guest return.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "guest/guest_memory.h"
#include "guest/guest_state.h"

// Writes the return address at top - 4 * (arguments + 1) and the arguments above it ([ESP+4]
// upward) and points guest ESP there. The new ESP.
inline uint32_t hook_stack(uint32_t top, uint32_t return_address, const std::vector<uint32_t> &args) {
  uint32_t esp = top - 4 * (uint32_t)(args.size() + 1);
  guest_write32(esp, return_address);
  for (size_t i = 0; i < args.size(); i++) guest_write32(esp + 4 + 4 * (uint32_t)i, args[i]);
  guest_state().esp = esp;
  return esp;
}

// Lays the call out below top, calls fn, and checks that ESP rose by esp_raise (4 plus the
// argument bytes the function removes), that EAX is eax when one is given, and that EBX, ESI, EDI
// and EBP are as they were (each set to a marker first). ECX and EDX are left to the caller.
inline testing::AssertionResult call_hook(GuestFn fn, uint32_t top, uint32_t return_address,
                                          const std::vector<uint32_t> &args, uint32_t esp_raise,
                                          std::optional<uint32_t> eax = std::nullopt) {
  GuestState &g = guest_state();
  g.ebx = 0xB0B0B0B0, g.esi = 0x51515151, g.edi = 0xD1D1D1D1, g.ebp = 0xEBEBEBEB;
  uint32_t esp = hook_stack(top, return_address, args);
  fn();
  GuestState &after = guest_state();
  testing::AssertionResult r = testing::AssertionSuccess();
  bool ok = true;
  auto fail = [&](const char *what, uint32_t got, uint32_t want) {
    if (ok) r = testing::AssertionFailure();
    ok = false;
    r << what << " 0x" << std::hex << got << " (want 0x" << want << ") ";
  };
  if (after.esp != esp + esp_raise) fail("esp", after.esp, esp + esp_raise);
  if (eax && after.eax != *eax) fail("eax", after.eax, *eax);
  if (after.ebx != 0xB0B0B0B0) fail("ebx", after.ebx, 0xB0B0B0B0);
  if (after.esi != 0x51515151) fail("esi", after.esi, 0x51515151);
  if (after.edi != 0xD1D1D1D1) fail("edi", after.edi, 0xD1D1D1D1);
  if (after.ebp != 0xEBEBEBEB) fail("ebp", after.ebp, 0xEBEBEBEB);
  return r;
}
