// The DSP effects image and the I3DL2 hooks. No DSP code runs: a download is answered with a
// descriptor of 32 empty 4096-byte effect data blocks that the game may write and read back, the
// I3DL2 listener block drives the mixer's own reverb, and a source block sets a voice's direct and
// room levels.
#include <SDL2/SDL.h>

#include <cstring>

#include "audio/dsound_internal.h"

enum : uint32_t {
  EFFECTS = 32,
  EFFECT_BLOCK = 4096,
  DESCRIPTOR_BYTES = 8 + 32 * EFFECTS,  // count, 0, then one 32-byte entry per effect
  SOURCE_BYTES = 36,
};

// The guest address of size bytes at offset in an effect's data block, or 0 when the descriptor,
// the effect or its block does not exist or the range runs past the block's end.
static uint32_t dsound_effect_data_address(int program, uint32_t effect, uint32_t offset, uint32_t size) {
  const uint32_t descriptor = dsound_state[program & 1].effects;
  if (!descriptor || effect >= EFFECTS || offset > EFFECT_BLOCK || size > EFFECT_BLOCK - offset) return 0;
  const uint32_t block = dsound_peek32(descriptor + 8 + 32 * effect + 8);
  return block ? block + offset : 0;
}

// Copies size guest bytes; false when either range is not guest memory.
static bool dsound_guest_copy(uint32_t to, uint32_t from, uint32_t size) {
  if (size == 0) return true;
  void *d = guest_ptr(to, size);
  const void *s = guest_ptr(from, size);
  if (!d || !s) return false;
  std::memmove(d, s, size);
  return true;
}

template <int Program>
void dsound_hook_DownloadEffectsImage(void) {
  static const char feature[] = "DSP effects image (reverb)";
  const uint32_t image = dsound_arg(1), size = dsound_arg(2), location = dsound_arg(3), out = dsound_arg(4);
  DsoundState &s = dsound_state[Program];
  dsound_not_implemented(Program, feature);
  if (dsound_trace_enabled(Program))
    SDL_Log("dsound: DownloadEffectsImage %u bytes at 0x%08x, image loc 0x%08x", size, image, location);
  if (!s.effects) {
    const uint32_t descriptor = dsound_guest_alloc_zeroed(DESCRIPTOR_BYTES);
    if (!descriptor) return dsound_return(5, DSOUND_OUT_OF_MEMORY);  // a later download tries again
    dsound_poke32(descriptor, EFFECTS);
    for (uint32_t i = 0; i < EFFECTS; i++) {
      dsound_poke32(descriptor + 8 + 32 * i + 8, dsound_guest_alloc_zeroed(EFFECT_BLOCK));
      dsound_poke32(descriptor + 8 + 32 * i + 12, EFFECT_BLOCK);
    }
    s.effects = descriptor;
  }
  dsound_poke32(out, s.effects);
  dsound_return(5, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_DownloadEffectsImage)

template <int Program>
void dsound_hook_get_effect_data(void) {
  const uint32_t effect = dsound_arg(1), offset = dsound_arg(2), buffer = dsound_arg(3), size = dsound_arg(4);
  const uint32_t a = dsound_effect_data_address(Program, effect, offset, size);
  const bool ok = a && buffer && dsound_guest_copy(buffer, a, size);
  dsound_return(5, ok ? DSOUND_OK : DSOUND_INVALID_CALL);
}
DSOUND_INSTANTIATE(dsound_hook_get_effect_data)

template <int Program>
void dsound_hook_SetEffectData(void) {
  const uint32_t effect = dsound_arg(1), offset = dsound_arg(2), source = dsound_arg(3), size = dsound_arg(4);
  if (dsound_trace_enabled(Program))
    SDL_Log("dsound: SetEffectData effect %u offset %u, %u bytes", effect, offset, size);
  const uint32_t a = dsound_effect_data_address(Program, effect, offset, size);
  const bool ok = a && source && dsound_guest_copy(a, source, size);
  dsound_return(6, ok ? DSOUND_OK : DSOUND_INVALID_CALL);
}
DSOUND_INSTANTIATE(dsound_hook_SetEffectData)

template <int Program>
void dsound_hook_SetI3DL2Listener(void) {
  const uint32_t block = dsound_arg(1);
  if (const void *p = block ? guest_ptr(block, sizeof(I3dl2Listener)) : nullptr) {
    I3dl2Listener l;
    std::memcpy(&l, p, sizeof l);
    mixer_set_listener(&l);
    if (dsound_trace_enabled(Program))
      SDL_Log("dsound: SetI3DL2Listener room %d hf %d rolloff %.2f decay %.2f s hf ratio %.2f reflections %d "
              "delay %.3f reverb %d delay %.3f diffusion %.0f density %.0f hf ref %.0f",
              l.room, l.room_hf, (double)l.room_rolloff_factor, (double)l.decay_time, (double)l.decay_hf_ratio,
              l.reflections, (double)l.reflections_delay, l.reverb, (double)l.reverb_delay, (double)l.diffusion,
              (double)l.density, (double)l.hf_reference);
  }
  dsound_return(3, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_SetI3DL2Listener)

void dsound_i3dl2_source(int program, const char *label, uint32_t object, uint32_t block, int32_t voice) {
  const uint8_t *p = block ? (const uint8_t *)guest_ptr(block, SOURCE_BYTES) : nullptr;
  if (!p) return;
  int32_t level[9];
  std::memcpy(level, p, sizeof level);
  if (dsound_trace_enabled(program)) {
    float f[9];
    std::memcpy(f, p, sizeof f);
    SDL_Log("dsound: %s 0x%08x direct %d hf %d room %d hf %d rolloff %.2f obstruction %d %.2f occlusion %d %.2f",
            label, object, level[0], level[1], level[2], level[3], (double)f[4], level[5], (double)f[6], level[7],
            (double)f[8]);
  }
  mixer_voice_set_i3dl2_levels(voice, level[0], level[2]);  // voice 0 is ignored
}

template <int Program>
void dsound_hook_buffer_SetI3DL2Source(void) {
  const uint32_t buffer = dsound_arg(0);
  dsound_i3dl2_source(Program, "buffer SetI3DL2Source", buffer, dsound_arg(1), (int32_t)dsound_buffer_voice_of(buffer));
  dsound_return(3, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_buffer_SetI3DL2Source)
