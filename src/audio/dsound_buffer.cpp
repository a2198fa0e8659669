// Sound buffers: each one a mixer voice and a 32-byte "KVRF" object in guest memory
// {tag, voice, reference count, own data block, its size}. The voice reads the samples straight
// from guest memory.
#include <SDL2/SDL.h>

#include <algorithm>

#include "audio/dsound_internal.h"
#include "kernel/memory/heap.h"

// Byte offsets into the guest object, whose tag sits at +0; DESC_3D is a bit of the creation
// flags, not an offset. BUFFER_DATA and BUFFER_SIZE keep describing the block allocated at
// creation, even after SetBufferData points the voice at other memory.
enum : uint32_t {
  BUFFER_VOICE = 4,
  BUFFER_COUNT = 8,
  BUFFER_DATA = 12,
  BUFFER_SIZE = 16,
  DESC_3D = 0x10,
};

// The check the hooks here rely on: a pointer without the tag gives 0, which callers take as "not
// a live buffer", so a voice number is never 0.
uint32_t dsound_buffer_voice_of(uint32_t buffer) {
  return dsound_has_tag(buffer, "KVRF") ? dsound_peek32(buffer + BUFFER_VOICE) : 0;
}

// Both outputs are always written. A buffer created with size 0 is live yet yields data 0 and size
// 0, so a true result alone does not promise a block.
bool dsound_buffer_block(uint32_t buffer, uint32_t *data, uint32_t *size) {
  bool live = dsound_buffer_voice_of(buffer) != 0;
  *data = live ? dsound_peek32(buffer + BUFFER_DATA) : 0;
  *size = live ? dsound_peek32(buffer + BUFFER_SIZE) : 0;
  return live;
}

// Indexed by VoiceFormat::format, so the order must match the 0, 1 and 2 that dsound_voice_format
// assigns.
const char *const dsound_format_names[3] = {"pcm8", "pcm16", "adpcm"};

// The description is {count, address of the pairs}, 8 bytes per pair. The count comes from the
// guest, so MIXER_MAX_PAIRS caps it, and the unsigned comparison keeps a count such as 0xFFFFFFFF
// large instead of negative. Returns how many pairs were filled; the rest of the array is
// untouched.
int32_t dsound_copy_pairs(uint32_t description, MixerBinPair pairs[MIXER_MAX_PAIRS]) {
  uint32_t count = dsound_peek32(description), at = dsound_peek32(description + 4);
  int32_t n = 0;
  while (n < MIXER_MAX_PAIRS && (uint32_t)n < count && at) {
    const void *p = guest_ptr(at + 8 * (uint32_t)n, 8);
    if (!p) break;  // the rest of the pairs lie outside guest memory
    std::memcpy(&pairs[n], p, 8);
    n++;
  }
  return n;
}

// Without a readable wave header the result is 16-bit PCM at 48000 Hz, mono for a buffer and
// stereo for a stream.
VoiceFormat dsound_voice_format(uint32_t flags, uint32_t wave, uint32_t bins, bool stream) {
  VoiceFormat f{};
  f.format = 1;
  f.channels = stream ? 2 : 1;
  f.sample_rate = 48000;
  if (wave && guest_ptr(wave, 18)) {
    uint16_t tag = dsound_peek16(wave), channels = dsound_peek16(wave + 2), bits = dsound_peek16(wave + 14);
    // Odd channel counts fall to the default of each kind: 6 channels become 1 for a buffer and 2
    // for a stream.
    f.channels = stream ? (channels == 1 ? 1 : 2) : (channels == 2 ? 2 : 1);
    f.sample_rate = (int32_t)dsound_peek32(wave + 4);
    if (tag == 0x69) {
      f.format = 2;
      // The samples-per-block word at +18 belongs to the header only when the extra size is at
      // least 2; otherwise 64 is used.
      uint16_t extra = dsound_peek16(wave + 16);
      // The mixer decodes at most 65 samples per channel and block.
      f.block_samples = extra < 2 ? 64 : std::min<int32_t>(dsound_peek16(wave + 18), MIXER_ADPCM_MAX_SAMPLES);
    } else {
      if (tag != 1) SDL_Log(stream ? "dsound: stream format 0x%04x, treating as PCM" : "dsound: unknown wave format 0x%04x, treating as PCM", tag);
      f.format = bits == 8 ? 0 : 1;
    }
  }
  f.bin_count = bins ? dsound_copy_pairs(bins, f.bins) : 0;
  // A missing list and a list with count 0 both mean bins 0 and 1 at volume 0. A nonzero count
  // whose pairs cannot be read does not take this default and keeps bin_count 0.
  if (!bins || dsound_peek32(bins) == 0) {
    f.bin_count = 2;
    f.bins[0] = {0, 0};
    f.bins[1] = {1, 0};
  }
  f.is_3d = !stream && (flags & DESC_3D) != 0;
  return f;
}

