// rdtsc and int 2Dh.
#include "guest/system.h"

#include <SDL2/SDL.h>

#include <atomic>

#include "guest/kernel_link.h"
#include "guest/report.h"
#include "host/clock.h"

enum : uint64_t { HOST_COUNTER_HZ = 1000000000 };  // host_clock_ns counts nanoseconds

uint64_t guest_tsc_from_counter(uint64_t elapsed, uint64_t frequency) {
  if (!frequency) frequency = 1;
  // Split so that the product cannot overflow for any elapsed count.
  return (elapsed % frequency) * GUEST_TSC_HZ / frequency + (elapsed / frequency) * GUEST_TSC_HZ;
}

uint64_t xbox_Rdtsc(void) {
  static const uint64_t start = host_clock_ns();
  return guest_tsc_from_counter(host_clock_ns() - start, HOST_COUNTER_HZ);
}

void xbox_DebugService(uint32_t service, uint32_t argument) {
  const GuestKernelLink *k = guest_kernel_link();
  if (k && k->debug_service) {
    k->debug_service(service, argument);
    return;
  }
  static ReportCounter logged;
  if (report_once(&logged)) SDL_Log("guest: no kernel debug service registered; int 2Dh ignored");
}
