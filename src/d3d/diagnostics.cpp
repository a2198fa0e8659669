// The Direct3D layer's diagnostics: the call trace of the guest's Direct3D functions (and the entry
// probes that feed it), the render-state and pixel-shader draw dumps, the light trace and the
// periodic guest-memory peek. Each switch is read from the environment once, at its first use;
// none of them changes guest or drawing state.
#include <SDL2/SDL.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "d3d/d3d.h"
#include "d3d/d3d_internal.h"
#include "d3d/diagnostics.h"
#include "d3d/probes.h"
#include "gfx/gfx.h"
#include "gfx/texture_formats.h"
#include "host/bmp.h"

// ---- switches ----

// The decimal number at text (digits only; none reads as 0).
static uint64_t decimal(const char *text) {
  // Reading stops at the first character that is not a digit, so "12-40" gives 12. A number too
  // large for 64 bits wraps.
  uint64_t v = 0;
  for (; *text >= '0' && *text <= '9'; text++) v = v * 10 + (uint64_t)(*text - '0');
  return v;
}

// "5-9" traces frames 5 to 9, "0-3" frames 0 to 3, and "1" keeps the preset range 0 to 2. A
// missing side of the minus reads as 0, so "-5" means 0 to 5, while "7-" gives 7 to 0, a range no
// frame falls in.
D3dTraceRange d3d_trace_parse(const char *value) {
  D3dTraceRange r = {false, 0, 2};
  if (!value || !value[0]) return r;
  const char *minus = strchr(value, '-');
  // "0" alone switches the trace off; a range may still start at frame 0.
  if (value[0] == '0' && !minus) return r;
  r.on = true;
  if (minus) {
    r.first = decimal(value);
    r.last = decimal(minus + 1);
  }
  return r;
}

namespace {

// The unread marks (false, -1, -2) are kept apart from "off", so an unset variable is looked up
// once and not again at each draw.
struct Switches {
  bool trace_read;
  D3dTraceRange trace;
  int light;           // -1 unread, 0 off, 1 on
  int64_t capture;     // -2 unread, -1 none (or done), else the frame of the render-state dump
  int64_t ps_debug;    // -2 unread, -1 none, else the frame of the pixel-shader dump
};

// Each program has its own copy and so reads the environment for itself. The initialiser follows
// the field order of Switches, and the reset below repeats it.
template <int Program>
Switches switches = {false, {false, 0, 2}, -1, -2, -2};

// The parsed list and, beside each item, whether it was refused. A refusal lasts until the reset,
// even if the memory is mapped later.
struct Peek {
  bool read;
  uint32_t count;
  D3dPeekItem items[D3D_PEEK_ITEMS];
  bool refused[D3D_PEEK_ITEMS];
};
template <int Program>
Peek peek;

// A decimal frame number, or -1 for an unset, empty or malformed value.
int64_t frame_switch(const char *name) {
  // The whole value must be a number: "12" gives 12, but "12x" leaves *end on the x and gives -1,
  // as a negative number does.
  const char *value = SDL_getenv(name);
  if (!value || !*value) return -1;
  char *end;
  long long v = strtoll(value, &end, 10);
  return *end || v < 0 ? -1 : v;
}

template <int Program>
const D3dTraceRange &trace_range(void) {
  Switches &s = switches<Program>;
  if (!s.trace_read) {
    s.trace = d3d_trace_parse(SDL_getenv("KVR_D3D_TRACE"));
    s.trace_read = true;
  }
  return s.trace;
}

// Appends to line (holding n characters) without passing cap bytes; the new length.
size_t append(char *line, size_t n, size_t cap, const char *format, ...) {
  // With at most the NUL's byte left there is nothing to add, and returning here also keeps cap -
  // n from wrapping below.
  if (n + 1 >= cap) return n;
  va_list ap;
  va_start(ap, format);
  int w = vsnprintf(line + n, cap - n, format, ap);
  va_end(ap);
  if (w < 0) return n;
  // vsnprintf returns the length it wanted, not what it wrote. With cap 16, n 10 and w 9 the sum
  // 19 is past the end, so the length becomes 15, where the NUL stands.
  return n + (size_t)w < cap ? n + (size_t)w : cap - 1;
}

}  // namespace

template <int Program>
void d3d_diagnostics_reset_for_test(void) {
  switches<Program> = {false, {false, 0, 2}, -1, -2, -2};
  peek<Program> = {};
}

