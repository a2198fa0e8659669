// The Direct3D layer's diagnostics switched on by environment variables: the call trace
// (KVR_D3D_TRACE), the draw dumps (KVR_CAPTURE, KVR_PS_DEBUG), the light trace (KVR_LIGHT_TRACE)
// and the guest-memory peek (KVR_PEEK).
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
  D3D_TRACE_ARGS_STOP = 496,   // no further argument once the line holds this many characters
  D3D_TRACE_ARG_BYTES = 12,    // the longest argument, ", 0xffffffff"
  D3D_TRACE_TAIL_BYTES = 72,   // room for ") ecx=.. edx=.. [..] from .." with its NUL
  // a trace line with its NUL: the arguments up to their stop, one more, and the tail
  D3D_TRACE_LINE_BYTES = D3D_TRACE_ARGS_STOP + D3D_TRACE_ARG_BYTES + D3D_TRACE_TAIL_BYTES,
  D3D_LIGHT_WORDS_LOOKED = 64,
  D3D_LIGHT_WORDS_SHOWN = 6,
  D3D_LIGHT_LINE_STOP = 220,
  D3D_PEEK_ITEMS = 64,
  D3D_CAPTURE_FIRST_SLOT = 76,  // the render-state dump's slots [first, end)
  D3D_CAPTURE_END_SLOT = 124,
  D3D_SIMPLE_STATE_VA = 0x2AF710,  // the simple render-state setter, as both programs trace it
};

struct D3dTraceRange {
  bool on;
  uint64_t first, last;  // frames traced, inclusive
};
// KVR_D3D_TRACE's value (nullptr: unset): off when unset, empty, or beginning with "0" and holding no
// minus sign; "A-B" gives frames A to B (decimal), anything else frames 0 to 2.
D3dTraceRange d3d_trace_parse(const char *value);

// Builds the trace line of a call of the function at va (name, count stack arguments) from the
// guest registers and stack into line (D3D_TRACE_LINE_BYTES); the arguments stop at
// D3D_TRACE_ARGS_STOP characters (or earlier, for a name so long that the next one would leave the
// tail no room); the length.
size_t d3d_trace_format(char *line, uint64_t frame, const char *name, uint32_t va, uint32_t count);
// The trace line of a call, when the trace is on and the current frame is in its range.
template <int Program>
void d3d_trace_call(uint32_t va, const char *name, uint32_t count);

// The light line of LightEnable(index, enable): up to 6 guest stack words from [ESP] on that lie in
// [code_start, code_end).
size_t d3d_light_format(char *line, size_t cap, uint64_t frame, uint32_t index, uint32_t enable,
                        uint32_t code_start, uint32_t code_end);

struct CpuVertex;
struct DrawState;
// A draw's dumps: the render-state slots at the first draw of the KVR_CAPTURE frame, and the
// pixel shader, vertex and textures of each KVR_PS_DEBUG-frame draw with a pixel shader whose
// vertices were made on the CPU (cpu_vertices, count of them; nullptr when not made).
template <int Program>
void d3d_draw_diagnostics(const DrawState *state, const CpuVertex *cpu_vertices, uint32_t count);

struct D3dPeekItem {
  uint32_t address, count;  // count u32 words from address
};
// KVR_PEEK's items ("hex[:count],..."): at most max; the list ends at the first item not followed by
// a comma, and at an item that does not parse.
uint32_t d3d_peek_parse(const char *value, D3dPeekItem *items, uint32_t max);
// One dump of the KVR_PEEK words, eight to a line (Swap's periodic report calls it); an item
// reaching unmapped guest memory is reported once and not read again.
template <int Program>
void d3d_peek_report(void);

// The switches and the peek list unread again (tests only).
template <int Program>
void d3d_diagnostics_reset_for_test(void);
