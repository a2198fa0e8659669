// Calls the kernel makes out to start-up, which installs them; null until then.
#pragma once
#include <cstdint>

// HalReturnToFirmware calls it with the routine number before it ends the process.
extern void (*return_to_firmware_hook)(uint32_t routine);
// The path translation calls it with every guest path it maps, before mapping it.
extern void (*path_observer_hook)(const char *guest_path);
// The display mode's frame buffer (window address) and pitch, for the video layer (its
// set-framebuffer and framebuffer-window entries).
extern void (*kernel_video_framebuffer_hook)(uint32_t address, uint32_t pitch);
// Whether a full-motion video is playing; the return to the firmware waits for it to finish.
extern bool (*kernel_video_fmv_playing_hook)(void);
// Plays the full-motion video file at the host path (RECOMP_FMV_HOST: a title opening a .wmv file).
extern void (*kernel_video_play_fmv_hook)(const char *host_path);
