// The pipelines' disk caches in the data folder: pipelines.bin, the keys of every pipeline made
// ("KVPL", the record size 56, then the keys oldest first), made again at start; and
// pipelines.vkcache, the driver's own pipeline cache, loaded at start and saved by a thread of its
// own once 3 seconds pass without a new pipeline.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gfx/gfx_callbacks.h"
#include "gfx/gfx_internal.h"
#include "gfx/pipeline_queue.h"
#include "gfx/renderer.h"
#include "gfx/shader_tables.h"
#include "gfx/vsh_ready.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "host/clock.h"
#include "host/fs.h"
#include "host/thread.h"

enum : uint32_t { KEY_FILE_HEADER = 8, KEY_RECORD = (uint32_t)sizeof(PipelineKey) };
static const uint64_t QUIET_NS = 3000000000ull;

static struct {
  bool replaying;
  bool driver_cache_loaded;
  uint64_t made, made_at_last_save, last_made_ns;
  std::atomic<int> save_running;
} cache;

static bool data_path(char *out, size_t size, const char *name) {
  const char *folder = gfx_callbacks()->data_folder();
  // No data folder: nothing is kept (a run without one must not leave files where it happens to be).
  if (!folder || !*folder) {
    if (size) *out = 0;
    return false;
  }
  return SDL_snprintf(out, size, "%s%s", folder, name) < (int)size;
}

void gfx_pipelines_bin_path(char *out, size_t size) { data_path(out, size, "pipelines.bin"); }
void gfx_vkcache_path(char *out, size_t size) { data_path(out, size, "pipelines.vkcache"); }
bool gfx_pipelines_replaying(void) { return cache.replaying; }

// ---- pipelines.bin ----
static void key_file_header(uint8_t out[KEY_FILE_HEADER]) {
  uint32_t record = KEY_RECORD;
  memcpy(out, "KVPL", 4);
  memcpy(out + 4, &record, 4);  // little-endian host
}

void gfx_save_pipeline_key(const PipelineKey &key) {
  char path[1024];
  if (!data_path(path, sizeof path, "pipelines.bin")) return;
  HostPathInfo info;
  bool append = host_get_path_info(path, &info) && info.type == HOST_PATH_FILE && info.size > 0;
  FILE *f = fopen(path, append ? "ab" : "wb");
  if (!f) return;
  if (!append) {
    uint8_t header[KEY_FILE_HEADER];
    key_file_header(header);
    fwrite(header, 1, sizeof header, f);
  }
  fwrite(&key, 1, sizeof key, f);
  fclose(f);
}

// Whether every own shader the key names was found (made or in the shader disk cache), with them.
static bool own_shaders_found(const PipelineKey &key, GpuShader **vertex, GpuShader **fragment) {
  *vertex = *fragment = nullptr;
  if (key.vertex_path == 1 && key.program_key && !(*vertex = gfx_program_shader(key.program_key))) return false;
  if (key.fragment_key && !(*fragment = gfx_fragment_setup_shader(key.fragment_key, nullptr))) return false;
  return true;
}

// Keeps the file to whole records of the keys of this build: own keys whose shaders exist no more
// (they hash the shader sources, so those of another build never come back) are left out of the new
// file, and so is a trailing partial record, after which every later key would be appended out of
// step with the records. Dead keys only while specialisation is on: off, no own shader is ever found
// and nothing is dead.
static void rewrite_key_file(const char *path, const uint8_t *keys, const uint8_t *dead, uint32_t count) {
  size_t size = KEY_FILE_HEADER;
  uint8_t *out = (uint8_t *)malloc(KEY_FILE_HEADER + (size_t)count * KEY_RECORD);
  if (!out) return;
  key_file_header(out);
  for (uint32_t i = 0; i < count; i++)
    if (!dead[i]) {
      memcpy(out + size, keys + (size_t)i * KEY_RECORD, KEY_RECORD);
      size += KEY_RECORD;
    }
  uint32_t kept = (uint32_t)((size - KEY_FILE_HEADER) / KEY_RECORD);
  if (host_save_file(path, out, size) && kept < count)
    SDL_Log("gfx: %u pipeline keys whose own shaders are gone left out of %s", count - kept, path);
  free(out);
}

