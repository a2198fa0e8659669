// The DirectSound object, the hooks that only accept a call or note an unbuilt feature, and the
// helpers every DirectSound hook shares.
#include <SDL2/SDL.h>

#include <cmath>

#include "audio/audio_callbacks.h"
#include "audio/dsound_internal.h"
#include "kernel/memory/heap.h"

// Holds the state of the two program copies and answers the guest's calls on the DirectSound
// object. Each hook is a template on the copy's number: it reads its arguments from the guest
// stack, works on that copy's entry here and ends by moving ESP past the return address and the
// arguments. A start-up initialiser puts both entries into their unread state. DirectSoundCreate
// then starts the mixer and makes one guest object per copy, whose reference count later calls
// share. The helpers that take a program number use only its lowest bit, so the index stays within
// the two entries.
DsoundState dsound_state[2];

// Guest addresses that differ between the copies; stream creation stores its copy's value as the
// first word of a new stream object.
const DsoundProgramConstants dsound_constants[2] = {{0x32DD9C}, {0x7B704C}};

// Turns one hook entry into a table row. The addresses and the instantiations are both indexed by
// the copy's number, so their order must match.
#define DSOUND_TABLE_ROW(name, va0, va1, args) {#name, {va0, va1}, args, {&name<0>, &name<1>}},
const DsoundHookRow dsound_hook_table[] = {DSOUND_HOOKS(DSOUND_TABLE_ROW){}};
// The empty row that ends the table is not counted.
const uint32_t dsound_hook_table_count = sizeof dsound_hook_table / sizeof dsound_hook_table[0] - 1;
#undef DSOUND_TABLE_ROW

// Clears the whole entry first, then sets the fields whose unset value is not 0; a new field of
// that kind needs its own line here.
void dsound_test_reset(int program) {
  DsoundState &s = dsound_state[program & 1];
  s = DsoundState{};
  s.trace = -1;
  s.listener = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, 1.0f};
  s.hrtf_scale = -1.0f;
  dsound_soundtrack_reset(program & 1);
}

// The trace switch starts unread in both copies.
static bool dsound_state_ready = [] {
  // Zeroed statics alone would mean tracing already read as off and an HRTF divisor already read
  // as 0.
  dsound_test_reset(0);
  dsound_test_reset(1);
  return true;
}();

// ---- shared helpers ----

bool dsound_trace_enabled(int program) {
  DsoundState &s = dsound_state[program & 1];
  // The environment is read on the first call only, and just the first character decides: unset,
  // empty, "0" and "01" give off, "1" gives on.
  if (s.trace < 0) {
    const char *v = SDL_getenv("KVR_DSOUND_TRACE");
    s.trace = v && v[0] && v[0] != '0';
  }
  return s.trace == 1;
}

void dsound_not_implemented(int program, const char *feature) {
  DsoundState &s = dsound_state[program & 1];
  // Entries fill from the front, so the first null one ends the search. Pointers are compared, not
  // text: a caller must pass the same static array each time. Once all 64 are taken, a further
  // feature gets no log line.
  for (const char *&entry : s.notices) {
    if (entry == feature) return;
    if (!entry) {
      entry = feature;
      SDL_Log("dsound: %s used by the game (accepted, not implemented yet)", feature);
      return;
    }
  }
}

uint32_t dsound_guest_alloc_zeroed(uint32_t size) {
  if (size == 0) size = 4;
  uint32_t va = xbox_GuestAlloc(size, 32);
  if (!va) return 0;
  // Callers rely on the zeros: a new DirectSound object's reference count starts from what is
  // written here.
  if (void *p = guest_ptr(va, size)) std::memset(p, 0, size);
  return va;
}

// Reinterprets the bits and does not convert the number: 0x3F800000 gives 1.0.
float dsound_bits_to_float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

float dsound_read_guest_float(uint32_t address) { return dsound_bits_to_float(dsound_peek32(address)); }

// Rounds to the nearest multiple of step, halves upwards: with step 10, 14 gives 10, 15 gives 20
// and -15 gives -10. The step must not be 0.
int32_t dsound_round_to_step(float x, int32_t step) {
  return step * (int32_t)std::floor(x / (float)step + 0.5f);
}

// Needs the 3D audio setting to be present and equal to 2; the variable can only switch the
// feature off, and leaving it unset keeps it on.
bool dsound_movie51_enabled(void) {
  const int32_t *audio_3d = audio_callbacks()->audio_3d;
  const char *v = SDL_getenv("KVR_MOVIE51");
  return audio_3d && *audio_3d == 2 && !(v && v[0] == '0');
}

// ---- the DirectSound object ----

