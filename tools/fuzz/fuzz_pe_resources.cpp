// Fuzz target: the PE resource reader of the shader pack on arbitrary bytes (Lossless.dll is the
// player's file), and the extraction's checks on what it found.
#include <SDL2/SDL.h>

#include <cstring>

#include "framegen/shader_pack.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unordered_map<uint32_t, ShaderBytes> resources;
  bool pe = shader_pack_parse_pe(data, size, resources);
  if (!pe && !resources.empty()) __builtin_trap();  // nothing is found in a file that is not a PE
  for (const auto &[number, bytes] : resources) {
    if (number & 0x80000000u) __builtin_trap();  // named entries are never taken
    if (bytes.size() > size) __builtin_trap();
    if (!bytes.empty() && !memmem(data, size, bytes.data(), bytes.size())) __builtin_trap();  // a copy of file bytes
  }
  return 0;
}