void gfx_load_pipelines_bin(void) {
  char path[1024];
  if (!data_path(path, sizeof path, "pipelines.bin")) return;
  uint64_t start = host_clock_ns();
  uint32_t before = gfx_pipeline_count();
  size_t size = 0;
  uint8_t *file = (uint8_t *)host_load_file(path, &size);
  if (!file) return;
  uint32_t record = 0;
  if (size >= KEY_FILE_HEADER) memcpy(&record, file + 4, 4);
  if (size < KEY_FILE_HEADER || memcmp(file, "KVPL", 4) || record != KEY_RECORD) {
    SDL_Log("gfx: %s is from another build; starting it again", path);
    SDL_free(file);
    host_remove_path(path);
    return;
  }
  bool background = gfx_pipeline_background_mode(), wait = gfx_pipeline_wait_mode();
  uint32_t count = (uint32_t)((size - KEY_FILE_HEADER) / KEY_RECORD);
  const uint8_t *keys = file + KEY_FILE_HEADER;
  uint8_t *dead = (uint8_t *)calloc(count ? count : 1, 1);
  uint32_t dead_count = 0;
  cache.replaying = true;
  for (uint32_t i = 0; i < count && gfx_pipeline_count() < GFX_PIPELINE_CAPACITY; i++) {
    PipelineKey key;
    memcpy(&key, keys + (size_t)i * KEY_RECORD, sizeof key);
    bool own = (key.vertex_path == 1 && key.program_key) || key.fragment_key;
    if (own) {
      GpuShader *vertex, *fragment;
      if (!own_shaders_found(key, &vertex, &fragment)) {
        if (dead) dead[i] = 1, dead_count++;
        continue;
      }
      if (wait && key.vertex_path == 1 && !key.program_key) continue;  // waits for its own program shader
      gfx_queue_pipeline(key, vertex, fragment, false);
    } else if (wait) {
      continue;
    } else if (background) {
      gfx_queue_pipeline(key, nullptr, nullptr, false);
    } else {
      gfx_get_pipeline(key);
    }
  }
  cache.replaying = false;
  SDL_Log("gfx: made %d saved pipelines in %.0f ms%s", (int)(gfx_pipeline_count() - before),
          (host_clock_ns() - start) / 1e6, background ? "; the rest in the background" : "");
  bool partial = (size - KEY_FILE_HEADER) % KEY_RECORD != 0;
  if (dead && ((dead_count && vsh_spec_enabled()) || partial)) {
    if (!vsh_spec_enabled()) memset(dead, 0, count);
    rewrite_key_file(path, keys, dead, count);
  }
  free(dead);
  SDL_free(file);
}

// ---- pipelines.vkcache ----
bool gfx_vkcache_loaded(void) { return cache.driver_cache_loaded; }
bool gfx_vkcache_save_running(void) { return cache.save_running.load() != 0; }

void gfx_note_pipeline_made(uint64_t now_ns) {
  cache.made++;
  cache.last_made_ns = now_ns;
}

void gfx_vkcache_load(void) {
  if (cache.driver_cache_loaded || !gfx_r.device) return;
  char path[1024];
  size_t size = 0;
  void *data = data_path(path, sizeof path, "pipelines.vkcache") ? host_load_file(path, &size) : nullptr;
  bool taken = false;
  if (gpu_vk_set_cache_data(gfx_r.device, data, data ? size : 0, &taken)) {
    cache.driver_cache_loaded = true;
    gfx_device_lock();
    SDL_Log("gfx: driver pipeline cache: %s (%zu KB)", taken ? "loaded" : "new", taken ? size >> 10 : (size_t)0);
  }
  SDL_free(data);
}

void gfx_vkcache_save(void) {
  void *buffer = nullptr;
  size_t written = 0;
  {
    HostRwHold hold(gfx_device_lock());  // no pipeline is being created meanwhile
    size_t size = gpu_vk_cache_data(gfx_r.device, nullptr, 0);
    if (size && (buffer = malloc(size))) written = gpu_vk_cache_data(gfx_r.device, buffer, size);
  }
  char path[1024];
  if (written && data_path(path, sizeof path, "pipelines.vkcache") && host_save_file(path, buffer, written))
    SDL_Log("gfx: driver pipeline cache saved (%zu KB)", written >> 10);
  free(buffer);
  cache.save_running.store(0);
}

static int vkcache_thread(void *) {
  gfx_vkcache_save();
  return 0;
}

void gfx_vkcache_save_if_due(void) {
  if (!cache.driver_cache_loaded || cache.made == cache.made_at_last_save) return;
  if (gfx_clock_ns() - cache.last_made_ns < QUIET_NS) return;
  int idle = 0;
  if (!cache.save_running.compare_exchange_strong(idle, 1)) return;
  cache.made_at_last_save = cache.made;
  HostThread *t = host_thread_create("vkcache", vkcache_thread, nullptr);
  if (!t) {
    cache.save_running.store(0);
    return;
  }
  host_object_close(t);  // detached
}

void gfx_pipeline_caches_reset_for_test(void) {
  // A save still running reads the device, which the caller is about to release.
  for (int i = 0; i < 10000 && cache.save_running.load(); i++) host_sleep(1, false);
  cache.replaying = cache.driver_cache_loaded = false;
  cache.made = cache.made_at_last_save = cache.last_made_ns = 0;
}
