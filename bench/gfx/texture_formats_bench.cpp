// Texture decoding in MB/s of guest data (swizzled, linear, DXT1, DXT5), against a plain memcpy of
// the same bytes measured in the same run; allocations in the steady state.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "../alloc_counter.h"
#include "gfx/texture_formats.h"
#include "host/clock.h"

namespace {

// Decodes one 512 x 512 texture level of random bytes per iteration and reports its throughput
// next to that of memcpy. The benchmarks differ only in the format code they hand to decode, which
// builds a descriptor, times the copy, then runs the timed loop. They all share one set of
// buffers, so they must not run in parallel.
const uint32_t kLog = 9;  // 512 x 512
const uint32_t kSide = 1u << kLog;

struct Images {
  std::vector<uint8_t> src, dst, copy;
};

Images *images(void) {
  static Images *im = [] {
    Images *im = new Images;
    // Four bytes per texel, the widest format decoded here, so narrower and compressed sources use
    // only the front of the buffer.
    im->src.resize(kSide * kSide * 4);
    im->dst.resize(kSide * kSide * 4);
    im->copy.resize(kSide * kSide * 4);
    // The fixed seed gives the same texels in each run, which keeps results comparable.
    std::mt19937 rng(3);
    for (uint8_t &b : im->src) b = (uint8_t)rng();
    return im;
  }();
  return im;
}

// memcpy speed in bytes per second for `bytes` bytes, measured once per size in this run.
double memcpy_rate(size_t bytes) {
  Images *im = images();
  uint64_t start = host_clock_ns();
  int passes = 0;
  while (host_clock_ns() - start < 100000000ull) {
    memcpy(im->copy.data(), im->src.data(), bytes);
    benchmark::DoNotOptimize(im->copy.data());
    passes++;
  }
  return (double)passes * bytes / ((double)(host_clock_ns() - start) * 1e-9);
}

void decode(benchmark::State &state, uint32_t code) {
  Images *im = images();
  TextureDesc d;
  uint32_t format = code << 8 | 1u << 16 | kLog << 20 | kLog << 24;
  uint32_t size = 0;
  // Linear textures carry their dimensions in this second word, each less one: 511, 511, and for
  // the 2048-byte pitch 2048 / 64 - 1 = 31.
  if (texfmt_info((int32_t)code)->layout == TEXFMT_LINEAR) size = (kSide - 1) | (kSide - 1) << 12 | (kSide * 4 / 64 - 1) << 24;
  texfmt_describe(format, size, &d);
  double reference = memcpy_rate((size_t)d.size);
  // Read after the buffers exist and memcpy has been timed, so that only allocations from the loop
  // onwards count.
  long before = bench_allocations();
  for (auto _ : state) {
    texfmt_decode_level(&d, im->src.data(), im->dst.data());
    benchmark::ClobberMemory();
  }
  long allocations = bench_allocations() - before;
  double bytes = (double)state.iterations() * d.size;
  state.SetBytesProcessed((int64_t)bytes);
  state.counters["memcpy_MB/s"] = reference / 1e6;
  state.counters["allocs/iter"] = (double)allocations / (double)state.iterations();
}

void BM_DecodeSwizzledA8R8G8B8(benchmark::State &state) { decode(state, 0x06); }
void BM_DecodeSwizzledR5G6B5(benchmark::State &state) { decode(state, 0x05); }
void BM_DecodeLinearA8R8G8B8(benchmark::State &state) { decode(state, 0x12); }
void BM_DecodeDxt1(benchmark::State &state) { decode(state, 0x0C); }
void BM_DecodeDxt5(benchmark::State &state) { decode(state, 0x0F); }
BENCHMARK(BM_DecodeSwizzledA8R8G8B8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeSwizzledR5G6B5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeLinearA8R8G8B8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeDxt1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeDxt5)->Unit(benchmark::kMicrosecond);

}  // namespace
