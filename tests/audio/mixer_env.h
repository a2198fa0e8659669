// Environment changes in tests whose mixer may be running on its own thread.
#pragma once
#include <SDL2/SDL.h>

#include <cstdint>
#include <cstdlib>

#include "audio/mixer.h"

// Sets (or, with a null value, removes) a variable once the mixing thread, when one runs, has
// mixed since the call: by then it is past its start, where SDL's audio thread reads its hints
// from the environment. glibc's setenv may move the environment while another thread's getenv
// walks it, which crashes the reader.
inline void mixer_test_setenv(const char *name, const char *value) {
  if (mixer_has_device() || mixer_silent_running()) {
    const uint64_t before = mixer_frames_mixed();
    for (int i = 0; i < 2000 && mixer_frames_mixed() == before; i++) SDL_Delay(1);
  }
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}