template <int Program>
void dsound_hook_DirectSoundCreate(void) {
  DsoundState &s = dsound_state[Program];
  uint32_t out = dsound_arg(1);
  if (!s.direct_sound) {
    mixer_init();
    uint32_t object = dsound_guest_alloc_zeroed(DSOUND_OBJECT_BYTES);
    // direct_sound is still 0 here, so the next call tries again from the start.
    if (!object) return dsound_return(3, DSOUND_OUT_OF_MEMORY);
    dsound_put_tag(object, "KVRS");
    s.direct_sound = object;
  }
  // The count is the word at offset 8. Release never frees the object, so a create after the count
  // fell to 0 raises the same object to 1 again.
  dsound_poke32(s.direct_sound + 8, dsound_peek32(s.direct_sound + 8) + 1);
  dsound_poke32(out, s.direct_sound);
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: DirectSoundCreate -> 0x%08x", s.direct_sound);
  dsound_return(3, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_DirectSoundCreate)

// Any object address is accepted; an unmapped one counts as 0.
template <int Program>
void dsound_hook_object_add_ref(void) {
  uint32_t object = dsound_arg(0), count = 0;
  if (object && guest_ptr(object + 8, 4)) {
    count = dsound_peek32(object + 8) + 1;
    dsound_poke32(object + 8, count);
  }
  dsound_return(1, count);
}
DSOUND_INSTANTIATE(dsound_hook_object_add_ref)

template <int Program>
void dsound_hook_object_release(void) {
  uint32_t object = dsound_arg(0), count = 0;
  // A count of 0 stays 0 instead of wrapping to 0xFFFFFFFF.
  if (object && (count = dsound_peek32(object + 8)) != 0) dsound_poke32(object + 8, --count);
  dsound_return(1, count);
}
DSOUND_INSTANTIATE(dsound_hook_object_release)

template <int Program>
void dsound_hook_get_caps(void) {
  static const uint32_t caps[4] = {192, 64, 2047, 0};
  uint32_t out = dsound_arg(1);
  // All 16 bytes must be mapped, otherwise none is written; the call succeeds either way.
  if (void *p = out ? guest_ptr(out, sizeof caps) : nullptr)
    for (int i = 0; i < 4; i++) guest_store32((uint8_t *)p + 4 * i, caps[i]);
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_get_caps)

template <int Program>
void dsound_hook_GetSpeakerConfig(void) {
  // Must come before dsound_return: it recognises the caller by the return address at ESP, which
  // the return moves.
  dsound_soundtrack_speaker_config(Program);
  uint32_t config = dsound_movie51_enabled() ? 0x00010004u : 2u;
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: GetSpeakerConfig -> 0x%08x", config);
  dsound_poke32(dsound_arg(1), config);
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_GetSpeakerConfig)

// ---- hooks that only accept a call ----

// No arguments and no result: EAX stays as it was.
#define DSOUND_NOOP(name)  \
  template <int Program>   \
  void name(void) {        \
    dsound_pop(0);         \
  }                        \
  DSOUND_INSTANTIATE(name)
DSOUND_NOOP(dsound_hook_noop)
DSOUND_NOOP(dsound_hook_noop_2)

#define DSOUND_ACCEPT(name, args)  \
  template <int Program>           \
  void name(void) {                \
    dsound_return(args, DSOUND_OK); \
  }                                \
  DSOUND_INSTANTIATE(name)
DSOUND_ACCEPT(dsound_hook_accept1, 1)
DSOUND_ACCEPT(dsound_hook_3d_accept3, 3)
DSOUND_ACCEPT(dsound_hook_3d_accept3_b, 3)
DSOUND_ACCEPT(dsound_hook_3d_accept3_c, 3)
DSOUND_ACCEPT(dsound_hook_3d_accept3_d, 3)
DSOUND_ACCEPT(dsound_hook_3d_accept4, 4)
DSOUND_ACCEPT(dsound_hook_3d_accept5, 5)
DSOUND_ACCEPT(dsound_hook_3d_accept5_b, 5)
DSOUND_ACCEPT(dsound_hook_stream_3d_accept3, 3)
DSOUND_ACCEPT(dsound_hook_stream_3d_accept3_b, 3)
DSOUND_ACCEPT(dsound_hook_stream_3d_accept3_c, 3)
DSOUND_ACCEPT(dsound_hook_stream_3d_accept3_d, 3)
DSOUND_ACCEPT(dsound_hook_stream_3d_accept3_e, 3)
DSOUND_ACCEPT(dsound_hook_stream_3d_accept3_f, 3)
DSOUND_ACCEPT(dsound_hook_stream_3d_accept3_g, 3)
DSOUND_ACCEPT(dsound_hook_stream_3d_accept4, 4)
DSOUND_ACCEPT(dsound_hook_stream_3d_accept5, 5)
DSOUND_ACCEPT(dsound_hook_stream_3d_accept5_b, 5)
DSOUND_ACCEPT(dsound_hook_stream_3d_accept5_c, 5)
DSOUND_ACCEPT(dsound_hook_listener_accept3, 3)
DSOUND_ACCEPT(dsound_hook_listener_accept3_b, 3)
DSOUND_ACCEPT(dsound_hook_listener_accept5, 5)

// Accepted, with the feature reported once.
#define DSOUND_NOTICE(name, args, feature)     \
  template <int Program>                       \
  void name(void) {                            \
    static const char text[] = feature;        \
    dsound_not_implemented(Program, text);     \
    dsound_return(args, DSOUND_OK);            \
  }                                            \
  DSOUND_INSTANTIATE(name)
DSOUND_NOTICE(dsound_hook_SetLFO, 2, "LFOs (SetLFO)")
DSOUND_NOTICE(dsound_hook_SetEG, 2, "envelopes (SetEG)")
DSOUND_NOTICE(dsound_hook_SetFilter, 2, "filters (SetFilter)")
DSOUND_NOTICE(dsound_hook_stream_SetLFO, 2, "stream LFOs (SetLFO)")
DSOUND_NOTICE(dsound_hook_stream_SetEG, 2, "stream envelopes (SetEG)")
DSOUND_NOTICE(dsound_hook_stream_SetFilter, 2, "stream filters (SetFilter)")
DSOUND_NOTICE(dsound_hook_stream_3d_notice, 3, "3D streams")
