#include "kernel/call/hooks.h"

void (*return_to_firmware_hook)(uint32_t routine);
void (*path_observer_hook)(const char *guest_path);
void (*kernel_video_framebuffer_hook)(uint32_t address, uint32_t pitch);
bool (*kernel_video_fmv_playing_hook)(void);
void (*kernel_video_play_fmv_hook)(const char *host_path);
