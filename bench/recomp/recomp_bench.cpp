// Analysis time and memory of the recompiler's front end: on the largest corpus executable and on a
// synthetic 3 MiB code section of random well-formed functions. The reference measured in the same
// run is one linear decode of the same code bytes with Zydis (the least any analysis must do), so
// the ratio says what discovery, ranges and continuations cost on top of decoding.
// Emission of the synthetic program is timed too, against its analysis. The generated size of the
// real-code corpus (C built by several compilers and levels) is given as C++ bytes per guest code
// byte and the largest generated file.
#include "recomp_analysis.h"
#include "recomp_decode.h"
#include "recomp_emit.h"

#include "guest/xbe.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace {

// ---- a synthetic program ----

void put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One instruction of the generator: fixed encodings, so the layout is known before targets are.
enum Kind { ALU, MOV_IMM, LOAD, STORE, JCC, CALL, SWITCH };
struct Gen {
  Kind kind;
  uint32_t a, b;  // registers / immediates / target instruction or function index
};

uint32_t gen_size(const Gen &g) {
  switch (g.kind) {
  case ALU: return 2;       // op r32, r32
  case MOV_IMM: return 5;   // mov r32, imm32
  case LOAD: return 3;      // mov r32, [ebp - d8]
  case STORE: return 3;     // mov [ebp - d8], r32
  case JCC: return 6;       // jcc rel32
  case CALL: return 5;      // call rel32
  case SWITCH: return 3 + 6 + 7;  // cmp eax, imm8; ja rel32; jmp [eax*4 + table]
  }
  return 0;
}

struct Synthetic {
  RecompInput input;
  size_t code_bytes;
};

Synthetic make_synthetic(uint32_t code_size, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t base = 0x11000;
  std::vector<std::vector<Gen>> fns;
  uint32_t total = 0;
  while (total < code_size) {
    uint32_t n = 8 + rng() % 120;
    std::vector<Gen> body;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t r = rng() % 100;
      Gen g{r < 35 ? ALU : r < 50 ? MOV_IMM : r < 65 ? LOAD : r < 78 ? STORE : r < 92 ? JCC : r < 99 ? CALL : SWITCH,
            static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
      body.push_back(g);
      total += gen_size(g);
    }
    total += 3 + 3 + 2;  // push ebp; mov ebp, esp; sub esp, 0x40 ... leave; ret
    fns.push_back(std::move(body));
  }
  // Layout: function starts and instruction offsets.
  std::vector<uint32_t> fn_start(fns.size());
  std::vector<std::vector<uint32_t>> at(fns.size());
  uint32_t pc = base;
  for (size_t f = 0; f < fns.size(); ++f) {
    fn_start[f] = pc;
    pc += 6;  // push ebp; mov ebp, esp; sub esp, 0x40 (83 EC 40)
    for (const Gen &g : fns[f]) {
      at[f].push_back(pc);
      pc += gen_size(g);
    }
    at[f].push_back(pc);  // the epilogue
    pc += 2;
  }
  uint32_t data_base = (pc + 0xFFF) & ~0xFFFu;
  std::vector<uint8_t> code, data;
  static const uint8_t kAlu[] = {0x01, 0x29, 0x31, 0x21, 0x09, 0x39, 0x85, 0x11};
  for (size_t f = 0; f < fns.size(); ++f) {
    code.insert(code.end(), {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x40});
    for (size_t i = 0; i < fns[f].size(); ++i) {
      const Gen &g = fns[f][i];
      uint32_t next = at[f][i] + gen_size(g);
      uint8_t r1 = g.a % 8 == 4 || g.a % 8 == 5 ? 0 : g.a % 8, r2 = g.b % 8 == 4 || g.b % 8 == 5 ? 1 : g.b % 8;
      switch (g.kind) {
      case ALU: code.insert(code.end(), {kAlu[g.a % 8], static_cast<uint8_t>(0xC0 | r2 << 3 | r1)}); break;
      case MOV_IMM: code.push_back(static_cast<uint8_t>(0xB8 + r1)); put32(code, g.b % 0x10000); break;
      case LOAD: code.insert(code.end(), {0x8B, static_cast<uint8_t>(0x45 | r1 << 3), static_cast<uint8_t>(-4 * (1 + g.b % 16))}); break;
      case STORE: code.insert(code.end(), {0x89, static_cast<uint8_t>(0x45 | r1 << 3), static_cast<uint8_t>(-4 * (1 + g.b % 16))}); break;
      case JCC: {
        // Mostly forward, some loops back; always to an instruction of the same function.
        size_t n = at[f].size();
        size_t t = (g.b % 4 == 0 && i > 0) ? g.b % (i + 1) : i + 1 + g.b % (n - i - 1);
        code.insert(code.end(), {0x0F, static_cast<uint8_t>(0x80 + g.a % 16)});
        put32(code, at[f][t] - next);
        break;
      }
      case CALL: {
        size_t callee = (f + 1 + g.b % 64) % fns.size();
        code.push_back(0xE8);
        put32(code, fn_start[callee] - next);
        break;
      }
      case SWITCH: {
        size_t n = at[f].size();
        uint32_t cases = 2 + g.b % 6;
        uint32_t table = data_base + static_cast<uint32_t>(data.size());
        for (uint32_t k = 0; k < cases; ++k) put32(data, at[f][i + 1 + (g.a + k) % (n - i - 1)]);
        code.insert(code.end(), {0x83, 0xF8, static_cast<uint8_t>(cases - 1), 0x0F, 0x87});
        put32(code, at[f][n - 1] - (at[f][i] + 9));
        code.insert(code.end(), {0xFF, 0x24, 0x85});
        put32(code, table);
        break;
      }
      }
    }
    code.insert(code.end(), {0xC9, 0xC3});
  }
  // A table of every tenth function's address, as method tables hold them.
  for (size_t f = 0; f < fns.size(); f += 10) put32(data, fn_start[f]);
  Synthetic s{};
  s.input.sections.push_back({base, code, static_cast<uint32_t>(code.size()), true});
  s.input.sections.push_back({data_base, data, static_cast<uint32_t>(data.size()), false});
  s.input.entry = base;
  s.code_bytes = code.size();
  return s;
}

