// The mixer: 512 voices that read sample data straight from guest memory, rendered at 48 kHz in
// float into seven mix bins, spatialised (stereo 3D, HRTF, 5.1 pan), an I3DL2 reverb on the
// reverb send, folded to stereo or 5.1 and played through an SDL2 audio device (or mixed
// silently in real time on the `kvr_audio` thread when no device opens).
//
// Locking: every voice operation and every mixed block holds the one mixer lock (a recursive
// host mutex). Packet callbacks run with it held and may call voice operations.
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

typedef void (*MixerPacketCallback)(void *context, uint32_t packet_context, bool flushed);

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
int32_t mixer_output_channels(void);
bool mixer_has_device(void);
bool mixer_silent_running(void);  // the kvr_audio thread is mixing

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
