// Fuzz target: the renderer's disk caches as the next start reads them. The first byte picks the
// file: even, the rest is pipelines.bin, replayed (no device: every key fails to make, and the
// file is deleted, kept or rewritten with whole records of the header "KVPL", 56); odd, the rest
// is a specialised shader's file, read for the key its header names, and whatever is accepted is
// valid SPIR-V without the 16-byte head.
#include <SDL2/SDL.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "framegen/shader_pack.h"
#include "fuzz_temp.h"
#include "gfx/gfx_callbacks.h"
#include "gfx/pipeline_queue.h"
#include "gfx/pipelines.h"
#include "gfx/vsh_ready.h"
#include "gfx/vsh_spec/vsh_spec.h"

static std::string folder;
static GfxSettingValues values;
static GfxCallbacks callbacks;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  folder = fuzz_temp_folder("fuzz-gfx-caches");
  callbacks = gfx_callbacks_for(&values);
  callbacks.data_folder = [] { return folder.c_str(); };
  gfx_set_callbacks(&callbacks);
  vsh_spec_set_enabled(true);  // so that the key file may be rewritten
  SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr);
  return 0;
}

static void write_file(const std::string &path, const uint8_t *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write((const char *)data, (std::streamsize)size);
}

static std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!size) return 0;
  const uint8_t *body = data + 1;
  size_t n = size - 1;
  if (!(data[0] & 1)) {
    char path[1024];
    gfx_pipelines_bin_path(path, sizeof path);
    write_file(path, body, n);
    gfx_load_pipelines_bin();
    if (gfx_pipeline_count() != 0) __builtin_trap();  // nothing can be made without a device
    std::string after = read_file(path);
    bool kept = after == std::string((const char *)body, n);
    bool fresh = after.size() >= 8 && !memcmp(after.data(), "KVPL\x38\0\0\0", 8) && (after.size() - 8) % 56 == 0;
    if (!after.empty() && !kept && !fresh) __builtin_trap();
    gfx_pipelines_reset_for_test();
    return 0;
  }
  uint64_t key = 0;
  if (n >= 12) memcpy(&key, body + 4, 8);
  char path[1024];
  vsh_spec_spv_path(path, sizeof path, key);
  std::filesystem::create_directories(folder + "shaders");
  write_file(path, body, n);
  void *spirv = nullptr;
  uint64_t got = 0;
  if (vsh_spec_spv_load(key, &spirv, &got)) {
    if (got != n - 16 || memcmp(spirv, body + 16, got) || !shader_pack_valid_spirv(spirv, got)) __builtin_trap();
  } else if (!read_file(path).empty()) {
    __builtin_trap();  // a refused file is deleted
  }
  SDL_free(spirv);
  return 0;
}
