// The mixer: 512 voices that read sample data straight from guest memory, rendered at 48 kHz in
// float into seven mix bins, spatialised (stereo 3D, HRTF, 5.1 pan), an I3DL2 reverb on the
// reverb send, folded to stereo or 5.1 and played through an SDL2 audio device (or mixed
// silently in real time on the `kvr_audio` thread when no device opens).
//
// Locking: every voice operation and every mixed block holds the one mixer lock (a recursive
// SDL mutex). Packet callbacks run with it held and may call voice operations.
#pragma once
#include <cstddef>
#include <cstdint>

enum {
  MIXER_VOICE_COUNT = 512,
  MIXER_MAX_BLOCK = 256,       // frames per mixed block
  MIXER_RATE = 48000,
  MIXER_BINS = 7,              // 0 FL, 1 FR, 2 C, 3 LFE, 4 BL, 5 BR, 6 reverb send
  MIXER_BIN_STRIDE = 8,        // floats per frame in a bin block (bin 7 is padding)
  MIXER_MAX_PAIRS = 8,
  MIXER_PACKET_RING = 64,
  MIXER_ADPCM_MAX_SAMPLES = 65,
  MIXER_ADPCM_CACHE = 72,      // cache slots per channel
  MIXER_DELAY_RING = 256,      // spatialiser input ring (power of two)
  MIXER_MAX_DELAY = 254,       // largest ear delay in samples the ring can reach
  MIXER_HRTF_TAPS = 31,
};

// ---- records ----

struct MixerBinPair {
  uint32_t bin;
  int32_t volume;  // mB
};

// The description handed to mixer_voice_create.
struct VoiceFormat {
  int32_t format;         // 0 u8 PCM, 1 s16 PCM, 2 Xbox ADPCM; others read as silence
  int32_t channels;       // 1 or 2
  int32_t sample_rate;
  int32_t block_samples;  // ADPCM samples per block and channel; 0 = 64, at most 65
  uint32_t data_address;
  uint32_t data_size;
  int32_t bin_count;      // 0..8
  MixerBinPair bins[MIXER_MAX_PAIRS];
  uint8_t is_3d;
};

struct MixerPacket {
  uint32_t address;
  uint32_t size;
  uint32_t context;
  uint8_t valid;  // the range lies in guest memory; an invalid packet plays silence
};

typedef void (*MixerPacketCallback)(void *context, uint32_t packet_context, bool flushed);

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

// How the mixer reaches guest memory: the host address of guest address 0 and a check that a
// guest range is committed. Without it every voice plays silence.
struct MixerGuestMemory {
  const uint8_t *base;
  bool (*range_ok)(uint32_t address, uint32_t length);
};

// The guest's 48-byte I3DL2 listener block.
struct I3dl2Listener {
  int32_t room;
  int32_t room_hf;
  float room_rolloff_factor;
  float decay_time;
  float decay_hf_ratio;
  int32_t reflections;
  float reflections_delay;
  int32_t reverb;
  float reverb_delay;
  float diffusion;
  float density;
  float hf_reference;
};
static_assert(sizeof(I3dl2Listener) == 48);

// ---- wiring (before mixer_init) ----
void mixer_set_guest_memory(const MixerGuestMemory *memory);  // copied; null clears it
// The settings it reads at each use (audio_3d, master_volume) come from the audio record
// (audio/audio_callbacks.h).

// ---- levels ----
float mixer_millibels_to_gain(int32_t mb);  // 10^(mB/2000); exactly 0 at -10000 and below

