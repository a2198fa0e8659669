// Screenshots: the picture of every Nth game frame among the first 300 x N written as a bitmap into
// a folder, and the bitmap writer of GPU textures the captures share.
#pragma once
#include <cstdint>

struct GpuCommandBuffer;
struct GpuTexture;

// The rules from KVR_SCREENSHOT (a folder; null or empty: none) and KVR_SCREENSHOT_EVERY (N when a
// positive integer, else 1). Set at graphics start, before frames are handed over.
void gfx_set_screenshot_rules(const char *folder, const char *every);
const char *gfx_screenshot_folder(void);  // null when none is set
uint32_t gfx_screenshot_every(void);
// A folder is set, the frame's number n is a multiple of N and n <= 300 x N.
bool gfx_is_screenshot_frame(uint64_t number);

// Downloads level `level` of the texture (w x h, 8-bit RGBA) into out (w x h x 4 bytes), rows
// packed: a copy pass on *cmd, which is then submitted with a fence that is waited for (*cmd
// becomes null). False, *cmd untouched, when the transfer buffer cannot be made; false too when
// the submission or the mapping fails.
bool gfx_download_rgba(GpuCommandBuffer **cmd, GpuTexture *texture, uint32_t level, uint32_t width,
                       uint32_t height, uint8_t *out);
// Writes level 0 of an 8-bit RGBA texture as a 32-bit bitmap (red, green, blue, alpha as the GPU
// holds them) to path; submits *cmd as gfx_download_rgba does. False when nothing was written.
bool gfx_save_texture_bmp(GpuCommandBuffer **cmd, GpuTexture *texture, uint32_t width, uint32_t height,
                          const char *path);
// The picture of the frame being presented (after gamma and picture controls, before the window
// pass) at the back buffer's size times the render scale, as "<folder>/<name>_<number>.bmp" with
// the number in at least 5 digits.
bool gfx_save_picture(GpuCommandBuffer **cmd, const char *folder, const char *name);
