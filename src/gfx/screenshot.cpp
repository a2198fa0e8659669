// Screenshots and the bitmap writer of GPU textures: a download through a transfer buffer, waited
// for on the calling thread, written by the host's BMP writer.
#include "gfx/screenshot.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gfx/frame_record.h"
#include "gfx/gfx.h"
#include "gfx/renderer.h"
#include "host/bmp.h"

// Written at graphics start while no frame is handed over; read by the game and main threads.
static char folder_text[1024];
static std::atomic<bool> has_folder;
static std::atomic<uint32_t> every_n{1};

void gfx_set_screenshot_rules(const char *folder, const char *every) {
  // The flag goes down before the text is rewritten and up again once the copy is complete, so a
  // set flag goes with a finished path.
  has_folder.store(false);
  if (folder && *folder) {
    SDL_strlcpy(folder_text, folder, sizeof folder_text);
    has_folder.store(true);
  }
  char *end = nullptr;
  long n = every ? strtol(every, &end, 10) : 0;
  // The whole text has to be a number: "5" gives 5, while "5x", "0", "-3" and an empty text all
  // give 1. N is therefore never 0, which the modulo in gfx_is_screenshot_frame depends on.
  bool number = every && end != every && *end == 0;
  every_n.store(number && n > 0 && n <= INT32_MAX ? (uint32_t)n : 1);
}

const char *gfx_screenshot_folder(void) { return has_folder.load() ? folder_text : nullptr; }
uint32_t gfx_screenshot_every(void) { return every_n.load(std::memory_order_relaxed); }

bool gfx_is_screenshot_frame(uint64_t number) {
  // Widened to 64 bits so that 300 x N cannot overflow. With N = 10 the frames 0, 10, 20 up to
  // 3000 qualify and 3010 does not.
  uint64_t every = every_n.load(std::memory_order_relaxed);
  return has_folder.load(std::memory_order_relaxed) && number % every == 0 && number <= 300 * every;
}

bool gfx_download_rgba(GpuCommandBuffer **cmd, GpuTexture *texture, uint32_t level, uint32_t width,
                       uint32_t height, uint8_t *out) {
  GpuDevice *dev = gfx_r.device;
  uint64_t bytes = (uint64_t)width * height * 4;
  // Checked before anything is recorded, so the caller still owns *cmd after this return. The
  // transfer buffer's size is 32-bit: 32768 x 32768 x 4 is 2^32 and is refused.
  if (!*cmd || !texture || !bytes || bytes > UINT32_MAX) return false;
  GpuTransferBuffer *tb = gpu_create_transfer_buffer(dev, GPU_TRANSFER_DOWNLOAD, (uint32_t)bytes);
  if (!tb) return false;
  bool ok = gpu_begin_copy_pass(*cmd);
  if (ok) {
    gpu_download_texture(*cmd, texture, {level, 0, 0, width, height}, tb, 0);
    gpu_end_copy_pass(*cmd);
  }
  // Submitted even when the copy pass did not begin: from here on the command buffer is used up on
  // success and failure alike.
  GpuFence *fence = gpu_submit_fence(*cmd);
  *cmd = nullptr;
  if (fence) {
    // The wait stands first in the condition so that it runs even when ok is already false.
    // Mapping before the fence is signalled could read pixels the GPU has not written yet.
    ok = gpu_fence_wait(dev, true, &fence, 1) && ok;
    gpu_fence_release(dev, fence);
  } else {
    ok = false;
  }
  const void *map = ok ? gpu_map_transfer_buffer(dev, tb) : nullptr;
  if (map) {
    memcpy(out, map, (size_t)bytes);
    gpu_unmap_transfer_buffer(dev, tb);
  }
  gpu_release_transfer_buffer(dev, tb);
  return map != nullptr;
}

bool gfx_save_texture_bmp(GpuCommandBuffer **cmd, GpuTexture *texture, uint32_t width, uint32_t height,
                          const char *path) {
  std::vector<uint8_t> pixels((size_t)width * height * 4);
  if (pixels.empty() || !gfx_download_rgba(cmd, texture, 0, width, height, pixels.data())) return false;
  HostBmpDesc desc = {width, height, (size_t)width * 4, HOST_BMP_RGBA, 32, false};
  return host_bmp_write(path, &desc, pixels.data());
}

bool gfx_save_picture(GpuCommandBuffer **cmd, const char *folder, const char *name) {
  char path[1024];
  // Outside a replay the number is 0, so the name ends in _00000.
  uint64_t number = gfx_rec_replay ? gfx_rec_replay->number : 0;
  SDL_snprintf(path, sizeof path, "%s/%s_%05llu.bmp", folder, name, (unsigned long long)number);
  int32_t w = gfx_scaled(gfx_r.bb_width), h = gfx_scaled(gfx_r.bb_height);
  if (w <= 0 || h <= 0) return false;
  return gfx_save_texture_bmp(cmd, gfx_r.picture, (uint32_t)w, (uint32_t)h, path);
}
