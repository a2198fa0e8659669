// Fuzz target: the translated-shader cache file as the next start reads it. The key is taken from
// the input itself, so the reader goes past the header; whatever it accepts holds exactly the
// table's names, each with valid SPIR-V.
#include <SDL2/SDL.h>

#include <cstring>
#include <fstream>
#include <string>

#include "framegen/shader_pack.h"
#include "fuzz_temp.h"

static std::string path;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  path = fuzz_temp_folder("fuzz-shader-cache") + "shaders.bin";
  SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)data, (std::streamsize)size);
  }
  uint64_t key = 0;
  if (size >= 16) memcpy(&key, data + 8, 8);
  ShaderMap map{{"before", {1}}};
  if (shader_pack_read_cache(path, key, map)) {
    if (map.size() != SHADER_PACK_ROWS) __builtin_trap();
    for (const ShaderPackRow &row : shader_pack_table)
      if (!map.count(row.name) || !shader_pack_valid_spirv(map[row.name].data(), map[row.name].size())) __builtin_trap();
  } else if (map.size() != 1 || !map.count("before")) {
    __builtin_trap();  // a refused cache leaves the map as it was
  }
  return 0;
}
