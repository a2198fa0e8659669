// Kernel services: SHA-1 through the guest-context exports against the host-record SHA-1 and
// SHA-256 over the same bytes, and the formatted print against host snprintf for the same format.
// The paired benchmarks time both sides in the same iterations and report the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "guest/guest_memory.h"
#include "guest/sha256.h"
#include "kernel/memory/heap.h"
#include "kernel/memory/layout.h"
#include "kernel/services/crypto.h"
#include "kernel/services/format.h"

namespace {

constexpr uint32_t DATA_BYTES = 1u << 20;

struct GuestBlocks {
  uint32_t data = 0, context = 0, digest = 0, args = 0, format = 0, text = 0;
};

// A layout with an empty executable and the guest blocks the benchmarks use.
const GuestBlocks &blocks(void) {
  static GuestBlocks b = [] {
    GuestBlocks g;
    static uint8_t image[4096] = {'X', 'B', 'E', 'H'};
    if (xbox_MemoryLayoutInit(image, sizeof image) != 1) return g;
    g.data = xbox_GuestAlloc(DATA_BYTES, 16);
    g.context = xbox_GuestAlloc(SHA1_CONTEXT_BYTES, 16);
    g.digest = xbox_GuestAlloc(SHA1_DIGEST_BYTES, 16);
    g.args = xbox_GuestAlloc(64, 16);
    g.format = xbox_GuestAlloc(64, 16);
    g.text = xbox_GuestAlloc(16, 16);
    for (uint32_t i = 0; i < DATA_BYTES; i++) guest_host_ptr(g.data)[i] = (uint8_t)(i * 131 + 7);
    strcpy((char *)guest_host_ptr(g.format), "%5d|%s|%08x|%.3f");
    strcpy((char *)guest_host_ptr(g.text), "player");
    guest_write32(g.args, 42);
    guest_write32(g.args + 4, g.text);
    guest_write32(g.args + 8, 0xBEEF);
    guest_write_f64(g.args + 16, 2.5);  // 8-aligned after three 32-bit arguments
    return g;
  }();
  return b;
}

void sha1_guest(const GuestBlocks &b) {
  xbox_XcSHAInit(b.context);
  xbox_XcSHAUpdate(b.context, b.data, DATA_BYTES);
  xbox_XcSHAFinal(b.context, b.digest);
}

void sha1_host(const GuestBlocks &b, uint8_t digest[20]) {
  uint8_t context[SHA1_CONTEXT_BYTES];
  xbox_Sha1Init(context);
  xbox_Sha1Update(context, guest_host_ptr(b.data), DATA_BYTES);
  xbox_Sha1Final(context, digest);
}

void BM_Sha1GuestContext(benchmark::State &state) {
  const GuestBlocks &b = blocks();
  if (!b.data) return state.SkipWithError("no guest layout");
  for (auto _ : state) {
    sha1_guest(b);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * DATA_BYTES);
}
BENCHMARK(BM_Sha1GuestContext);

void BM_Sha1HostRecord(benchmark::State &state) {
  const GuestBlocks &b = blocks();
  if (!b.data) return state.SkipWithError("no guest layout");
  uint8_t digest[20];
  for (auto _ : state) {
    sha1_host(b, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * DATA_BYTES);
}
BENCHMARK(BM_Sha1HostRecord);

void BM_Sha256Reference(benchmark::State &state) {
  const GuestBlocks &b = blocks();
  if (!b.data) return state.SkipWithError("no guest layout");
  uint8_t digest[32];
  for (auto _ : state) {
    sha256(guest_host_ptr(b.data), DATA_BYTES, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * DATA_BYTES);
}
BENCHMARK(BM_Sha256Reference);

using Clock = std::chrono::steady_clock;

// Both SHA-1 forms and SHA-256 on the same bytes in each iteration: time ratios of the guest form.
void BM_Sha1Ratios(benchmark::State &state) {
  const GuestBlocks &b = blocks();
  if (!b.data) return state.SkipWithError("no guest layout");
  double guest = 0, host = 0, reference = 0;
  uint8_t digest[32];
  for (auto _ : state) {
    auto t0 = Clock::now();
    sha1_guest(b);
    auto t1 = Clock::now();
    sha1_host(b, digest);
    auto t2 = Clock::now();
    sha256(guest_host_ptr(b.data), DATA_BYTES, digest);
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(digest);
    guest += std::chrono::duration<double>(t1 - t0).count();
    host += std::chrono::duration<double>(t2 - t1).count();
    reference += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["guest_MBps"] = (double)state.iterations() * DATA_BYTES / guest / 1e6;
  state.counters["guest_per_host_record"] = guest / host;
  state.counters["guest_per_sha256"] = guest / reference;
}
BENCHMARK(BM_Sha1Ratios);

uint32_t format_guest(const GuestBlocks &b, char *out) {
  return xbox_GuestFormat(out, 256, (const char *)guest_host_ptr(b.format), b.args);
}

int format_host(const GuestBlocks &b, char *out) {
  return snprintf(out, 256, "%5d|%s|%08x|%.3f", 42, (const char *)guest_host_ptr(b.text), 0xBEEFu, 2.5);
}

// The formatter and host snprintf on the same format and values, alternating: ns per call each.
void BM_FormatAgainstSnprintf(benchmark::State &state) {
  const GuestBlocks &b = blocks();
  if (!b.data) return state.SkipWithError("no guest layout");
  char out[256];
  double guest = 0, host = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(format_guest(b, out));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(format_host(b, out));
    auto t2 = Clock::now();
    guest += std::chrono::duration<double>(t1 - t0).count();
    host += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["guest_ns"] = guest / (double)state.iterations() * 1e9;
  state.counters["snprintf_ns"] = host / (double)state.iterations() * 1e9;
  state.counters["guest_per_snprintf"] = guest / host;
}
BENCHMARK(BM_FormatAgainstSnprintf);

}  // namespace
