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

namespace {

const uint32_t kVertices = 4096;

AsmInsn dp(uint32_t op, AsmSrc a, AsmSrc b, uint32_t input, uint32_t constant, bool rel, uint32_t reg,
           const char *mask) {
  AsmInsn in;
  in.mac = op, in.a = a, in.b = b, in.input = input, in.const_index = constant, in.relative = rel;
  in.mac_reg = reg, in.mac_mask = asm_mask(mask);
  return in;
}

// Two-bone skinning with bone matrices (three rows) from c10 on, normal renormalised, LIT lighting.
// v0 position, v1 weights, v2 bone offsets, v3 normal, v4 texture coordinates.
std::vector<uint32_t> skinning_program(void) {
  std::vector<AsmInsn> p;
  for (int bone = 0; bone < 2; bone++) {
    AsmInsn arl;
    arl.mac = VSH_MAC_ARL, arl.input = 2, arl.a = asm_v(bone ? "yyyy" : "xxxx");
    p.push_back(arl);
    const char *m[3] = {"x", "y", "z"};
    for (uint32_t row = 0; row < 3; row++) p.push_back(dp(VSH_MAC_DP4, asm_v(), asm_c(), 0, 10 + row, true, bone, m[row]));
    for (uint32_t row = 0; row < 3; row++) p.push_back(dp(VSH_MAC_DP3, asm_v(), asm_c(), 3, 10 + row, true, 2 + bone, m[row]));
  }
  AsmInsn mul = dp(VSH_MAC_MUL, asm_r(0), asm_v("xxxx"), 1, 0, false, 0, "xyz");
  AsmInsn mad = dp(VSH_MAC_MAD, asm_r(1), asm_v("yyyy"), 1, 0, false, 0, "xyz");
  mad.c = asm_r(0);
  p.push_back(mul);
  p.push_back(mad);
  AsmInsn nmul = mul, nmad = mad;
  nmul.a = asm_r(2), nmul.mac_reg = 2;
  nmad.a = asm_r(3), nmad.c = asm_r(2), nmad.mac_reg = 2;
  p.push_back(nmul);
  p.push_back(nmad);
  p.push_back(dp(VSH_MAC_MOV, asm_c("xxxx"), asm_zero(), 0, 5, false, 0, "w"));
  for (uint32_t row = 0; row < 4; row++) {
    AsmInsn o = dp(VSH_MAC_DP4, asm_r(0), asm_c(), 0, row, false, 0, "");
    o.out_mask = 8u >> row, o.out_address = VSH_O_POS;
    p.push_back(o);
  }
  p.push_back(dp(VSH_MAC_DP3, asm_r(2), asm_r(2), 0, 0, false, 4, "x"));
  AsmInsn rsq;
  rsq.ilu = VSH_ILU_RSQ, rsq.c = asm_r(4, "xxxx"), rsq.mac_reg = 4, rsq.ilu_mask = asm_mask("y");
  p.push_back(rsq);
  p.push_back(dp(VSH_MAC_MUL, asm_r(2), asm_r(4, "yyyy"), 0, 0, false, 2, "xyz"));
  p.push_back(dp(VSH_MAC_DP3, asm_r(2), asm_c(), 0, 4, false, 5, "x"));
  p.push_back(dp(VSH_MAC_DP3, asm_r(2), asm_c(), 0, 6, false, 5, "y"));
  p.push_back(dp(VSH_MAC_MOV, asm_c("wwww"), asm_zero(), 0, 6, false, 5, "w"));
  AsmInsn lit;
  lit.ilu = VSH_ILU_LIT, lit.c = asm_r(5), lit.mac_reg = 6, lit.ilu_mask = 0xF;
  p.push_back(lit);
  AsmInsn d0 = dp(VSH_MAC_MAD, asm_r(6, "yyyy"), asm_c(), 0, 7, false, 0, "");
  d0.c = asm_c();  // MAD's C is the same constant row: diffuse * N.L + diffuse
  d0.out_mask = 0xF, d0.out_address = VSH_O_D0;
  p.push_back(d0);
  AsmInsn d1 = dp(VSH_MAC_MOV, asm_r(6, "zzzz"), asm_zero(), 0, 0, false, 0, "");
  d1.out_mask = 0xF, d1.out_address = VSH_O_D1;
  p.push_back(d1);
  AsmInsn t0 = dp(VSH_MAC_MOV, asm_v(), asm_zero(), 4, 0, false, 0, "");
  t0.out_mask = asm_mask("xy"), t0.out_address = VSH_O_T0;
  p.push_back(t0);
  return asm_program(p);
}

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
