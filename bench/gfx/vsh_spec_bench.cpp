// The shader specialiser's cost per shader: generating and compiling with glslang (a cold start)
// against reading the same shader back from the disk cache with its validation, measured in the
// same run, for a vertex program, its compute form and a fragment setup.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "gfx/draw_records.h"
#include "gfx/gfx_callbacks.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "guest/vsh/vsh.h"
#include "support/vsh_asm.h"

namespace {

std::string folder;
GfxSettingValues values;
GfxCallbacks callbacks;

void use_folder(void) {
  static bool done = [] {
    SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr);
    folder = (std::filesystem::temp_directory_path() / ("kvr-specialiser-bench-" + std::to_string(getpid()))).string() + "/";
    std::filesystem::create_directories(folder);
    atexit([] { std::filesystem::remove_all(folder); });
    callbacks = gfx_callbacks_for(&values);
    callbacks.data_folder = [] { return folder.c_str(); };
    gfx_set_callbacks(&callbacks);
    return true;
  }();
  (void)done;
}

// A transform-and-light program of 14 instructions: oPos from c0..c3, a DP3 light term from c4,
// MAD colours, RCP and a texture coordinate from a relative constant.
std::vector<VshGpuInstruction> program_words(void) {
  std::vector<AsmInsn> insns;
  asm_append_transform(insns, 0);
  for (uint32_t k = 0; k < 3; k++) {
    AsmInsn dp;
    dp.mac = 5, dp.input = 1, dp.a = asm_v(), dp.b = asm_c(), dp.const_index = 4 + k;
    dp.mac_reg = k, dp.mac_mask = 8u >> k;
    insns.push_back(dp);
  }
  AsmInsn mad;
  mad.mac = 4, mad.input = 2, mad.a = asm_v(), mad.b = asm_r(0, "xxxx"), mad.c = asm_c(), mad.const_index = 8;
  mad.out_mask = 0xF, mad.out_address = 3;
  insns.push_back(mad);
  AsmInsn arl;
  arl.mac = 13, arl.input = 3, arl.a = asm_v();
  insns.push_back(arl);
  AsmInsn rel;
  rel.mac = 3, rel.input = 3, rel.a = asm_c(), rel.c = asm_v(), rel.const_index = 10, rel.relative = 1;
  rel.out_mask = 0xF, rel.out_address = 9;
  insns.push_back(rel);
  AsmInsn rcp;
  rcp.ilu = 2, rcp.c = asm_r(1, "yyyy"), rcp.out_ilu = 1, rcp.out_mask = 0x1, rcp.out_address = 4;
  insns.push_back(rcp);
  static VertexProgram program;
  std::vector<uint32_t> code = asm_program(insns);
  std::vector<VshGpuInstruction> words;
  if (!vsh_load_program(&program, code.data(), (uint32_t)code.size(), nullptr, 0)) return words;
  words.resize(program.instruction_count);
  if (!vsh_export_program(&program, words.data())) words.clear();
  return words;
}

FragmentSetup two_stage_setup(void) {
  FfFragmentBlock ff{};
  const int32_t modulate[4] = {4, 2, 0, 0}, add[4] = {7, 2, 1, 0};
  memcpy(ff.color_op[0], modulate, 16), memcpy(ff.alpha_op[0], modulate, 16);
  memcpy(ff.color_op[1], add, 16), memcpy(ff.alpha_op[1], add, 16);
  ff.stage_misc[0][1] = ff.stage_misc[1][1] = 1, ff.stage_misc[1][2] = 1;
  ff.fog_mode[0] = 1, ff.fog_mode[1] = 3;
  ff.alpha_test[0] = 1, ff.alpha_test[1] = 0x204;
  FragmentSetup s;
  vsh_spec_fragment_setup(ff, false, &s);
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Kind 0 vertex, 1 fragment, 2 compute.
void BM_SpecialiseColdAgainstFromTheDiskCache(benchmark::State &state) {
  use_folder();
  int32_t kind = (int32_t)state.range(0);
  std::vector<VshGpuInstruction> words = program_words();
  FragmentSetup setup = two_stage_setup();
  if (words.empty()) return state.SkipWithError("no program");
  uint64_t key = kind == 1 ? vsh_spec_fragment_key(setup) : vsh_spec_program_key(words.data(), (uint32_t)words.size());
  if (kind == 2) key = vsh_spec_compute_key(key);
  double cold_s = 0, cached_s = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    VshSpecText text;
    bool ok = kind == 1 ? vsh_spec_fragment_glsl(setup, &text)
                        : vsh_spec_generate_glsl(words.data(), (uint32_t)words.size(), kind == 2, &text);
    uint32_t *spirv = nullptr;
    ok = ok && vsh_spec_compile(text.text, kind, key, &spirv, &bytes);
    vsh_spec_text_free(&text);
    if (ok) vsh_spec_spv_write(key, spirv, bytes);
    cold_s += seconds_since(t);
    SDL_free(spirv);
    if (!ok) return state.SkipWithError("compile failed");
    t = std::chrono::steady_clock::now();
    void *cached = nullptr;
    uint64_t size = 0;
    ok = vsh_spec_spv_load(key, &cached, &size);
    cached_s += seconds_since(t);
    SDL_free(cached);
    if (!ok) return state.SkipWithError("not read back");
  }
  double n = (double)state.iterations();
  state.counters["cold_ms"] = cold_s * 1e3 / n;
  state.counters["disk_cache_ms"] = cached_s * 1e3 / n;
  state.counters["spirv_bytes"] = (double)bytes;
  state.counters["ratio"] = cold_s / cached_s;  // how many times faster the disk cache is
}

BENCHMARK(BM_SpecialiseColdAgainstFromTheDiskCache)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
