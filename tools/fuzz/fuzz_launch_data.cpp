// Fuzz target: launch_data.bin as the next process reads it. Only a whole 4096-byte page is taken
// (and the file then removed); anything else is left as it is.
#include <SDL2/SDL.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/launch.h"
#include "fuzz_temp.h"

static std::string path;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  path = fuzz_temp_folder("fuzz-launch") + "launch_data.bin";
  SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)data, (std::streamsize)size);
  }
  // Without a kernel there is no guest page to fill: the load is refused either way.
  if (launch_data_load(path.c_str())) __builtin_trap();
  bool kept = std::filesystem::exists(path);
  if (size != LAUNCH_PAGE_SIZE && !kept) __builtin_trap();
  std::filesystem::remove(path);
  return 0;
}
