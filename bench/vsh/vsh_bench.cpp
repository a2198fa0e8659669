// CPU vertex-program interpreter: vertices per second of a skinning-style program on each path,
// one thread and the kvr_vsh pool, against the reference path measured in the same run; the pool's
// cost per job; allocations in the steady state.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "../alloc_counter.h"
#include "guest/vsh/vsh.h"
#include "host/clock.h"
#include "support/vsh_asm.h"
#include "vsh_skinning.h"

namespace {

const uint32_t kVertices = 4096;

struct Scene {
  VertexProgram program;
  float constants[192][4];
  float inputs[kVertices][16][4];
  float outputs[kVertices][16][4];
};

Scene *scene(void) {
  static Scene *s = [] {
    Scene *s = new Scene;
    std::vector<uint32_t> words = skinning_program();
    vsh_load_program(&s->program, words.data(), (uint32_t)words.size(), nullptr, 0);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (auto &c : s->constants)
      for (float &f : c) f = d(rng);
    memset(s->inputs, 0, sizeof(s->inputs));
    for (uint32_t v = 0; v < kVertices; v++) {
      for (int r = 0; r < 5; r++)
        for (int i = 0; i < 4; i++) s->inputs[v][r][i] = d(rng);
      s->inputs[v][0][3] = 1.0f;
      float w = (d(rng) + 1.0f) * 0.5f;
      s->inputs[v][1][0] = w, s->inputs[v][1][1] = 1.0f - w;
      s->inputs[v][2][0] = (float)(3 * (rng() % 30)), s->inputs[v][2][1] = (float)(3 * (rng() % 30));
    }
    return s;
  }();
  return s;
}

void run_reference_all(Scene *s) {
  for (uint32_t v = 0; v < kVertices; v++) vsh_run_reference(&s->program, s->inputs[v], s->constants, s->outputs[v], false);
}

// Reference-path vertices per second, measured once in this run.
double reference_rate(void) {
  static double rate = [] {
    Scene *s = scene();
    run_reference_all(s);
    uint64_t start = host_clock_ns();
    int passes = 0;
    while (host_clock_ns() - start < 300000000ull) {
      run_reference_all(s);
      passes++;
    }
    return (double)passes * kVertices / ((double)(host_clock_ns() - start) * 1e-9);
  }();
  return rate;
}

void finish(benchmark::State &state, long allocations_before) {
  long allocations = bench_allocations() - allocations_before;  // before the counters allocate
  double rate = (double)state.iterations() * kVertices;
  state.counters["vertices/s"] = benchmark::Counter(rate, benchmark::Counter::kIsRate);
  state.counters["ref_vertices/s"] = reference_rate();
  state.counters["allocs/iter"] = (double)allocations / (double)(state.iterations() ? state.iterations() : 1);
  state.SetItemsProcessed((int64_t)rate);
}

// Each benchmark's speed over the reference path's is its "vertices/s" divided by "ref_vertices/s".

void BM_VshReference(benchmark::State &state) {
  Scene *s = scene();
  reference_rate();
  long before = bench_allocations();
  for (auto _ : state) {
    run_reference_all(s);
    benchmark::ClobberMemory();
  }
  finish(state, before);
}
BENCHMARK(BM_VshReference)->Unit(benchmark::kMicrosecond);

void BM_VshFastOneThread(benchmark::State &state) {
  Scene *s = scene();
  reference_rate();
  long before = bench_allocations();
  for (auto _ : state) {
    for (uint32_t v = 0; v < kVertices; v++) vsh_run_vertex(&s->program, s->inputs[v], s->constants, s->outputs[v]);
    benchmark::ClobberMemory();
  }
  finish(state, before);
}
BENCHMARK(BM_VshFastOneThread)->Unit(benchmark::kMicrosecond);

void BM_VshFourLaneOneThread(benchmark::State &state) {
  Scene *s = scene();
  reference_rate();
  long before = bench_allocations();
  for (auto _ : state) {
    for (uint32_t v = 0; v < kVertices; v += 4)
      vsh_run_vertex4(&s->program, s->inputs + v, s->constants, s->outputs + v);
    benchmark::ClobberMemory();
  }
  finish(state, before);
}
BENCHMARK(BM_VshFourLaneOneThread)->Unit(benchmark::kMicrosecond);

void batch(void *user, uint32_t first, uint32_t end) {
  Scene *s = (Scene *)user;
  for (uint32_t v = first; v < end; v += 4) vsh_run_vertex4(&s->program, s->inputs + v, s->constants, s->outputs + v);
}

// The pool with `workers` kvr_vsh threads (plus the caller); -1: the machine's rule.
void BM_VshPool(benchmark::State &state) {
  Scene *s = scene();
  reference_rate();
  state.counters["workers"] = vsh_pool_force_workers((int)state.range(0));
  vsh_run_parallel(kVertices, batch, s);
  long before = bench_allocations();
  for (auto _ : state) {
    vsh_run_parallel(kVertices, batch, s);
    benchmark::ClobberMemory();
  }
  finish(state, before);
}
BENCHMARK(BM_VshPool)->Arg(0)->Arg(1)->Arg(3)->Arg(-1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void empty_work(void *, uint32_t, uint32_t) {}

// Cost of one job of 1024 items split 16 ways; Arg 0 workers runs it inline as the reference.
void BM_VshPoolJobOverhead(benchmark::State &state) {
  vsh_pool_force_workers((int)state.range(0));
  long before = bench_allocations();
  for (auto _ : state) vsh_parallel_for(1024, 64, 256, empty_work, nullptr);
  long allocations = bench_allocations() - before;
  state.counters["allocs/iter"] = (double)allocations / (double)state.iterations();
  state.counters["workers"] = vsh_pool_worker_count();
}
BENCHMARK(BM_VshPoolJobOverhead)->Arg(0)->Arg(1)->Arg(3)->Arg(-1)->UseRealTime();

}  // namespace