// ---- voices (guest threads; each holds the mixer lock) ----
// Returns 1..512, or 0 after "audio: out of voices" (or a refused format, logged).
int32_t mixer_voice_create(const VoiceFormat *format);
void mixer_voice_release(int32_t voice);
void mixer_voice_play(int32_t voice, bool looping);
void mixer_voice_stop(int32_t voice);
void mixer_voice_pause(int32_t voice, bool pause);            // playing <-> paused only
bool mixer_voice_status(int32_t voice, bool *looping);        // playing; looping may be null
uint32_t mixer_voice_position(int32_t voice);                 // byte offset, 0 for no voice
void mixer_voice_set_position(int32_t voice, uint32_t byte_offset);
// New sample data; position 0. A range outside guest memory plays silence (logged).
void mixer_voice_set_buffer(int32_t voice, uint32_t address, uint32_t size);
void mixer_voice_set_loop_region(int32_t voice, uint32_t start_bytes, uint32_t length_bytes);
void mixer_voice_set_frequency(int32_t voice, uint32_t frequency);  // 0 = the source rate
void mixer_voice_set_volume(int32_t voice, int32_t mb);
void mixer_voice_set_headroom(int32_t voice, int32_t mb);    // attenuation, positive mB
void mixer_voice_set_mixbins(int32_t voice, const MixerBinPair *pairs, int32_t count);
void mixer_voice_set_i3dl2_levels(int32_t voice, int32_t direct_mb, int32_t room_mb);
void mixer_voice_set_send(int32_t voice, float gain);
void mixer_voice_set_pan(int32_t voice, float left, float right);  // turns 3D modes off
void mixer_voice_set_stereo_3d(int32_t voice, float gain, float lateral, float front);
void mixer_voice_set_hrtf(int32_t voice, float gain, const float taps[62], const float delays[2],
                          float front_weight, float back_weight);
void mixer_voice_set_surround_pan(int32_t voice, float gain, float lateral, float front);
void mixer_voice_set_callback(int32_t voice, MixerPacketCallback callback, void *context);
// Queues a packet; false when 64 are queued or no voice. A bad range queues a silent packet.
bool mixer_voice_submit(int32_t voice, uint32_t address, uint32_t size, uint32_t packet_context);
int32_t mixer_voice_queued(int32_t voice);
void mixer_voice_flush(int32_t voice);       // retires every packet (flushed), position 0
uint32_t mixer_voice_block_bytes(int32_t voice);  // ADPCM block or PCM frame bytes; 1 for none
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

// ---- mixing and output ----
// Starts the mixer once (device, or the silent kvr_audio thread when none opens); true.
bool mixer_init(void);
void mixer_shutdown(void);    // closes the output, stops kvr_audio, finishes the dump; init may follow
void mixer_set_paused(bool paused);  // paused: silence, no voice advances, no packet completes
bool mixer_paused(void);
// Main thread: stereo <-> 5.1 when audio_3d asks for the other layout; a device that cannot be
// reopened is replaced by silent mixing. Never called with the mixer lock held.
void mixer_apply_output_setting(void);
void mixer_set_listener(const I3dl2Listener *listener);
// Renders one block (frames 1..256, channels 2 or 6), interleaved, clamped, before master volume.
void mixer_mix(float *out, int32_t frames, int32_t channels);
// Frames of the next block for a request of wanted_bytes: at least 1, at most 256.
int32_t mixer_chunk_frames(int64_t wanted_bytes, int32_t channels);
// Fills an SDL2 device buffer of len bytes opened with (intptr) channels as user data.
void mixer_device_callback(void *userdata, uint8_t *stream, int len);
bool mixer_open_output(void);    // opens and starts the device; false on failure
int32_t mixer_output_channels(void);
bool mixer_has_device(void);
bool mixer_silent_running(void);  // the kvr_audio thread is mixing
void mixer_write_wav_header(void);

// ---- diagnostics ----
struct MixerStats {
  float peak;           // largest absolute sample since the last report
  uint64_t clipped;     // samples beyond +-1 since the last report
  uint64_t frames;      // frames since the last report
};
MixerStats mixer_stats(void);
void mixer_report_stats(void);            // logs the once-a-second report and resets
void mixer_set_solo_size(int32_t size);   // overrides KVR_AUDIO_SOLO (0 = off)
uint64_t mixer_frames_mixed(void);        // frames rendered by mixer_mix since start
