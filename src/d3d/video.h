// The video back-end entries: the display events the kernel emulation and the push-buffer
// executor report. The picture comes from the Direct3D layer and the renderer, so the entries only
// accept their arguments and, where stated, log once. One copy serves both guest programs; any
// thread may call them.
#pragma once
#include <cstdint>

void video_set_framebuffer(uint32_t address, uint32_t pitch);   // display-mode set, software clear, flip
void video_show_framebuffer(uint32_t address, uint32_t pitch);  // flip
void video_flip(uint64_t flips);                                // flips counted since the previous call
void video_framebuffer_window(void);       // the first call logs "framebuffer window" as not implemented
void video_not_implemented(const char *what);  // "video: %s requested (not implemented yet)"
void video_set_title(const uint16_t *name);    // the certificate's title, UTF-16, 40 characters
bool video_fmv_playing(void);                  // never: no movie plays on the host
// A ".wmv" file the guest opens (host path): the first call logs it; always -1 (not played).
int32_t video_play_fmv(const char *host_path);

// Installs the entries as the kernel's video call-outs (the display mode's frame buffer, whether a
// movie plays, a movie to play).
void video_install_kernel_callouts(void);
void video_reset_for_test(void);  // the two one-shot lines log again
