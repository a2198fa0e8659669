// Fuzz target: the movie file's head, read for the picture size of its first MPEG sequence header.
// The input is the file; a size found must fit the header's 12-bit fields, and a file without a
// header, or cut short inside one, gives none.
#include <SDL2/SDL.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "d3d/d3d.h"
#include "fuzz_temp.h"

static std::string path;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  path = fuzz_temp_folder("fuzz-movie-header") + "movie.sfd";
  SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)data, (std::streamsize)size);
  }
  int32_t width = -1, height = -1;
  bool found = d3d_movie_header(path.c_str(), &width, &height);
  if (found && (width < 1 || width > 4095 || height < 1 || height > 4095)) __builtin_trap();
  bool header = false;
  for (size_t i = 0; i + 8 <= size && i + 8 <= 65536 && !header; i++)
    header = data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB3;
  if (found && !header) __builtin_trap();
  return 0;
}
