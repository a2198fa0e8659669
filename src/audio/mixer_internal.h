// State shared by the mixer's source files (voices, rendering, output). Not for other modules.
#pragma once
#include <SDL2/SDL.h>
#include <xmmintrin.h>

#include "audio/mixer.h"

extern MixerVoice g_mixer_voices[MIXER_VOICE_COUNT];
extern MixerGuestMemory g_mixer_guest;

void mixer_lock(void);    // the one recursive mixer lock, made on first use
void mixer_unlock(void);
// The voice record for a number, or null when outside 1..512 or not in use. Lock held.
MixerVoice *mixer_voice_get(int32_t voice);
// True when a guest range lies in guest memory (and guest memory is known).
bool mixer_guest_range_ok(uint32_t address, uint32_t size);
float mixer_sanitize(float value, float fallback);  // non-finite -> fallback
// A guest-supplied gain: non-finite -> 0, magnitude at most 10000, so no product of gains and
// samples can overflow into the reverb's feedback.
float mixer_sanitize_gain(float gain);

// Spatialises n mono samples of a voice into left and right ear signals; the same results as
// n calls of mixer_voice_spatialize, computed a block at a time.
void mixer_spatialize_block(MixerVoice *v, const float *mono, int32_t n, float *left, float *right);