// Takes the data block, the voice and the object in that order, and writes the caller's pointer
// only once all three exist, so a failed call leaves that pointer unchanged.
template <int Program>
void dsound_hook_CreateSoundBuffer(void) {
  uint32_t description = dsound_arg(1), out = dsound_arg(2);
  if (!description || !out || !guest_ptr(description, 20) || !guest_ptr(out, 4))
    return dsound_return(4, DSOUND_INVALID_CALL);
  uint32_t flags = dsound_peek32(description + 4), size = dsound_peek32(description + 8);
  VoiceFormat f = dsound_voice_format(flags, dsound_peek32(description + 12), dsound_peek32(description + 16), false);
  uint32_t data = 0;
  // Size 0 is valid: the buffer gets no block of its own and is expected to receive samples
  // through SetBufferData. Lock refuses such a buffer.
  if (size) {
    data = dsound_guest_alloc_zeroed(size);
    if (!data) return dsound_return(4, DSOUND_OUT_OF_MEMORY);
  }
  f.data_address = data;
  f.data_size = size;
  int32_t voice = mixer_voice_create(&f);
  // Skipped when no voice was granted, so the single test on object below covers both failures.
  uint32_t object = voice ? dsound_guest_alloc_zeroed(DSOUND_OBJECT_BYTES) : 0;
  if (!object) {  // give back what this creation took
    if (voice) mixer_voice_release(voice);
    xbox_GuestFree(data);
    return dsound_return(4, DSOUND_OUT_OF_MEMORY);
  }
  dsound_put_tag(object, "KVRF");
  // Voice numbers are reused, so the record must be cleared of its last owner's values. The zero
  // distances set here act as a minimum of 1 and a maximum of 1e9 in dsound_update_voice_3d.
  dsound_voice_3d_reset(Program, voice, f.is_3d);
  dsound_poke32(object + BUFFER_VOICE, (uint32_t)voice);
  dsound_poke32(object + BUFFER_COUNT, 1);
  dsound_poke32(object + BUFFER_DATA, data);
  dsound_poke32(object + BUFFER_SIZE, size);
  dsound_poke32(out, object);
  if (dsound_trace_enabled(Program)) {
    SDL_Log("dsound: CreateSoundBuffer voice %d", voice);
    SDL_Log("dsound: CreateSoundBuffer flags 0x%x, %u bytes, %s %u ch %u Hz, %d bins -> 0x%08x", flags, size,
            dsound_format_names[f.format], (unsigned)f.channels, (unsigned)f.sample_rate, f.bin_count, object);
    for (int32_t i = 0; i < f.bin_count; i++)
      SDL_Log("dsound:   0x%08x bin %u volume %d", object, f.bins[i].bin, f.bins[i].volume);
  }
  dsound_return(4, DSOUND_OK);
}
// The header only declares the hook templates, so the copies that the hook table points to have to
// be instantiated here, beside the definition.
DSOUND_INSTANTIATE(dsound_hook_CreateSoundBuffer)

