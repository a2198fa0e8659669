// A guest event set to wake a guest thread waiting on it, through the kernel bridges
// (KeSetEvent and KeWaitForSingleObject on shadowed events in guest memory), against the same
// ping-pong on the host layer's events alone, measured alternately in the same run.
#include <benchmark/benchmark.h>

#include "paired_exchange.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "host/clock.h"
#include "host/thread.h"
#include "kernel/kernel.h"
#include "kernel/memory/heap.h"
#include "kernel/memory/layout.h"

namespace {

enum : uint32_t { ORD_INIT_EVENT = 108, ORD_SET = 145, ORD_WAIT_ONE = 159 };

bool lay_out(void) {
  static bool done = [] {
    static uint8_t image[4096] = {'X', 'B', 'E', 'H'};
    setenv("RECOMP_KERNEL_LOG_BUDGET", "0", 1);
    if (xbox_MemoryLayoutInit(image, sizeof image) != 1) return false;
    for (uint32_t ordinal : {ORD_INIT_EVENT, ORD_SET, ORD_WAIT_ONE}) xbox_KernelSlotBind(ordinal - 1, ordinal);
    return true;
  }();
  return done;
}

// A kernel call as translated code makes it: arguments and return address pushed, resolve, gate.
uint32_t kernel_call(uint32_t ordinal, std::initializer_list<uint32_t> args) {
  GuestState &g = guest_state();
  const uint32_t *a = args.begin();
  for (size_t i = args.size(); i-- > 0;) {
    g.esp -= 4;
    guest_write32(g.esp, a[i]);
  }
  g.esp -= 4;
  guest_write32(g.esp, 0x11000);
  xbox_KernelThunkResolve(KERNEL_THUNK_BASE + 4 * (ordinal - 1))();
  return g.eax;
}

struct GuestPair {
  uint32_t ping, pong;
  GuestPair() {
    ping = xbox_GuestAlloc(16, 16);
    pong = xbox_GuestAlloc(16, 16);
    kernel_call(ORD_INIT_EVENT, {ping, 1, 0});
    kernel_call(ORD_INIT_EVENT, {pong, 1, 0});
  }
  void send_ping() { kernel_call(ORD_SET, {ping, 0, 0}); }
  void send_pong() { kernel_call(ORD_SET, {pong, 0, 0}); }
  void wait_ping() { kernel_call(ORD_WAIT_ONE, {ping, 0, 1, 0, 0}); }
  void wait_pong() { kernel_call(ORD_WAIT_ONE, {pong, 0, 1, 0, 0}); }
};

struct HostPair {
  HostObject *ping = host_event_create(false, false), *pong = host_event_create(false, false);
  ~HostPair() {
    host_object_close(ping);
    host_object_close(pong);
  }
  void send_ping() { host_event_set(ping); }
  void send_pong() { host_event_set(pong); }
  void wait_ping() { host_wait_one(ping, HOST_INFINITE, false); }
  void wait_pong() { host_wait_one(pong, HOST_INFINITE, false); }
};

// Each side runs on its own guest stack.
void give_stack(void) { guest_state().esp = xbox_StackAllocDefault(); }


template <uint64_t (Partner<GuestPair>::*Guest)(), uint64_t (Partner<HostPair>::*Host)()>
void exchange(benchmark::State &state) {
  if (!lay_out()) {
    state.SkipWithError("guest address space could not be laid out");
    return;
  }
  uint32_t stack = guest_state().esp;
  give_stack();
  {
    Partner<GuestPair> guest(give_stack);  // each side on its own guest stack
    Partner<HostPair> host(give_stack);
    paired_exchange(state, [&] { return (guest.*Guest)(); }, [&] { return (host.*Host)(); }, "bridges", "host");
  }
  guest_state().esp = stack;
}

void BM_GuestEventSetToWake(benchmark::State &state) {
  exchange<&Partner<GuestPair>::set_to_wake_ns, &Partner<HostPair>::set_to_wake_ns>(state);
}
void BM_GuestEventPingPong(benchmark::State &state) {
  exchange<&Partner<GuestPair>::round_trip_ns, &Partner<HostPair>::round_trip_ns>(state);
}

BENCHMARK(BM_GuestEventSetToWake)->UseManualTime()->Iterations(20000);
BENCHMARK(BM_GuestEventPingPong)->UseManualTime()->Iterations(20000);

}  // namespace


