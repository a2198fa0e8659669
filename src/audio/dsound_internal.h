// What the DirectSound hooks share inside the audio layer: each program copy's state, the hook
// form (arguments, result, stack) and checked access to the guest structures the hooks follow.
#pragma once
#include <cstdint>
#include <cstring>

#include "audio/dsound.h"
#include "audio/mixer.h"
#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"

enum {
  DSOUND_NOTICES = 64,
  DSOUND_OBJECT_BYTES = 32,
};

enum {
  DSOUND_STREAM_SLOTS = 32,
};

struct DsoundPacketEntry {
  uint32_t completed_address;  // 0: none, or not in guest memory when queued
  uint32_t status_address;
  uint32_t event;
  uint32_t size;
};

// A live sound stream's host record.
struct DsoundStreamSlot {
  uint32_t object;  // 0: free
  int32_t voice;
  uint32_t max_packets;
  uint32_t callback, callback_context;
  uint32_t unit_bytes;
  uint32_t submitted;
  DsoundPacketEntry entries[MIXER_PACKET_RING];
};

// A buffer voice's 3D values (voice n uses record n - 1).
struct Voice3d {
  uint32_t is_3d;  // made from a 3D buffer description
  float position[3];
  float min_distance, max_distance;
  uint32_t mode;  // 0 normal, 1 head-relative, 2 no 3D processing
};

struct ListenerState {
  float position[3], front[3], top[3];
  float rolloff;
};

// The run-long state of one program copy.
struct DsoundState {
  uint32_t direct_sound;                 // the GuestDirectSound, 0 until the first DirectSoundCreate
  const char *notices[DSOUND_NOTICES];   // feature names already reported, by identity
  int32_t trace;                         // -1 not read yet, 0 off, 1 on
  Voice3d voices_3d[MIXER_VOICE_COUNT];
  ListenerState listener;
  float hrtf_scale;        // the KVR_HRTF divisor; below 0 until read
  uint32_t effects;        // the effects descriptor, 0 until the first DownloadEffectsImage
  DsoundStreamSlot streams[DSOUND_STREAM_SLOTS];
};
extern DsoundState dsound_state[2];

// Per-program guest constants.
struct DsoundProgramConstants {
  uint32_t stream_methods;  // the sound stream's method table
};
extern const DsoundProgramConstants dsound_constants[2];

// ---- the hook form ----
inline uint32_t dsound_arg(int index) { return guest_read32(guest_state().esp + 4 + 4 * (uint32_t)index); }
inline void dsound_pop(int args) { guest_state().esp += 4 + 4 * (uint32_t)args; }
inline void dsound_return(int args, uint32_t eax) {
  guest_state().eax = eax;
  dsound_pop(args);
}

// ---- checked guest access: an unmapped address reads as 0 and is never written ----
inline uint32_t dsound_peek32(uint32_t va) {
  const void *p = va ? guest_ptr(va, 4) : nullptr;
  return p ? guest_load32((const uint8_t *)p) : 0;
}
inline uint16_t dsound_peek16(uint32_t va) {
  const void *p = va ? guest_ptr(va, 2) : nullptr;
  return p ? guest_load16((const uint8_t *)p) : 0;
}
inline bool dsound_poke32(uint32_t va, uint32_t value) {
  void *p = va ? guest_ptr(va, 4) : nullptr;
  if (p) guest_store32((uint8_t *)p, value);
  return p != nullptr;
}
// A tag of four characters in memory order at va.
inline bool dsound_has_tag(uint32_t va, const char tag[4]) {
  const void *p = va ? guest_ptr(va, 4) : nullptr;
  return p && std::memcmp(p, tag, 4) == 0;
}
inline void dsound_put_tag(uint32_t va, const char tag[4]) {
  if (void *p = guest_ptr(va, 4)) std::memcpy(p, tag, 4);
}

// The voice of a live sound buffer, or 0.
uint32_t dsound_buffer_voice_of(uint32_t buffer);

// The voice description of a buffer (3D flag from flags) or of a stream (stereo unless the
// format says mono, never 3D); the data range is left 0.
VoiceFormat dsound_voice_format(uint32_t flags, uint32_t wave, uint32_t bins, bool stream);
// Copies at most 8 pairs of a mix-bin description; the number copied.
int32_t dsound_copy_pairs(uint32_t description, MixerBinPair pairs[MIXER_MAX_PAIRS]);
// Routes a voice by a mix-bin description (pairs by the filling rule, also 0 of them) when the
// voice and the description are not 0, tracing each pair under the object's address; the pairs.
int32_t dsound_route(int32_t voice, uint32_t object, uint32_t description, bool trace,
                     MixerBinPair pairs[MIXER_MAX_PAIRS]);
void dsound_voice_pause(int32_t voice, uint32_t pause);
// ---- 3D sound (each program copy its own records and listener) ----
// A new buffer voice's 3D record: all 0 with the 3D flag given (also at the last Release).
void dsound_voice_3d_reset(int program, int32_t voice, bool is_3d);
int32_t dsound_voice_3d_of(int program, uint32_t buffer);  // the buffer's voice when it is 3D, else 0
// Hands voice n (1..512, marked 3D) its gain and direction for the chosen output.
void dsound_update_voice_3d(int program, int32_t n);
void dsound_update_all_3d(int program);  // every 3D voice, in number order
float dsound_surround_weight(float azimuth, float elevation, float distance);  // the back weight
// The HRTF filters for a direction from the game's tables: taps left ear first, then right.
// False when the index word or its record pair lies outside guest memory.
bool dsound_hrtf_coefficients(int program, float azimuth, float elevation, float scale, bool surround,
                              float taps[62], float delays[2]);
float dsound_hrtf_taps(int program);  // the KVR_HRTF divisor (512 unset), 0 for off; read once

// ---- I3DL2 source levels (buffers and streams) ----
// Logs a source block under label when tracing is on; applies its direct and room levels to voice.
void dsound_i3dl2_source(int program, const char *label, uint32_t object, uint32_t block, int32_t voice);
extern const char *const dsound_format_names[3];  // "pcm8", "pcm16", "adpcm"

// The own data block of a live sound buffer and its size; false (both 0) for anything else.
bool dsound_buffer_block(uint32_t buffer, uint32_t *data, uint32_t *size);

// ---- 5.1 movie soundtracks (dsound_soundtrack.cpp), per program copy ----
struct AixSoundtrack;
// GetSpeakerConfig's soundtrack steps, when the guest return address is the movie player's call.
void dsound_soundtrack_speaker_config(int program);
void dsound_soundtrack_load(int program, uint32_t name);  // guest address of the file name, 0: none
void dsound_soundtrack_bind(int program, uint32_t buffer, uint32_t first_bin);
void dsound_soundtrack_fill(int program, uint32_t buffer, uint32_t a1, uint32_t s1, uint32_t a2, uint32_t s2);
void dsound_soundtrack_forget_buffer(int program, uint32_t buffer);  // at the buffer's last Release
void dsound_soundtrack_reset(int program);               // no soundtrack, every slot free
const AixSoundtrack *dsound_soundtrack(int program);     // the loaded soundtrack (stream count 0: none)

// The instantiations of a hook for both programs.
#define DSOUND_INSTANTIATE(name) \
  template void name<0>(void);   \
  template void name<1>(void);