long peak_rss_kib() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void run_analysis(benchmark::State &state, const RecompInput &in, size_t code_bytes) {
  long before = peak_rss_kib();
  RecompAnalysis a;
  for (auto _ : state) {
    std::string error;
    a = RecompAnalysis{};
    if (!recomp_analyze(in, &a, &error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(a.entries.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code_bytes));
  state.counters["code_kib"] = static_cast<double>(code_bytes) / 1024;
  state.counters["insns"] = static_cast<double>(a.insns.size());
  state.counters["entries"] = static_cast<double>(a.entries.size());
  state.counters["copy_bytes"] = static_cast<double>(a.copy_bytes);
  state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_kib()) / 1024;
  state.counters["rss_growth_mib"] = static_cast<double>(peak_rss_kib() - before) / 1024;
}

// The reference: decode every instruction of the code sections once, linearly.
void run_linear_decode(benchmark::State &state, const RecompInput &in) {
  size_t bytes = 0;
  for (auto _ : state) {
    size_t n = 0;
    for (const RecompSection &s : in.sections) {
      if (!s.executable) continue;
      for (size_t off = 0; off < s.bytes.size();) {
        RecompDecoded d;
        off += recomp_decode(s.bytes.data() + off, s.bytes.size() - off, &d) ? d.insn.length : 1;
        ++n;
      }
      bytes += s.bytes.size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

const Synthetic &synthetic() {
  static Synthetic s = make_synthetic(3u << 20, 12345);
  return s;
}

size_t code_size(const RecompInput &in) {
  size_t n = 0;
  for (const RecompSection &s : in.sections) n += s.executable ? s.bytes.size() : 0;
  return n;
}

// The corpus executable with the most code.
const RecompInput &largest_corpus() {
  static RecompInput in = [] {
    RecompInput r{};
    for (const char *name : {"idioms", "compiled_fp", "compiled_nofp", "alu_random"}) {
      std::ifstream f(std::string(KVR_GUEST_CORPUS_DIR) + "/" + name + ".xbe", std::ios::binary);
      std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      static XbeInfo info;
      RecompInput candidate{};
      std::string error;
      if (recomp_load_xbe(file, &candidate, &info, &error) && code_size(candidate) > code_size(r)) r = candidate;
    }
    return r;
  }();
  return in;
}

void BM_AnalyzeSynthetic3MiB(benchmark::State &state) { run_analysis(state, synthetic().input, synthetic().code_bytes); }
void BM_DecodeSynthetic3MiB(benchmark::State &state) { run_linear_decode(state, synthetic().input); }
void BM_AnalyzeLargestCorpus(benchmark::State &state) {
  if (largest_corpus().sections.empty()) state.SkipWithError("corpus executables not built");
  run_analysis(state, largest_corpus(), code_size(largest_corpus()));
}
void BM_DecodeLargestCorpus(benchmark::State &state) { run_linear_decode(state, largest_corpus()); }

// Emission of the analysed synthetic program, against its analysis above.
void BM_EmitSynthetic3MiB(benchmark::State &state) {
  RecompAnalysis a;
  std::string error;
  if (!recomp_analyze(synthetic().input, &a, &error)) state.SkipWithError(error.c_str());
  size_t bytes = 0, largest = 0, file_count = 0;
  std::vector<RecompEmitFile> files;
  for (auto _ : state) {
    files.clear();
    if (!recomp_emit(synthetic().input, a, RecompEmitOptions{}, &files, &error)) state.SkipWithError(error.c_str());
    bytes = largest = 0;
    for (const RecompEmitFile &f : files) bytes += f.text.size(), largest = std::max(largest, f.text.size());
    file_count = files.size();
    benchmark::DoNotOptimize(files.data());
  }
  // With KVR_BENCH_EMIT_DIR set, the files are written there, for a compile of them by hand.
  if (const char *dir = std::getenv("KVR_BENCH_EMIT_DIR"))
    for (const RecompEmitFile &f : files) std::ofstream(std::string(dir) + "/" + f.name, std::ios::binary) << f.text;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * synthetic().code_bytes));
  state.counters["source_mib"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["cpp_per_guest_byte"] = static_cast<double>(bytes) / static_cast<double>(synthetic().code_bytes);
  state.counters["largest_file_kib"] = static_cast<double>(largest) / 1024;
  state.counters["files"] = static_cast<double>(file_count);
  state.counters["entries"] = static_cast<double>(a.entries.size());
}

// The real-code corpus's builds, analysed and emitted as a program build emits them: C++ bytes
// (every generated file) per byte of guest code, and the largest file.
void BM_EmitRealCorpus(benchmark::State &state) {
  struct Build {
    std::string name;
    RecompInput input;
    RecompAnalysis analysis;
  };
  std::vector<Build> builds;
  std::string list = KVR_REAL_BUILDS, error;
  for (size_t at = 0; at < list.size();) {
    size_t comma = std::min(list.find(',', at), list.size());
    Build b{list.substr(at, comma - at), {}, {}};
    at = comma + 1;
    std::ifstream f(std::string(KVR_GUEST_CORPUS_DIR) + "/" + b.name + ".xbe", std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    static XbeInfo info;
    if (!recomp_load_xbe(file, &b.input, &info, &error) || !recomp_analyze(b.input, &b.analysis, &error)) {
      state.SkipWithError((b.name + ": " + error).c_str());
      return;
    }
    builds.push_back(std::move(b));
  }
  size_t guest = 0, source = 0, largest = 0;
  std::string largest_name;
  for (auto _ : state) {
    guest = source = largest = 0;
    for (const Build &b : builds) {
      std::vector<RecompEmitFile> files;
      RecompEmitOptions options;
      options.prefix = b.name;
      if (!recomp_emit(b.input, b.analysis, options, &files, &error)) {
        state.SkipWithError((b.name + ": " + error).c_str());
        return;
      }
      guest += code_size(b.input);
      for (const RecompEmitFile &f : files) {
        source += f.text.size();
        if (f.text.size() > largest) largest = f.text.size(), largest_name = f.name;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * guest));
  state.counters["guest_kib"] = static_cast<double>(guest) / 1024;
  state.counters["source_kib"] = static_cast<double>(source) / 1024;
  state.counters["cpp_per_guest_byte"] = guest ? static_cast<double>(source) / static_cast<double>(guest) : 0;
  state.counters["largest_file_kib"] = static_cast<double>(largest) / 1024;
  state.SetLabel("largest " + largest_name);
}

BENCHMARK(BM_DecodeSynthetic3MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeSynthetic3MiB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_EmitSynthetic3MiB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EmitRealCorpus)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DecodeLargestCorpus)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnalyzeLargestCorpus)->Unit(benchmark::kMicrosecond);

}  // namespace
