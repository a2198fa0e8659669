// The mixer's internals, shared by its source files (voices, rendering, spatialisation, reverb,
// output) and its tests: the voice record, the reverb state, and the functions called with the lock
// held. Other layers use mixer.h.
#pragma once
#include <SDL2/SDL.h>
#include <xmmintrin.h>

#include "audio/mixer.h"

// ---- records ----

struct MixerPacket {
  uint32_t address;
  uint32_t size;
  uint32_t context;
  uint8_t valid;  // the range lies in guest memory; an invalid packet plays silence
};

// The mixer's record of one voice.
struct MixerVoice {
  uint8_t in_use;
  VoiceFormat fmt;
  uint8_t data_valid;  // data_address/data_size lie in guest memory (else silence)
  uint8_t playing, looping, paused;
  double position;
  uint32_t loop_start, loop_length;
  float volume_gain, headroom_gain;
  float pan_left, pan_right;
  uint8_t surround_mode;
  float speaker_gains[6];
  uint8_t itd_mode;
  float delay_target[2], delay_current[2];
  float shadow_b0[2], shadow_b1[2], shadow_a1[2];
  float shadow_x1[2], shadow_y1[2];
  float rear_lowpass[2];
  float rear_mix;
  float delay_ring[MIXER_DELAY_RING];
  uint32_t delay_count;
  uint8_t hrtf_mode;
  float hrtf_front, hrtf_back;
  float hrtf_taps[2][MIXER_HRTF_TAPS];     // left ear first
  float hrtf_history[2][MIXER_HRTF_TAPS];  // filter input per ear, newest first
  float direct_gain, room_gain, send_gain;
  double step;
  float gain_rows[2][MIXER_BIN_STRIDE];
  int32_t adpcm_block;  // decoded block in adpcm_cache, -1 for none
  int16_t adpcm_cache[2 * MIXER_ADPCM_CACHE];
  int32_t adpcm_prev_block;  // the block decoded before it, kept for reads across a block boundary
  int16_t adpcm_prev_cache[2 * MIXER_ADPCM_CACHE];
  uint8_t stream_mode;
  MixerPacket packets[MIXER_PACKET_RING];
  int32_t packet_head, packet_count;
  MixerPacketCallback packet_callback;
  void *packet_context;
};

extern MixerVoice g_mixer_voices[MIXER_VOICE_COUNT];
extern MixerGuestMemory g_mixer_guest;

// ---- lock and voice table ----
void mixer_lock(void);    // the one recursive mixer lock, made on first use
void mixer_unlock(void);
// The voice record for a number, or null when outside 1..512 or not in use. Lock held.
MixerVoice *mixer_voice_get(int32_t voice);
// True when a guest range lies in guest memory (and guest memory is known).
bool mixer_guest_range_ok(uint32_t address, uint32_t size);
void mixer_reset_reports(void);  // the voices' bounded warnings count from zero again (as at start)
float mixer_sanitize(float value, float fallback);  // non-finite -> fallback
// A guest-supplied gain: non-finite -> 0, magnitude at most 10000, so no product of gains and
// samples can overflow into the reverb's feedback.
float mixer_sanitize_gain(float gain);

// Spatialises n mono samples of a voice into left and right ear signals; the same results as
// n calls of mixer_voice_spatialize, computed a block at a time.
void mixer_spatialize_block(MixerVoice *v, const float *mono, int32_t n, float *left, float *right);
// A copy of the voice record (under the lock); false for no voice. For diagnostics and tests.
bool mixer_voice_snapshot(int32_t voice, MixerVoice *out);

// ---- voice rendering (mixing thread, lock held) ----
// bins: frames x MIXER_BIN_STRIDE floats, added to.
void mixer_mix_buffer_voice(MixerVoice *v, float *bins, int32_t frames);
void mixer_mix_stream_voice(MixerVoice *v, float *bins, int32_t frames);
float mixer_voice_sample(MixerVoice *v, int32_t channel, uint32_t frame);  // in [-1, 1)
void mixer_decode_adpcm_block(MixerVoice *v, int32_t block);  // the previous block is kept
void mixer_adpcm_forget(MixerVoice *v);  // new data: no decoded block is valid
void mixer_voice_complete_packet(MixerVoice *v, bool flushed);
uint32_t mixer_voice_length_frames(const MixerVoice *v);
int32_t mixer_adpcm_block_samples(const MixerVoice *v);  // effective samples per block

// ---- spatialisation (lock held) ----
void mixer_voice_stereo_3d(MixerVoice *v, float gain, float lateral, float front);
void mixer_head_shadow(MixerVoice *v, int32_t ear, float x);
void mixer_voice_hrtf(MixerVoice *v, float gain, const float taps[62], const float delays[2],
                      float front_weight, float back_weight);
void mixer_voice_surround_pan(MixerVoice *v, float gain, float lateral, float front);
void mixer_voice_spatialize(MixerVoice *v, float s, float *left, float *right);
void mixer_voice_rebuild(MixerVoice *v);  // recomputes the gain rows

// ---- I3DL2 reverb (lock held) ----
struct ReverbState {
  I3dl2Listener params;
  uint8_t listener_set, active;
  int32_t rate;  // 0 until the first reverb_process
  float room_gain, room_filter;
  float reflections_gain, late_gain;
  int32_t early_delays[6];
  int32_t late_delay;
  float diffusion_gain;
  int32_t line_lengths[8];
  float line_gains[8], line_filters[8];
  float input_state;
  float input_line[32768];
  int32_t input_index;
  float allpass[4][512];
  int32_t allpass_index[4];
  float lines[8][4096];
  int32_t line_index[8];
  float line_state[8];
};
float reverb_millibels_to_gain(int32_t mb);
// Copies the block (non-finite floats replaced by I3DL2 defaults); derives when a rate exists.
void reverb_set_listener(const I3dl2Listener *listener);
// Adds the reverb of each send sample to out (frames x 2, left and right).
void reverb_process(const float *send, float *out, int32_t frames, int32_t rate);
void reverb_update(void);
float reverb_lowpass_coefficient(float gain, float omega);
float reverb_delay_tap(int32_t delay);
const ReverbState *reverb_state(void);  // read-only view
void reverb_reset(void);                // all zero, no listener (as at start)

// ---- output (the mixer's own files) ----
// Frames of the next block for a request of wanted_bytes: at least 1, at most 256.
int32_t mixer_chunk_frames(int64_t wanted_bytes, int32_t channels);
// Fills an SDL2 device buffer of len bytes opened with (intptr) channels as user data.
void mixer_device_callback(void *userdata, uint8_t *stream, int len);
bool mixer_open_output(void);    // opens and starts the device; false on failure
void mixer_write_wav_header(void);