// ---- the call trace ----

size_t d3d_trace_format(char *line, uint64_t frame, const char *name, uint32_t va, uint32_t count) {
  // Reads the live guest registers, so it must run at the function's entry, while [ESP] is still
  // the return address and the arguments lie above it.
  const GuestState &g = guest_state();
  // The tail is made first so the arguments always leave it room.
  char tail[D3D_TRACE_TAIL_BYTES];
  size_t tail_len = append(tail, 0, sizeof tail, ") ecx=0x%x edx=0x%x [0x%08x] from 0x%08x", g.ecx, g.edx, va,
                           d3d_read32(g.esp));
  // The longest tail is 60 characters, which leaves 520 of the line's 580 bytes for the head and
  // arguments.
  size_t room = D3D_TRACE_LINE_BYTES - tail_len;  // bytes for head and arguments, NUL included
  size_t n = append(line, 0, room, "d3d %llu: %s(", (unsigned long long)frame, name);
  for (uint32_t i = 0; i < count && n < D3D_TRACE_ARGS_STOP; i++) {
    char arg[16];
    // Argument i is at ESP + 4 + 4i, past the return address. An unmapped stack word prints as
    // 0x0.
    size_t len = append(arg, 0, sizeof arg, "%s0x%x", i ? ", " : "", d3d_read32(g.esp + 4 + 4 * i));
    // An argument goes in whole or not at all, so a cut-off number can't be mistaken for a real
    // value.
    if (n + len + 1 > room) break;
    memcpy(line + n, arg, len + 1);
    n += len;
  }
  // n is at most room - 1, so the tail and its NUL end within the line buffer.
  memcpy(line + n, tail, tail_len + 1);
  return n + tail_len;
}

template <int Program>
void d3d_trace_call(uint32_t va, const char *name, uint32_t count) {
  // The first call reads the environment. With the trace off, later calls end after one test,
  // without asking for the frame number or touching the guest stack.
  const D3dTraceRange &r = trace_range<Program>();
  if (!r.on) return;
  uint64_t frame = gfx_frame_number();
  if (frame < r.first || frame > r.last) return;
  char line[D3D_TRACE_LINE_BYTES];
  d3d_trace_format(line, frame, name, va, count);
  SDL_Log("%s", line);
}

// ---- the entry probes ----

#define D3D_PROBE_DEFINE(name, va, trace, args) \
  template <int Program>                       \
  void d3d_probe_##name(void) {                \
    d3d_trace_call<Program>(va, trace, args);  \
  }                                            \
  template void d3d_probe_##name<0>(void);     \
  template void d3d_probe_##name<1>(void);
// The same table makes the probe functions and the rows below, so a new table entry gets both,
// with the function instantiated for programs 0 and 1.
D3D_PROBE_TABLE(D3D_PROBE_DEFINE)
#undef D3D_PROBE_DEFINE

#define D3D_PROBE_ROW(name, va, trace, args) {"d3d_probe_" #name, va, trace, args},
const D3dProbeRow d3d_probe_rows[] = {D3D_PROBE_TABLE(D3D_PROBE_ROW)};
#undef D3D_PROBE_ROW
const uint32_t d3d_probe_count = sizeof d3d_probe_rows / sizeof d3d_probe_rows[0];

// ---- the light trace ----

size_t d3d_light_format(char *line, size_t cap, uint64_t frame, uint32_t index, uint32_t enable,
                        uint32_t code_start, uint32_t code_end) {
  size_t n = append(line, 0, cap, "light: frame %llu LightEnable(%u, %u) from", (unsigned long long)frame, index,
                    enable);
  uint32_t esp = guest_state().esp;
  uint32_t shown = 0;
  // Three limits end the walk: 64 words looked at, 6 shown, or 220 characters in the line. A shown
  // word adds 9 characters, so the hook's 256-byte buffer has room for the last one.
  for (uint32_t i = 0; i < D3D_LIGHT_WORDS_LOOKED && shown < D3D_LIGHT_WORDS_SHOWN && n < D3D_LIGHT_LINE_STOP;
       i++) {
    uint32_t at = esp + 4 * i;
    if (!guest_range_ok(at, 4)) break;
    uint32_t w = guest_read32(at);
    // This is a test of value alone: return addresses pass, and so does any other stack word that
    // happens to lie in the code range. Words come out innermost first.
    if (w < code_start || w >= code_end) continue;
    n = append(line, n, cap, " %08x", w);
    shown++;
  }
  return n;
}

