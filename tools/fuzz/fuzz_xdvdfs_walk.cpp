// Fuzz target: the XDVDFS directory walk. The input is the volume from sector 33 on, with the
// root table at sector 33; its first two bytes give the root table's size.
#include <SDL2/SDL.h>

#include <cstring>
#include <vector>

#include "app/xdvdfs.h"

static bool check_entry(void *user, const char *path, bool is_folder, uint32_t sector, uint32_t size) {
  // A path the walk hands out never climbs out of the disc: no empty, "." or ".." component.
  const char *p = path;
  for (;;) {
    const char *slash = strchr(p, '/');
    size_t n = slash ? (size_t)(slash - p) : strlen(p);
    if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) __builtin_trap();
    if (!slash) break;
    p = slash + 1;
  }
  if (strlen(path) > 1023) __builtin_trap();
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  uint32_t root_size = (uint32_t)(data[0] | data[1] << 8);
  std::vector<uint8_t> image(33 * 2048 + size - 2, 0);
  static const char magic[] = "MICROSOFT*XBOX*MEDIA";
  uint8_t *descriptor = image.data() + 32 * 2048;
  memcpy(descriptor, magic, 20);
  descriptor[20] = 33;
  memcpy(descriptor + 24, &root_size, 4);
  memcpy(descriptor + 2028, magic, 20);
  memcpy(image.data() + 33 * 2048, data + 2, size - 2);
  char message[256];
  XdvdfsImage *xdvdfs = xdvdfs_open_stream(SDL_RWFromConstMem(image.data(), (int)image.size()), message, sizeof message);
  if (!xdvdfs) __builtin_trap();
  xdvdfs_walk(xdvdfs, check_entry, nullptr, message, sizeof message);
  xdvdfs_close(xdvdfs);
  return 0;
}
