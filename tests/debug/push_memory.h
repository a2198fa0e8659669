// Guest memory as the push-buffer tests need it: 16 MB of RAM at 0 and the 64 MB contiguous
// window at 0x80000000 as memory of its own, both registered as checked windows.
#pragma once
#include <gtest/gtest.h>

#include "guest/guest_access.h"
#include "support/guest_memory_fixture.h"

constexpr uint32_t kWindow = 0x80000000, kWindowBytes = 64u << 20, kRam = 16u << 20;

class PushMemory {
 public:
  // Backs the window and registers both; call from SetUp (a fatal failure ends the test).
  void set_up() {
    ASSERT_TRUE(memory_.ok());
    ASSERT_TRUE(memory_.back(kWindow, kWindowBytes));
    guest_windows_clear();
    ASSERT_TRUE(guest_window_add(0, kRam, nullptr));
    ASSERT_TRUE(guest_window_add(kWindow, kWindowBytes, nullptr));
  }
  ~PushMemory() { guest_windows_clear(); }
  uint8_t *host(uint32_t va) const { return memory_.host(va); }

 private:
  GuestMemoryFixture memory_{kRam};
};
