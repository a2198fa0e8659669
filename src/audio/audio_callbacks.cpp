// The audio layer's record of start-up's settings and folders.
#include "audio/audio_callbacks.h"

#include <atomic>

static const int32_t default_audio_3d = 0, default_master_volume = 100;
static const uint8_t default_audio_hrtf = 1;
static const char *no_folder(void) { return ""; }
static const AudioCallbacks defaults = {&default_audio_3d, &default_audio_hrtf, &default_master_volume, no_folder, nullptr};

static std::atomic<const AudioCallbacks *> registered{&defaults};

void audio_set_callbacks(const AudioCallbacks *callbacks) { registered.store(callbacks ? callbacks : &defaults); }

const AudioCallbacks *audio_callbacks(void) { return registered.load(std::memory_order_acquire); }
