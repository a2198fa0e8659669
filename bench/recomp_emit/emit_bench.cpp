// Translated guest code against the same guest bytes run natively (the 32-bit reference runner)
// and under qemu-i386: per repetition of each routine. The native and emulated figures come from
// process runs with many repetitions minus a run with one, so start-up cancels out.
#include "bench_guest.h"
#include "guest/dispatch.h"
#include "guest/guest_state.h"
#include "support/guest_memory_fixture.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace {

const std::string kDir = KVR_GUEST_CORPUS_DIR;

std::map<std::string, uint32_t> symbols() {
  std::map<std::string, uint32_t> out;
  std::ifstream f(kDir + "/bench_guest.sym");
  std::string addr, kind, name;
  while (f >> addr >> kind >> name) out[name] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
  return out;
}

std::vector<std::string> section_args() {
  std::map<std::string, uint32_t> s = symbols();
  return {"--section", std::to_string(s["kvr_section_text"]), kDir + "/bench_guest.text.bin",
          "--section", std::to_string(s["kvr_section_rdata"]), kDir + "/bench_guest.rdata.bin",
          "--section", std::to_string(s["kvr_section_data"]), kDir + "/bench_guest.data.bin",
          "--map", "0x200000", "0x200000"};
}

void load(GuestMemoryFixture &m) {
  std::map<std::string, uint32_t> s = symbols();
  for (const char *part : {"text", "rdata", "data"}) {
    std::ifstream f(kDir + "/bench_guest." + part + ".bin", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!bytes.empty()) std::memcpy(m.host(s[std::string("kvr_section_") + part]), bytes.data(), bytes.size());
  }
}

void translated(benchmark::State &state, const char *routine) {
  GuestMemoryFixture memory(16u << 20);
  if (!memory.ok()) {
    state.SkipWithError("no guest memory");
    return;
  }
  load(memory);
  dispatch_map_build<0>();  // as boot builds it
  GuestFn fn = dispatch_lookup<0>(symbols()[routine]);
  if (!fn) {
    state.SkipWithError("no translation");
    return;
  }
  GuestState &g = guest_state();
  for (auto _ : state) {
    g.esp = 0x00F0F000;
    g.ebx = 1;
    g.esp -= 4;
    guest_write32(g.esp, 0x00F0FFF0);
    fn();
    benchmark::DoNotOptimize(g.eax);
  }
}

// One repetition's time in a process run: (time of `reps` repetitions - time of one) / (reps - 1).
void process(benchmark::State &state, const char *routine, uint32_t reps, bool qemu) {
  std::vector<std::string> args = section_args();
  if (qemu) args.insert(args.begin(), kDir + "/native_runner");
  std::string exe = qemu ? "/usr/bin/qemu-i386" : kDir + "/native_runner";
  args.insert(args.end(), {"--call", std::to_string(symbols()[routine]), "--ebx", ""});
  auto timed = [&](uint32_t n) {
    args.back() = std::to_string(n);
    auto t0 = std::chrono::steady_clock::now();
    ProgramRun r = run_process(exe, args);
    auto t1 = std::chrono::steady_clock::now();
    if (r.exit_code != 0) state.SkipWithError(("runner failed: " + r.err).c_str());
    return std::chrono::duration<double>(t1 - t0).count();
  };
  for (auto _ : state) {
    double many = timed(reps), one = timed(1);
    state.SetIterationTime(std::max(0.0, many - one) / (reps - 1));
  }
}

struct Routine {
  const char *name;
  uint32_t reps;  // repetitions in one process run
};
const Routine kRoutines[] = {
    {"hash_1k", 20000}, {"copy_1k", 200000}, {"copy_1m", 400}, {"fill_1k", 200000}, {"fill_1m", 400},
    {"fib_bench", 200}, {"fptr_loop", 20000}, {"interp", 10000},
};

int register_all() {
  for (const Routine &r : kRoutines) {
    benchmark::RegisterBenchmark((std::string("Translated/") + r.name).c_str(), translated, r.name);
    benchmark::RegisterBenchmark((std::string("Native/") + r.name).c_str(), process, r.name, r.reps, false)
        ->UseManualTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark((std::string("Qemu/") + r.name).c_str(), process, r.name, r.reps / 10 + 2, true)
        ->UseManualTime()
        ->Iterations(2);
  }
  return 0;
}
const int registered = register_all();

}  // namespace
