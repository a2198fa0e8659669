// rdtsc's tick rate and order, and int 2Dh reaching the kernel's debug service.
#include <gtest/gtest.h>

#include "guest/kernel_link.h"
#include "guest/system.h"

TEST(GuestSystem, TickCountScalesHostCountsExactly) {
  struct Case {
    uint64_t elapsed, frequency, ticks;
  };
  const Case cases[] = {
      {0, 1000000000, 0},
      {1000000000, 1000000000, 733333333},
      {500000000, 1000000000, 366666666},
      {3000000001, 1000000000, 3 * 733333333ull},  // one nanosecond adds less than a tick
      {10000000, 10000000, 733333333},             // a 10 MHz counter
      {5, 0, 5 * 733333333ull},                    // a counter reading 0 Hz counts as 1 Hz
      {~0ull, 1000000000, (~0ull % 1000000000) * 733333333ull / 1000000000 + (~0ull / 1000000000) * 733333333ull},
  };
  for (const Case &c : cases) EXPECT_EQ(guest_tsc_from_counter(c.elapsed, c.frequency), c.ticks) << c.elapsed;
}

TEST(GuestSystem, RdtscNeverDecreases) {
  uint64_t last = xbox_Rdtsc();
  for (int i = 0; i < 100000; i++) {
    uint64_t now = xbox_Rdtsc();
    ASSERT_GE(now, last);
    last = now;
  }
}

static uint32_t served_service, served_argument;
static void record_service(uint32_t service, uint32_t argument) {
  served_service = service;
  served_argument = argument;
}

TEST(GuestSystem, DebugServiceReachesTheRegisteredKernel) {
  xbox_DebugService(1, 0x1234);  // nothing registered: ignored, no crash
  const GuestKernelLink link = {nullptr, record_service};
  guest_kernel_link_register(&link);
  xbox_DebugService(1, 0x7FFE0);
  guest_kernel_link_register(nullptr);
  EXPECT_EQ(served_service, 1u);
  EXPECT_EQ(served_argument, 0x7FFE0u);
  EXPECT_EQ(guest_kernel_thunk_resolve(0xFE000000u), nullptr) << "no kernel, no thunk resolution";
}
