// Fuzz target: the settings file reader and writer. The input is a kavorecomp.ini; what the writer
// makes of it must read back the same: loading the written file and writing again gives the same
// text, game folder and bindings included.
#include <SDL2/SDL.h>

#include <cstring>
#include <fstream>
#include <string>

#include "app/bindings.h"
#include "app/settings.h"
#include "fuzz_temp.h"

static std::string folder;

static std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

static void write_all(const std::string &path, const uint8_t *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write((const char *)data, (std::streamsize)size);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  folder = fuzz_temp_folder("fuzz-settings");
  write_all(folder + "portable.txt", (const uint8_t *)"x", 1);
  SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr);
  return 0;
}

// Loads the file into fresh defaults, writes it back and returns the text written.
static std::string load_and_write(bool *loaded, bool *written) {
  settings_test_reset(folder.c_str(), nullptr);
  static char game_dir[SETTINGS_PATH_MAX];
  *loaded = settings_load(game_dir);
  if (strnlen(game_dir, sizeof game_dir) >= sizeof game_dir) __builtin_trap();
  *written = settings_write_file(game_dir);
  return read_all(folder + "kavorecomp.ini");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string ini = folder + "kavorecomp.ini";
  write_all(ini, data, size);
  bool loaded, written;
  std::string first = load_and_write(&loaded, &written);
  if (!written) {
    // A file the reader refused is left as it was.
    if (first != std::string((const char *)data, size)) __builtin_trap();
    return 0;
  }
  std::string second = load_and_write(&loaded, &written);
  if (!loaded || !written || second != first) __builtin_trap();
  return 0;
}
