// 5.1 movie soundtracks: when the movie player asks for the speaker configuration, the movie's AIX
// file is decoded whole; the game's movie sound buffers are bound to its stereo streams by the
// first mix bin they are routed to, and each Unlock of a bound buffer writes the stream's frames
// over what the game wrote there.
#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio/aix.h"
#include "audio/audio_callbacks.h"
#include "audio/dsound_internal.h"

namespace {

enum {
  SOUNDTRACK_SLOTS = 4,
  SOUNDTRACK_STREAMS = 3,  // front, back and centre pairs
  NAME_CHARS = 127,
  PATH_CHARS = 1023,
  FRAME_BYTES = 4,         // a 16-bit stereo frame
};

struct SoundtrackSlot {
  uint32_t buffer;  // the bound GuestSoundBuffer; 0: free
  int32_t stream;
  uint32_t last_offset;     // of the last filled region 1 from the buffer's data block
  uint32_t next_frame;      // written at the start of the last fill
  uint32_t frames_written;  // by the last fill
  uint8_t started;          // a fill has happened since binding
};

struct SoundtrackState {
  AixSoundtrack track;
  uint8_t taken[SOUNDTRACK_STREAMS];
  SoundtrackSlot slots[SOUNDTRACK_SLOTS];
};

// Zero-initialised before any constructor runs: the DirectSound state's start-up resets it.
SoundtrackState soundtrack_state[2];

// The return address of the movie player's GetSpeakerConfig call; program 1 has no movie player.
const uint32_t movie_call_site[2] = {0x687E9, 0};
const char *const soundtrack_folders[] = {"Movie", "movie", "MOVIE"};

// The first mix bin a movie buffer is routed to names its stream: front left, back left, centre.
int32_t stream_of_bin(uint32_t bin) {
  switch (bin) {
    case 0: return 0;
    case 4: return 1;
    case 2: return 2;
    default: return -1;
  }
}

// Copies the guest's text at va up to its zero, at most NAME_CHARS characters, stopping where
// guest memory ends. False when not even its first byte is mapped.
bool copy_guest_name(uint32_t va, char name[NAME_CHARS + 1]) {
  size_t n = 0;
  if (va && guest_ptr(va, 1)) {
    for (; n < NAME_CHARS && va + n >= va; n++) {
      const uint8_t *p = (const uint8_t *)guest_ptr(va + (uint32_t)n, 1);
      if (!p || *p == 0) break;
      name[n] = (char)*p;
    }
    name[n] = 0;
    return true;
  }
  name[0] = 0;
  return false;
}

const char *base_name(const char *name) {
  const char *base = name;
  for (const char *p = name; *p; p++)
    if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
  return base;
}

// Frames first .. first + count - 1 of a stream at the guest region a, each frame written only
// where its 4 bytes lie inside the buffer's own block [d, d + size).
void write_frames(const AixSoundtrack &track, int32_t stream, uint32_t a, uint64_t count, uint64_t first,
                  uint32_t d, uint32_t size) {
  if (!a || !count) return;
  const uint64_t lo = a, block_lo = d, block_hi = (uint64_t)d + size;
  const uint64_t begin = lo >= block_lo ? 0 : (block_lo - lo + FRAME_BYTES - 1) / FRAME_BYTES;
  const uint64_t end = block_hi < lo + FRAME_BYTES ? 0 : std::min(count, (block_hi - lo) / FRAME_BYTES);
  if (begin >= end || block_hi > 0x100000000ull) return;
  uint8_t *p = (uint8_t *)guest_ptr((uint32_t)(lo + FRAME_BYTES * begin), (uint32_t)(FRAME_BYTES * (end - begin)));
  if (!p) return;
  const int16_t *samples = track.stream_samples[stream];
  const uint64_t frames = samples ? track.stream_frames[stream] : 0;
  for (uint64_t i = begin; i < end; i++, p += FRAME_BYTES) {
    const uint64_t j = first + i;
    const bool sounding = j < frames;  // past the stream's end: silence
    guest_store16(p, sounding ? (uint16_t)samples[2 * j] : 0);
    guest_store16(p + 2, sounding ? (uint16_t)samples[2 * j + 1] : 0);
  }
}

}  // namespace

void dsound_soundtrack_reset(int program) {
  SoundtrackState &s = soundtrack_state[program & 1];
  aix_free(&s.track);
  std::memset(s.taken, 0, sizeof s.taken);
  std::memset(s.slots, 0, sizeof s.slots);
}

const AixSoundtrack *dsound_soundtrack(int program) { return &soundtrack_state[program & 1].track; }

void dsound_soundtrack_speaker_config(int program) {
  const uint32_t site = movie_call_site[program & 1], esp = guest_state().esp;
  if (!site || dsound_peek32(esp) != site) return;
  if (void (*probe)(uint32_t) = audio_callbacks()->movie_probe) probe(dsound_peek32(esp + 0x1C));
  if (dsound_movie51_enabled()) dsound_soundtrack_load(program, guest_state().ebx);
}