// The log line is made before the translation runs, because the translation pops the arguments
// that the line reads from the stack.
template <int Program>
void d3d_hook_LightEnable(void) {
  Switches &s = switches<Program>;
  // The variable's presence is what counts, so a value of "0" also turns the light trace on.
  if (s.light < 0) s.light = SDL_getenv("KVR_LIGHT_TRACE") != nullptr;
  if (s.light) {
    const D3dProgramLayout &l = d3d_layouts[Program];
    char line[256];
    d3d_light_format(line, sizeof line, gfx_frame_number(), d3d_stack_arg(1), d3d_stack_arg(2), l.code_start,
                     l.code_end);
    SDL_Log("%s", line);
  }
  d3d_call_translation<Program>(D3D_HOOK_LightEnable);
}

// ---- the draw dumps ----

template <int Program>
static void dump_pixel_shader_draw(const DrawState *state, const CpuVertex *v, uint32_t count) {
  // Vertex 0 is read without a check here; the caller passes at least one vertex.
  SDL_Log("ps draw: ps 0x%08x vs 0x%08x %u verts; v0 diffuse %08x spec %08x", d3d_shadow<Program>().pixel_shader,
          state->vertex_shader, count, v[0].diffuse, v[0].specular);
  for (int t = 0; t < 4; t++) {
    const DrawStageBinding &b = state->stages[t];
    TextureDesc desc;
    texfmt_describe(b.format, b.size, &desc);
    // The size limit caps one decoded texture at 1024 * 1024 * 4 bytes, 4 MiB. Larger or unknown
    // textures still get their log line, without a picture.
    if (b.address && desc.known && desc.width <= 1024 && desc.height <= 1024) {
      uint32_t va = b.address | 0x80000000u;
      std::vector<uint8_t> texels((size_t)desc.width * desc.height * 4);
      // The full encoded size must be mapped before the decoder gets a host pointer, since it
      // reads through that pointer directly.
      if (desc.size > 0 && guest_range_ok(va, (uint64_t)desc.size) && !texels.empty() &&
          texfmt_decode_level(&desc, guest_host_ptr(va), texels.data())) {
        char path[32];
        // The name comes from the texture's address alone, so a later draw with a texture at the
        // same address overwrites the picture.
        snprintf(path, sizeof path, "ps_tex_%08x.bmp", b.address);
        HostBmpDesc bmp = {desc.width, desc.height, (size_t)desc.width * 4, HOST_BMP_RGBA, 32, true};
        if (!host_bmp_write(path, &bmp, texels.data())) SDL_Log("ps draw: %s not written", path);
      }
    }
    const float *tc = v[0].tc[t], *c0 = state->ff.ps_c0[t], *c1 = state->ff.ps_c1[t];
    SDL_Log("  T%d: data %08x %s %ux%u pitch %u scale %g,%g tc %g,%g,%g,%g c0 %.2f,%.2f,%.2f,%.2f c1 "
            "%.2f,%.2f,%.2f,%.2f",
            t, b.address, desc.known ? texfmt_name(desc.format) : "-", desc.width, desc.height, (uint32_t)desc.pitch,
            state->ff.tc_scale[t][0], state->ff.tc_scale[t][1], tc[0], tc[1], tc[2], tc[3], c0[0], c0[1], c0[2],
            c0[3], c1[0], c1[1], c1[2], c1[3]);
  }
}

