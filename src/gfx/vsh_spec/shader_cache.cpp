// The specialised shaders on disk: one file per key in the data folder's `shaders`
// (vsh-<key>.spv: "KVSP", the key's two halves, 0, then the SPIR-V), and the stamp vsh-build
// naming the shader sources they were built from. Files are written whole through a temporary
// file and a rename, so a reader sees either no file or a complete one.
#include <SDL2/SDL.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "framegen/shader_pack.h"
#include "gfx/gfx_callbacks.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "host/fs.h"

static const uint32_t SPIRV_MAGIC = 0x07230203u;

// "<data folder>shaders"; false without a data folder.
static bool shaders_folder(char *out, size_t size) {
  const char *folder = gfx_callbacks()->data_folder();
  if (!folder || !*folder) {
    if (size) *out = 0;
    return false;
  }
  return SDL_snprintf(out, size, "%sshaders", folder) < (int)size;
}

bool vsh_spec_spv_path(char *out, size_t size, uint64_t key) {
  char folder[1024];
  if (!shaders_folder(folder, sizeof folder)) {
    if (size) *out = 0;
    return false;
  }
  return SDL_snprintf(out, size, "%s/vsh-%016llx.spv", folder, (unsigned long long)key) < (int)size;
}

bool vsh_spec_spv_read(uint64_t key, void **spirv, uint64_t *size) {
  *spirv = nullptr;
  *size = 0;
  char path[1024];
  if (!vsh_spec_spv_path(path, sizeof path, key)) return false;
  size_t bytes = 0;
  uint8_t *file = (uint8_t *)host_load_file(path, &bytes);
  if (!file) return false;
  ShaderCacheHeader head;
  uint32_t magic = 0;
  if (bytes > 35) {
    memcpy(&head, file, sizeof head);
    memcpy(&magic, file + sizeof head, 4);
  }
  bool framed = bytes > 35 && bytes % 4 == 0 && !memcmp(head.magic, "KVSP", 4) && head.key_low == (uint32_t)key &&
                head.key_high == (uint32_t)(key >> 32) && magic == SPIRV_MAGIC;
  void *body = framed ? SDL_malloc(bytes - sizeof head) : nullptr;
  if (body) {
    memcpy(body, file + sizeof head, bytes - sizeof head);
    *spirv = body;
    *size = bytes - sizeof head;
  }
  SDL_free(file);
  if (!body) host_remove_path(path);  // built again
  return body != nullptr;
}

bool vsh_spec_spv_load(uint64_t key, void **spirv, uint64_t *size) {
  if (!vsh_spec_spv_read(key, spirv, size)) return false;
  std::string why;
  if (shader_pack_valid_spirv(*spirv, (size_t)*size, &why)) return true;
  char path[1024];
  vsh_spec_spv_path(path, sizeof path, key);
  SDL_Log("gfx: %s is not a valid shader (%s): made again", path, why.c_str());
  host_remove_path(path);
  SDL_free(*spirv);
  *spirv = nullptr;
  *size = 0;
  return false;
}

void vsh_spec_spv_write(uint64_t key, const void *spirv, uint64_t size) {
  char folder[1024], path[1024];
  if (!shaders_folder(folder, sizeof folder) || !vsh_spec_spv_path(path, sizeof path, key)) return;
  host_create_directory(folder);
  uint8_t *file = (uint8_t *)malloc(sizeof(ShaderCacheHeader) + size);
  if (!file) return;
  ShaderCacheHeader head;
  memcpy(head.magic, "KVSP", 4);
  head.key_low = (uint32_t)key;
  head.key_high = (uint32_t)(key >> 32);
  head.zero = 0;
  memcpy(file, &head, sizeof head);
  memcpy(file + sizeof head, spirv, size);
  host_save_file(path, file, sizeof head + size);  // a failure costs only the next run's compile
  free(file);
}

void vsh_spec_check_build(void) {
  char folder[1024], stamp_path[1100], id[17];
  if (!shaders_folder(folder, sizeof folder)) return;
  SDL_snprintf(id, sizeof id, "%016llx", (unsigned long long)vsh_spec_build_id());
  SDL_snprintf(stamp_path, sizeof stamp_path, "%s/vsh-build", folder);
  size_t size = 0;
  char *stamp = (char *)host_load_file(stamp_path, &size);
  bool same = stamp && size == 16 && !memcmp(stamp, id, 16);
  SDL_free(stamp);
  if (same) return;
  int count = 0;
  char **names = host_glob_directory(folder, "vsh-*.spv", false, &count);
  for (int i = 0; names && i < count; i++) {
    char path[1300];
    SDL_snprintf(path, sizeof path, "%s/%s", folder, names[i]);
    host_remove_path(path);
  }
  SDL_free(names);
  host_create_directory(folder);
  host_save_file(stamp_path, id, 16);
  if (count > 0) SDL_Log("gfx: %d shaders of another build removed", count);
}
