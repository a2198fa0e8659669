// Recording and handing over frames. A 5,000-draw frame (CPU-vertex draws and vertex-program draws
// sharing one constant block) recorded into a reused record, in ns per draw, against a plain
// memcpy of the same bytes into a buffer allocated beforehand; and one hand-off to a simulated
// main loop on another thread, against a bare mutex-and-condition exchange of a pointer between
// the same two threads. The second identical frame must allocate nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "../alloc_counter.h"
#include "../paired_exchange.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/main_loop.h"
#include "host/clock.h"
#include "host/thread.h"

namespace {

constexpr uint32_t kDraws = 5000;
constexpr uint32_t kVertices = 4, kIndices = 6, kStride = 32;
constexpr uint32_t kStreamBytes = kVertices * kStride + 64;

struct Frame {
  DrawState state{};
  CpuVertex vertices[kVertices]{};
  uint32_t indices[kIndices] = {0, 1, 2, 2, 1, 3};
  uint8_t stream[2][kStreamBytes]{};
  float constants[VSH_CONSTANT_UNITS][4]{};
  ProgramDraw program{};
  std::vector<uint8_t> copy;  // the reference's destination
  size_t bytes = 0;           // what a frame records

  Frame() {
    state.viewport[2] = 640;
    program.program_index = 3;
    program.program_length = 20;
    program.constants = constants;
    for (int s = 0; s < 2; s++) {
      program.streams[s] = stream[s];
      program.stream_bytes[s] = kStreamBytes;
      program.inputs[s] = {s, kStride, 0, 2};
    }
    uint32_t half = kDraws / 2;
    bytes = kDraws * sizeof(DrawState) + half * (sizeof vertices + sizeof indices) +
            half * (sizeof indices + 2 * kStreamBytes) + sizeof constants;
    copy.resize(bytes);
  }

  void record() {
    for (uint32_t i = 0; i < kDraws; i++) {
      if (i & 1)
        gfx_record_draw_program(&state, &program, kVertices, indices, kIndices, nullptr);
      else
        gfx_record_draw(&state, vertices, kVertices, indices, kIndices);
    }
  }

  // The same bytes, copied plainly: every state, the CPU draws' vertices and indices, the program
  // draws' indices and streams, one constant block.
  void copy_plainly() {
    uint8_t *out = copy.data();
    auto put = [&](const void *p, size_t n) {
      memcpy(out, p, n);
      out += n;
    };
    for (uint32_t i = 0; i < kDraws; i++) {
      put(&state, sizeof state);
      if (i & 1) {
        put(indices, sizeof indices);
        put(stream[0], kStreamBytes);
        put(stream[1], kStreamBytes);
      } else {
        put(vertices, sizeof vertices);
        put(indices, sizeof indices);
      }
    }
    put(constants, sizeof constants);
    benchmark::DoNotOptimize(copy.data());
  }
};

uint64_t capacities(const FrameRecord *r) {
  return (uint64_t)r->command_capacity + r->vertex_capacity + r->index_capacity + r->stream_capacity +
         r->constant_capacity + r->ff_block_capacity + r->texture_ref_capacity + r->upload_capacity;
}

void BM_RecordFrame(benchmark::State &state) {
  gfx_handoff_reset_for_test();
  gfx_set_device_present(false);
  static Frame *frame = new Frame;
  FrameRecord *r = gfx_current_record();
  frame->record();  // the first frame grows the arrays
  gfx_frame_reset(r);
  // Arrays grow by realloc, which the counter of operator new does not see: a changed capacity
  // counts as one more.
  long before = bench_allocations();
  uint64_t grown = capacities(r);
  frame->record();
  long allocations = bench_allocations() - before + (capacities(r) != grown ? 1 : 0);
  paired_exchange(
      state,
      [&] {
        gfx_frame_reset(r);
        uint64_t t0 = host_clock_ns();
        frame->record();
        return host_clock_ns() - t0;
      },
      [&] {
        uint64_t t0 = host_clock_ns();
        frame->copy_plainly();
        return host_clock_ns() - t0;
      },
      "record", "memcpy");
  state.counters["record_ns_per_draw"] = state.counters["record_ns"] / kDraws;
  state.counters["memcpy_ns_per_draw"] = state.counters["memcpy_ns"] / kDraws;
  state.counters["recorded_MB"] = frame->bytes / 1e6;
  state.counters["second_frame_allocations"] = (double)allocations;
  if (allocations != 0) state.SkipWithError("the second identical frame allocated");
  gfx_handoff_reset_for_test();
}
BENCHMARK(BM_RecordFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One partner thread serving, in turn, a hand-off (it takes the frame as the main loop does) and a
// pointer sent under a mutex and condition; each answers with the same pong.
struct Partner2 {
  HostMutex *lock = host_mutex_create();
  HostCondition *ping = host_condition_create();
  HostCondition *pong = host_condition_create();
  void *sent = nullptr;
  bool answered = false;
  std::thread thread;

  Partner2() {
    thread = std::thread([this] {
      for (;;) {
        FrameRecord *f = gfx_wait_frame();
        if (!f) return;
        gfx_place_frame(f);
        answer();
        host_mutex_lock(lock);
        while (!sent) host_condition_wait(ping, lock);
        sent = nullptr;
        host_mutex_unlock(lock);
        answer();
      }
    });
  }
  ~Partner2() {
    gfx_request_stop();
    thread.join();
    host_condition_destroy(ping);
    host_condition_destroy(pong);
    host_mutex_destroy(lock);
  }
  void answer() {
    host_mutex_lock(lock);
    answered = true;
    host_condition_broadcast(pong);
    host_mutex_unlock(lock);
  }
  void wait_answer() {
    host_mutex_lock(lock);
    while (!answered) host_condition_wait(pong, lock);
    answered = false;
    host_mutex_unlock(lock);
  }
  void send(void *p) {
    host_mutex_lock(lock);
    sent = p;
    host_condition_broadcast(ping);
    host_mutex_unlock(lock);
  }
};

void BM_HandOff(benchmark::State &state) {
  gfx_handoff_reset_for_test();
  gfx_init_frame_handoff();
  gfx_set_device_present(true);
  DrawState ds{};
  CpuVertex v[3]{};
  uint32_t idx[3] = {0, 1, 2};
  long allocations = 0;
  {
    Partner2 partner;
    int token;
    auto hand_off = [&] {
      gfx_record_draw(&ds, v, 3, idx, 3);
      uint64_t t0 = host_clock_ns();
      gfx_swap();
      partner.wait_answer();
      return host_clock_ns() - t0;
    };
    auto exchange = [&] {
      uint64_t t0 = host_clock_ns();
      partner.send(&token);
      partner.wait_answer();
      return host_clock_ns() - t0;
    };
    // Every record of the pool has been used once after a few frames; the next one allocates nothing.
    for (int i = 0; i < 20; i++) {
      hand_off();
      exchange();
    }
    long before = bench_allocations();
    hand_off();
    allocations = bench_allocations() - before;
    exchange();
    paired_exchange(state, hand_off, exchange, "handoff", "mutex_condition");
  }
  state.counters["second_frame_allocations"] = (double)allocations;
  if (allocations != 0) state.SkipWithError("a hand-off allocated");
  gfx_set_device_present(false);
  gfx_handoff_reset_for_test();
}
BENCHMARK(BM_HandOff)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
