// What the Direct3D layer's source files share: one program's static state beside the shadow,
// checked reads of guest pointers, and the call of a hooked translation.
#pragma once
#include <cstdint>
#include <cstring>

#include "d3d/d3d.h"
#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "guest/hooked.h"
#include "guest/report.h"

struct D3dLayerState {
  D3dDeviceShadow shadow;
  uint32_t simple_methods[D3D_SIMPLE_STATES];  // copied from the guest on the simple-state probe's first call
  bool simple_methods_copied;
  int64_t shadow_func_logged = -1;  // render state SHADOWFUNC last logged, -1 none
  ReportCounter no_translation[D3D_HOOK_COUNT];
};

template <int Program>
D3dLayerState &d3d_state(void);

// A u32 a guest pointer leads to, or 0 when the four bytes are not guest memory.
inline uint32_t d3d_read32(uint32_t va) { return guest_range_ok(va, 4) ? guest_read32(va) : 0; }

// The f32 whose bits a guest u32 holds.
inline float d3d_bits_float(uint32_t bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

// Stack argument n (from 1) of the hook being run: guest [ESP + 4n], 0 when not guest memory.
inline uint32_t d3d_stack_arg(uint32_t n) { return d3d_read32(guest_state().esp + 4 * n); }

// Copies n u32 from guest memory; false, copying nothing, when the range is not guest memory.
inline bool d3d_read_words(uint32_t va, void *out, uint32_t n) {
  const void *p = guest_ptr(va, 4 * n);
  if (!p) return false;
  for (uint32_t i = 0; i < n; i++) ((uint32_t *)out)[i] = guest_load32((const uint8_t *)p + 4 * i);
  return true;
}

// The program's render-state slot n and texture-stage block word, read in place (globals of the
// guest library, always in guest RAM).
template <int Program>
inline uint32_t d3d_rs(uint32_t slot) { return guest_read32(d3d_layouts[Program].render_states + 4 * slot); }
template <int Program>
inline uint32_t d3d_tss(uint32_t stage, uint32_t offset) {
  return guest_read32(d3d_layouts[Program].stage_blocks + D3D_STAGE_BLOCK_BYTES * stage + offset);
}

// Without a hooked translation: the guest function returns at once (EAX 0, its arguments popped).
void d3d_translation_missing(D3dHook hook, ReportCounter *reported);

// Runs the hooked translation of the program's function, which pops and sets EAX itself.
template <int Program>
inline void d3d_call_translation(D3dHook hook) {
  if (GuestFn fn = hooked_translation<Program>(d3d_layouts[Program].hooks[hook])) return fn();
  d3d_translation_missing(hook, &d3d_state<Program>().no_translation[hook]);
}

// The draw path's and the fixed-function part's state back to process start (scratch arrays stay).
template <int Program>
void d3d_draw_reset_for_test(void);
template <int Program>
void d3d_ff_reset_for_test(void);
template <int Program>
void d3d_targets_reset_for_test(void);
template <int Program>
void d3d_vsh_reset_for_test(void);  // frees every filed vertex program
