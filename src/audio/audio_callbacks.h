// What the audio layer takes from start-up, registered by it before the title runs: the settings
// the DirectSound emulation and the mixer read, each a pointer to the live field (read in place at
// every use, without a lock and without caching), and the game folder.
#pragma once
#include <cstdint>

struct AudioCallbacks {
  const int32_t *audio_3d;           // 0 speakers, 1 headphones, 2 surround (6 output channels)
  const uint8_t *audio_hrtf;         // HRTF on every 3D voice
  const int32_t *master_volume;      // 0..100, read at every audio callback
  const char *(*game_folder)(void);  // the game files' folder (the movie soundtracks), never null
  void (*movie_probe)(uint32_t name);  // the picture size of the movie named at a guest address; may be null
};

void audio_set_callbacks(const AudioCallbacks *callbacks);  // kept, not copied; null: the defaults
const AudioCallbacks *audio_callbacks(void);  // never null: speakers, HRTF on, volume 100, no folder, no probe