void dsound_soundtrack_load(int program, uint32_t name_va) {
  dsound_soundtrack_reset(program);
  SoundtrackState &s = soundtrack_state[program & 1];
  char name[NAME_CHARS + 1];
  if (!copy_guest_name(name_va, name)) return;  // an unmapped name counts as none
  const char *base = base_name(name);
  const char *(*folder_of)(void) = audio_callbacks()->game_folder;
  const char *game = folder_of ? folder_of() : nullptr;
  // Without a game folder, or for a base name that names a folder, there is nothing to look in:
  // the path must stay inside the game folder's movie folder.
  bool usable = game && game[0] && base[0] && std::strcmp(base, ".") != 0 && std::strcmp(base, "..") != 0;
  for (size_t i = 0; usable && i < sizeof soundtrack_folders / sizeof soundtrack_folders[0]; i++) {
    char path[PATH_CHARS + 1];
    int length = std::snprintf(path, sizeof path, "%s/%s/%s", game, soundtrack_folders[i], base);
    if (length < 0 || length > PATH_CHARS) {  // a cut path would name another file
      SDL_Log("dsound: 5.1 movie soundtrack %s: its path is longer than %d characters", base, PATH_CHARS);
      break;
    }
    if (!aix_load(path, &s.track)) continue;
    const AixSoundtrack &t = s.track;
    SDL_Log("dsound: 5.1 movie soundtrack %s, %d streams, %.1f s", base, (int)t.stream_count,
            t.stream_rates[0] ? (double)t.stream_frames[0] / t.stream_rates[0] : 0.0);
    return;
  }
  SDL_Log("dsound: 5.1 movie soundtrack %s (%s) not found or not decodable", base, name);
}

void dsound_soundtrack_bind(int program, uint32_t buffer, uint32_t first_bin) {
  SoundtrackState &s = soundtrack_state[program & 1];
  const int32_t stream = stream_of_bin(first_bin);
  if (stream < 0 || !buffer || (uint32_t)stream >= s.track.stream_count || s.track.stream_channels[stream] != 2)
    return;
  SoundtrackSlot *slot = nullptr;
  for (SoundtrackSlot &candidate : s.slots)
    if (candidate.buffer == buffer) {
      slot = &candidate;
      break;
    }
  if (slot && slot->stream == stream) return;
  if (!slot)
    for (SoundtrackSlot &candidate : s.slots)
      if (!candidate.buffer) {
        slot = &candidate;
        break;
      }
  // A stream is given to one buffer only, also when a bound buffer is routed to another stream:
  // two buffers on one stream would play its sound twice.
  if (!slot || s.taken[stream]) return;
  SDL_Log("dsound: 5.1 movie buffer 0x%08x plays soundtrack stream %d", buffer, (int)stream);
  s.taken[stream] = 1;
  *slot = SoundtrackSlot{};
  slot->buffer = buffer;
  slot->stream = stream;
}

void dsound_soundtrack_fill(int program, uint32_t buffer, uint32_t a1, uint32_t s1, uint32_t a2, uint32_t s2) {
  SoundtrackState &s = soundtrack_state[program & 1];
  if (s.track.stream_count == 0 || !buffer) return;
  SoundtrackSlot *slot = nullptr;
  for (SoundtrackSlot &candidate : s.slots)
    if (candidate.buffer == buffer) {
      slot = &candidate;
      break;
    }
  if (!slot) return;
  uint32_t d = 0, size = 0;
  dsound_buffer_block(buffer, &d, &size);
  if (!d || !a1) return;
  const uint32_t offset = a1 - d;
  const uint32_t cursor = slot->started && offset != slot->last_offset ? slot->next_frame + slot->frames_written
                                                                       : slot->next_frame;
  if (!slot->started) SDL_Log("dsound: 5.1 movie buffer 0x%08x: soundtrack written from frame %u", buffer, cursor);
  // Each region holds its own whole frames: a region of a size that is not a multiple of 4 leaves
  // its last bytes alone rather than spilling a frame into the next region or past the block.
  const uint32_t n1 = s1 / FRAME_BYTES, n2 = s2 / FRAME_BYTES;
  slot->next_frame = cursor;
  slot->started = 1;
  slot->last_offset = offset;
  slot->frames_written = n1 + n2;
  write_frames(s.track, slot->stream, a1, n1, cursor, d, size);
  write_frames(s.track, slot->stream, a2, n2, (uint64_t)cursor + n1, d, size);
}

void dsound_soundtrack_forget_buffer(int program, uint32_t buffer) {
  for (SoundtrackSlot &slot : soundtrack_state[program & 1].slots)
    if (slot.buffer == buffer) slot = SoundtrackSlot{};
}