template <int Program>
void dsound_hook_buffer_add_ref(void) {
  uint32_t buffer = dsound_arg(0), count = 0;
  if (dsound_buffer_voice_of(buffer)) {
    count = dsound_peek32(buffer + BUFFER_COUNT) + 1;
    dsound_poke32(buffer + BUFFER_COUNT, count);
  }
  dsound_return(1, count);
}
DSOUND_INSTANTIATE(dsound_hook_buffer_add_ref)

template <int Program>
void dsound_hook_Release(void) {
  uint32_t buffer = dsound_arg(0), voice = dsound_buffer_voice_of(buffer), count = 0;
  // A count already at 0 is left alone, so it cannot wrap round to 0xFFFFFFFF.
  if (voice && (count = dsound_peek32(buffer + BUFFER_COUNT)) != 0) {
    dsound_poke32(buffer + BUFFER_COUNT, --count);
    if (count == 0) {
      // The order matters: the soundtrack and 3D records go while the object is still valid, and
      // the voice goes before the data block because it reads its samples from that memory.
      dsound_soundtrack_forget_buffer(Program, buffer);
      dsound_voice_3d_reset(Program, (int32_t)voice, false);
      mixer_voice_release((int32_t)voice);
      // Clearing the tag makes dsound_buffer_voice_of answer 0 for a pointer the game still holds.
      dsound_poke32(buffer, 0);
      // Only the buffer's own block is freed, never memory passed to SetBufferData. The address is
      // read from the object, so the object must be freed last.
      xbox_GuestFree(dsound_peek32(buffer + BUFFER_DATA));
      xbox_GuestFree(buffer);
    }
  }
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: Release 0x%08x (voice %d) -> %u", buffer, (int)voice, count);
  dsound_return(1, count);
}
DSOUND_INSTANTIATE(dsound_hook_Release)

template <int Program>
void dsound_hook_SetBufferData(void) {
  uint32_t buffer = dsound_arg(0), address = dsound_arg(1), size = dsound_arg(2);
  int32_t voice = (int32_t)dsound_buffer_voice_of(buffer);
  // Redirects the voice alone; the object's own block stays allocated, and Lock keeps handing out
  // that one.
  if (voice) mixer_voice_set_buffer(voice, address, size);
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: SetBufferData 0x%08x: 0x%08x, %u bytes", buffer, address, size);
  dsound_return(3, voice ? DSOUND_OK : DSOUND_INVALID_CALL);
}
DSOUND_INSTANTIATE(dsound_hook_SetBufferData)

