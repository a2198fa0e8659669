// The video back-end entries and their installation into the kernel's call-outs.
#include "d3d/video.h"

#include <SDL2/SDL.h>

#include "guest/report.h"
#include "kernel/call/hooks.h"

// Answers the kernel's display call-outs without showing anything: frame buffer addresses, flips
// and titles are dropped, and no movie is reported as playing. The kernel gets here through the
// hook pointers set by video_install_kernel_callouts.
static ReportCounter window_logged, fmv_logged;

void video_set_framebuffer(uint32_t, uint32_t) {}
void video_show_framebuffer(uint32_t, uint32_t) {}
void video_flip(uint64_t) {}

void video_framebuffer_window(void) {
  if (report_once(&window_logged)) video_not_implemented("framebuffer window");
}

// Logs on each call; video_framebuffer_window limits itself to one line with its own counter.
void video_not_implemented(const char *what) { SDL_Log("video: %s requested (not implemented yet)", what); }

void video_set_title(const uint16_t *) {}

bool video_fmv_playing(void) { return false; }

int32_t video_play_fmv(const char *host_path) {
  if (report_once(&fmv_logged)) SDL_Log("video: title asked to play %s (FMV not implemented yet)", host_path);
  return -1;
}

// The display mode's frame buffer also asks for the window it is shown in.
static void framebuffer_callout(uint32_t address, uint32_t pitch) {
  video_set_framebuffer(address, pitch);
  video_framebuffer_window();
}

// Adapts to a hook that returns nothing, so the -1 is discarded.
static void play_fmv_callout(const char *host_path) { (void)video_play_fmv(host_path); }

void video_install_kernel_callouts(void) {
  kernel_video_framebuffer_hook = framebuffer_callout;
  kernel_video_fmv_playing_hook = video_fmv_playing;
  kernel_video_play_fmv_hook = play_fmv_callout;
}

// Rearms the counters only; installed hooks stay in place.
void video_reset_for_test(void) {
  report_reset(&window_logged);
  report_reset(&fmv_logged);
}