template <int Program>
void d3d_draw_diagnostics(const DrawState *state, const CpuVertex *cpu_vertices, uint32_t count) {
  Switches &s = switches<Program>;
  if (s.capture == -2) s.capture = frame_switch("KVR_CAPTURE");
  if (s.ps_debug == -2) s.ps_debug = frame_switch("KVR_PS_DEBUG");
  // This runs for every draw that reaches it, so with both dumps off it leaves before asking for
  // the frame number.
  if (s.capture < 0 && s.ps_debug < 0) return;
  uint64_t frame = gfx_frame_number();
  if (s.capture >= 0 && frame == (uint64_t)s.capture) {
    // Slots 76 to 123 make six lines of eight.
    for (uint32_t first = D3D_CAPTURE_FIRST_SLOT; first < D3D_CAPTURE_END_SLOT; first += 8) {
      uint32_t w[8];
      for (uint32_t i = 0; i < 8; i++) w[i] = d3d_read32(d3d_layouts[Program].render_states + 4 * (first + i));
      SDL_Log("capture: RS[%u..] %08x %08x %08x %08x %08x %08x %08x %08x", first, w[0], w[1], w[2], w[3], w[4], w[5],
              w[6], w[7]);
    }
    // Marks the dump as done, which limits it to the frame's first draw. ps_debug is left set, so
    // the pixel-shader dump covers the later draws of its frame too.
    s.capture = -1;
  }
  if (s.ps_debug >= 0 && frame == (uint64_t)s.ps_debug && cpu_vertices && count && d3d_shadow<Program>().pixel_shader)
    dump_pixel_shader_draw<Program>(state, cpu_vertices, count);
}

// ---- the guest-memory peek ----

uint32_t d3d_peek_parse(const char *value, D3dPeekItem *items, uint32_t max) {
  // "80010000:4,80020000" gives two items, four words and one word. Addresses are read as
  // hexadecimal, while a count follows its prefix: 16 and 0x10 are the same.
  uint32_t n = 0;
  const char *p = value;
  while (p && *p && n < max) {
    char *end;
    unsigned long long address = strtoull(p, &end, 16);
    if (end == p) break;
    unsigned long long count = 1;
    if (*end == ':') {
      const char *c = end + 1;
      count = strtoull(c, &end, 0);
      if (end == c) break;
    }
    // An item whose address or count does not fit in 32 bits is left out, and parsing goes on with
    // the next one.
    if (address <= 0xFFFFFFFFull && count <= 0xFFFFFFFFull)
      items[n++] = {(uint32_t)address, (uint32_t)count};
    if (*end != ',') break;
    p = end + 1;
  }
  return n;
}


template <int Program>
void d3d_peek_report(void) {
  Peek &state = peek<Program>;
  if (!state.read) {
    state.read = true;
    state.count = d3d_peek_parse(SDL_getenv("KVR_PEEK"), state.items, D3D_PEEK_ITEMS);
  }
  for (uint32_t i = 0; i < state.count; i++) {
    if (state.refused[i]) continue;
    const D3dPeekItem &item = state.items[i];
    // A 64-bit counter, because a count near 2^32 would make a 32-bit one wrap before reaching it.
    // Ten words take two lines, of eight and two.
    for (uint64_t done = 0; done < item.count; done += 8) {
      uint64_t at = (uint64_t)item.address + 4 * done;
      uint32_t words = item.count - done < 8 ? (uint32_t)(item.count - done) : 8;
      // The sum is made in 64 bits so that a row crossing the top of the address space is refused
      // instead of wrapping to address 0. A row ending exactly at the top passes this first test.
      if (at + 4ull * words > 0x100000000ull || !guest_range_ok((uint32_t)at, 4 * words)) {
        SDL_Log("peek %08X:%u: not mapped guest memory, not read", item.address, item.count);
        // Rows already logged stand; the rest of this item is given up and the other items go on.
        state.refused[i] = true;
        break;
      }
      char line[16 + 9 * 8];
      size_t n = append(line, 0, sizeof line, "peek %08X:", (uint32_t)at);
      for (uint32_t w = 0; w < words; w++) n = append(line, n, sizeof line, " %08X", guest_read32((uint32_t)at + 4 * w));
      SDL_Log("%s", line);
    }
  }
}

// The template bodies live in this source file, so other files can link only to the instantiations
// for programs 0 and 1 named here.
template void d3d_trace_call<0>(uint32_t, const char *, uint32_t);
template void d3d_trace_call<1>(uint32_t, const char *, uint32_t);
template void d3d_draw_diagnostics<0>(const DrawState *, const CpuVertex *, uint32_t);
template void d3d_draw_diagnostics<1>(const DrawState *, const CpuVertex *, uint32_t);
template void d3d_peek_report<0>(void);
template void d3d_peek_report<1>(void);
template void d3d_hook_LightEnable<0>(void);
template void d3d_hook_LightEnable<1>(void);
template void d3d_diagnostics_reset_for_test<0>(void);
template void d3d_diagnostics_reset_for_test<1>(void);
