// The parts of fs.h that are the same on every platform, on SDL2 and the functions of the
// platform folder.
#include "host/fs.h"

#include <SDL2/SDL.h>

#include <cstdint>
#include <string>

void *host_load_file(const char *path, size_t *size) {
  return host_load_file_limited(path, UINT64_MAX, "read whole", size, nullptr, nullptr, nullptr);
}

const char *host_base_folder(void) {
  static std::string base = [] {
    std::string result;
    if (char *p = SDL_GetBasePath()) {
      result = p;
      SDL_free(p);
    }
    return result;
  }();
  return base.c_str();
}

char *host_user_folder(const char *org, const char *app) {
  return SDL_GetPrefPath(org, app);
}