template <int Program>
void dsound_hook_Lock(void) {
  uint32_t buffer = dsound_arg(0), offset = dsound_arg(1), bytes = dsound_arg(2), flags = dsound_arg(7);
  int32_t voice = (int32_t)dsound_buffer_voice_of(buffer);
  uint32_t d = voice ? dsound_peek32(buffer + BUFFER_DATA) : 0, s = voice ? dsound_peek32(buffer + BUFFER_SIZE) : 0;
  // Also keeps a zero size away from the modulo below.
  if (!voice || !d || !s) return dsound_return(8, DSOUND_INVALID_CALL);
  // Flag 2 locks the whole buffer and wins over flag 1, which replaces the given offset with the
  // voice's current position.
  if (flags & 2) {
    offset = 0;
    bytes = s;
  } else if (flags & 1) {
    offset = mixer_voice_position(voice);
  }
  offset %= s;
  // The range may run past the end and continue at the start. With s 1000, offset 800 and 500
  // bytes, first is 200 and second is 300. Capping n at s keeps the two spans from overlapping.
  uint32_t n = std::min(bytes, s), first = std::min(n, s - offset), second = n - first;
  if (dsound_trace_enabled(Program))
    SDL_Log("dsound: Lock 0x%08x offset %u, %u bytes, flags 0x%x", buffer, offset, n, flags);
  dsound_poke32(dsound_arg(3), d + offset);
  dsound_poke32(dsound_arg(4), first);
  // A range that does not wrap reports a null second pointer with length 0.
  dsound_poke32(dsound_arg(5), second ? d : 0);
  dsound_poke32(dsound_arg(6), second);
  dsound_return(8, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_Lock)

// A movie buffer's soundtrack is written over what the game wrote; ordinary buffers need nothing.
template <int Program>
void dsound_hook_unlock(void) {
  // The arguments after the buffer are the two spans as Lock handed them out.
  dsound_soundtrack_fill(Program, dsound_arg(0), dsound_arg(1), dsound_arg(2), dsound_arg(3), dsound_arg(4));
  dsound_return(5, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_unlock)

template <int Program>
void dsound_hook_Play(void) {
  uint32_t buffer = dsound_arg(0), flags = dsound_arg(3);
  int32_t voice = (int32_t)dsound_buffer_voice_of(buffer);
  if (voice) {
    // Flag 4 rewinds before starting; without it the position is left alone. Flag 2 asks for
    // looping.
    if (flags & 4) mixer_voice_set_position(voice, 0);
    mixer_voice_play(voice, (flags & 2) != 0);
  }
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: Play 0x%08x flags 0x%x", buffer, flags);
  dsound_return(4, voice ? DSOUND_OK : DSOUND_INVALID_CALL);
}
DSOUND_INSTANTIATE(dsound_hook_Play)

template <int Program>
void dsound_hook_Stop(void) {
  uint32_t buffer = dsound_arg(0);
  // The position is not reset here; a rewind takes Play with flag 4 or set_current_position.
  if (int32_t voice = (int32_t)dsound_buffer_voice_of(buffer)) mixer_voice_stop(voice);
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: Stop 0x%08x", buffer);
  dsound_return(1, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_Stop)

void dsound_voice_pause(int32_t voice, uint32_t pause) {
  // Voice 0, the lookup's answer for anything but a live buffer, is ignored.
  if (voice) mixer_voice_pause(voice, pause != 0);
}

template <int Program>
void dsound_hook_Pause(void) {
  uint32_t buffer = dsound_arg(0), pause = dsound_arg(1);
  dsound_voice_pause((int32_t)dsound_buffer_voice_of(buffer), pause);
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: Pause 0x%08x %u", buffer, pause);
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_Pause)

template <int Program>
void dsound_hook_SetLoopRegion(void) {
  uint32_t buffer = dsound_arg(0), start = dsound_arg(1), length = dsound_arg(2);
  if (int32_t voice = (int32_t)dsound_buffer_voice_of(buffer)) mixer_voice_set_loop_region(voice, start, length);
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: SetLoopRegion 0x%08x %u, %u bytes", buffer, start, length);
  dsound_return(3, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_SetLoopRegion)

template <int Program>
void dsound_hook_GetStatus(void) {
  uint32_t buffer = dsound_arg(0);
  int32_t voice = (int32_t)dsound_buffer_voice_of(buffer);
  bool looping = false, playing = voice && mixer_voice_status(voice, &looping);
  // Bit 0 means playing and bit 2 looping, so a looping voice reports 5. Looping is never reported
  // for a stopped voice.
  uint32_t status = playing ? (looping ? 5u : 1u) : 0u;
  dsound_poke32(dsound_arg(1), status);
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: GetStatus 0x%08x -> %s", buffer, playing ? "playing" : "stopped");
  dsound_return(2, voice ? DSOUND_OK : DSOUND_INVALID_CALL);
}
DSOUND_INSTANTIATE(dsound_hook_GetStatus)

template <int Program>
void dsound_hook_GetCurrentPosition(void) {
  uint32_t buffer = dsound_arg(0);
  int32_t voice = (int32_t)dsound_buffer_voice_of(buffer);
  // The mixer gives one position, which serves as both the play and the write cursor.
  uint32_t position = voice ? mixer_voice_position(voice) : 0;
  dsound_poke32(dsound_arg(1), position);
  dsound_poke32(dsound_arg(2), position);
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: GetCurrentPosition 0x%08x -> %u", buffer, position);
  dsound_return(3, voice ? DSOUND_OK : DSOUND_INVALID_CALL);
}
DSOUND_INSTANTIATE(dsound_hook_GetCurrentPosition)

template <int Program>
void dsound_hook_set_current_position(void) {
  if (int32_t voice = (int32_t)dsound_buffer_voice_of(dsound_arg(0))) mixer_voice_set_position(voice, dsound_arg(1));
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_set_current_position)

template <int Program>
void dsound_hook_SetVolume(void) {
  uint32_t buffer = dsound_arg(0);
  // The guest's word is a signed level in hundredths of a decibel: 0xFFFFFC18 is -1000, or -10 dB.
  int32_t mb = (int32_t)dsound_arg(1);
  if (int32_t voice = (int32_t)dsound_buffer_voice_of(buffer)) mixer_voice_set_volume(voice, mb);
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: SetVolume 0x%08x %d", buffer, mb);
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_SetVolume)

template <int Program>
void dsound_hook_SetHeadroom(void) {
  uint32_t buffer = dsound_arg(0), headroom = dsound_arg(1);
  if (int32_t voice = (int32_t)dsound_buffer_voice_of(buffer)) mixer_voice_set_headroom(voice, (int32_t)headroom);
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: SetHeadroom 0x%08x %u", buffer, headroom);
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_SetHeadroom)

template <int Program>
void dsound_hook_SetFrequency(void) {
  uint32_t buffer = dsound_arg(0), hz = dsound_arg(1);
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: SetFrequency 0x%08x %u Hz", buffer, hz);
  if (int32_t voice = (int32_t)dsound_buffer_voice_of(buffer)) mixer_voice_set_frequency(voice, hz);
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_SetFrequency)

int32_t dsound_route(int32_t voice, uint32_t object, uint32_t description, bool trace, MixerBinPair pairs[MIXER_MAX_PAIRS]) {
  // With no voice or no description the mixer is not called and pairs stays unwritten, so callers
  // may read only the first n entries. An empty list does reach the mixer, as 0 pairs, without the
  // default bins used at creation.
  int32_t n = 0;
  if (voice && description) {
    n = dsound_copy_pairs(description, pairs);
    mixer_voice_set_mixbins(voice, pairs, n);
  }
  if (trace)
    for (int32_t i = 0; i < n; i++) SDL_Log("dsound:   0x%08x bin %u volume %d", object, pairs[i].bin, pairs[i].volume);
  return n;
}

template <int Program>
static void dsound_set_mix_bins(void) {
  uint32_t buffer = dsound_arg(0);
  MixerBinPair pairs[MIXER_MAX_PAIRS];
  int32_t n = dsound_route((int32_t)dsound_buffer_voice_of(buffer), buffer, dsound_arg(1), dsound_trace_enabled(Program), pairs);
  // The n > 0 test must come first, since pairs[0] is uninitialised otherwise. The first pair's
  // bin is what ties the buffer to a soundtrack channel.
  if (n > 0 && dsound_movie51_enabled()) dsound_soundtrack_bind(Program, buffer, pairs[0].bin);
  dsound_return(2, DSOUND_OK);
}

template <int Program>
void dsound_hook_set_mix_bins(void) {
  dsound_set_mix_bins<Program>();
}
DSOUND_INSTANTIATE(dsound_hook_set_mix_bins)

template <int Program>
void dsound_hook_set_mix_bins_2(void) {
  // Same behaviour at a second guest address, which only program 0 has.
  dsound_set_mix_bins<Program>();
}
DSOUND_INSTANTIATE(dsound_hook_set_mix_bins_2)
