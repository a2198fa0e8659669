// The widescreen view of program 0 and its 2D adaptations. The game renders its 3D view anamorphic
// 16:9 once it is told the console is set to widescreen; for 21:9 its view aspect value is widened
// further. Its 2D layer stays laid out for 4:3: the draw checks here recognise draws of the game's
// sprite routine by their guest return addresses and drop cutscene bars and tiny untextured
// sprites, and keep HUD sprites at their 16:9 proportions, pushed toward the screen edges with
// `hud_edges`. Program 1 is never told: its view stays 4:3 and none of its draws match.
#include <SDL2/SDL.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "app/input_guest.h"
#include "app/patches.h"
#include "app/settings.h"
#include "d3d/d3d.h"
#include "gfx/gfx.h"
#include "guest/dispatch.h"
#include "guest/guest_access.h"
#include "guest/guest_state.h"
#include "guest/icall.h"
#include "guest/report.h"
#include "guest/stand_in.h"

namespace {

enum : uint32_t {
  VIEW_ASPECT = 0x342724,  // f32, the game's view aspect value
  VIEW_OBJECT = 0x41A06C,  // the view object, whose method at +0x208 takes a new aspect value
  VIEW_SET_ASPECT = 0x208,
  QUERY_SELECTOR_WIDE = 15,
  QUERY_WIDE_BIT = 0x100,
  SPRITE_CALLER = 0x6A4D6,   // the sprite routine's usual caller
  FRAME_LOW = 0x10000,
  FRAME_HIGH = 0x3FFFFFF,
  FVF_POSITION_MASK = 0xE,
  FVF_XYZRHW = 4,
  FVF_DIFFUSE = 0x40,
  VERTEX_DIFFUSE = 16,
  HUD_POLY_FROM = 0x16A4ED,  // program 1's HUD drawing, where its polygon routine is called from
  HUD_POLY_TO = 0x16A9C1,
};

const uint32_t sprite_return[2] = {0x6A24B, 0};  // the sprite routine's Direct3D draw call, per program
constexpr float kAspect43 = 1.3333334f, kAspect169 = 1.7777778f, kAspect219 = 2.3703704f;
constexpr float kWideAbove = 1.7877778f;  // a view wider than 16:9
constexpr int kFullScreenFrames = 19;

const StandInHook query_row = {"patch_widescreen_query", {0x281330, 0}, STAND_IN_ARGS_UNKNOWN};
const StandInHook started_row = {"patch_game_started", {0x03D020, 0}, STAND_IN_ARGS_UNKNOWN};
ReportCounter hook_missing[2][2];

void log_missing(const char *name) { SDL_Log("widescreen: %s has no translation of the routine it wraps", name); }

// Written on the guest thread; `active` and `mode` are also read by the renderer and the overlay.
struct Widescreen {
  std::atomic<bool> active{false};
  bool game_started = false;
  float base_aspect = 0;
  std::atomic<int> mode{1};
};
Widescreen wide;

struct FrameState {
  bool bars = false, bars_previous = false, full_screen_noted = false;
  int full_screen_run = 0;
  char reason[96] = {};
  bool edges_suspended = false;
  int edges_lines = 0;
  char bars_text[32] = {};
  int bars_lines = 0;
};
FrameState frames[2];

void default_target_size(int program, int32_t *w, int32_t *h) {
  if (program == 1)
    d3d_render_target_size<1>(w, h);
  else
    d3d_render_target_size<0>(w, h);
}
const WidescreenSources default_sources = {default_target_size, gfx_is_capture_frame, gfx_frame_number};
std::atomic<const WidescreenSources *> sources{&default_sources};

template <int Program>
void target_size(float *w, float *h) {
  const WidescreenSources *s = sources.load();
  int32_t iw = 0, ih = 0;
  (s->render_target_size ? s->render_target_size : default_target_size)(Program, &iw, &ih);
  *w = (float)iw, *h = (float)ih;
}

// The guest address of vertex i of a draw, or 0 when it lies past 4 GiB (then it reads as 0).
uint32_t vertex_va(uint32_t data, uint32_t stride, uint32_t i) {
  uint64_t va = (uint64_t)data + (uint64_t)stride * i;
  return va > 0xFFFFFFFFull - 20 ? 0 : (uint32_t)va;
}

WidescreenBounds bounds_of(uint32_t data, uint32_t stride, uint32_t first, uint32_t count) {
  WidescreenBounds b = {1e9f, 1e9f, -1e9f, -1e9f};
  for (uint32_t i = 0; i < count; i++) {
    uint32_t v = vertex_va(data, stride, first + i);
    float x = v ? input_guest_f32(v) : 0, y = v ? input_guest_f32(v + 4) : 0;
    if (x < b.min_x) b.min_x = x;
    if (x > b.max_x) b.max_x = x;
    if (y < b.min_y) b.min_y = y;
    if (y > b.max_y) b.max_y = y;
  }
  return b;
}

uint32_t vertex_colour(uint32_t data, uint32_t stride, uint32_t i) {
  uint32_t v = vertex_va(data, stride, i);
  return v ? input_guest_u32(v + VERTEX_DIFFUSE) : 0;
}

template <int Program>
bool pretransformed(void) {
  uint32_t vs = d3d_shadow<Program>().vertex_shader;
  return !(vs & 1) && (vs & FVF_POSITION_MASK) == FVF_XYZRHW;
}

template <int Program>
bool from_sprite_routine(void) {
  return sprite_return[Program] && input_guest_u32(guest_state().esp) == sprite_return[Program];
}

// Calls the game's routine under a hook (it pops its own arguments), or returns as it would.
template <int Program>
void call_routine(const StandInHook *row, int which) {
  stand_in_hook<Program>(row, &hook_missing[Program][which], log_missing);
}

}  // namespace

void widescreen_set_sources(const WidescreenSources *s) { sources.store(s ? s : &default_sources); }

void widescreen_reset(void) {
  wide.active = false;
  wide.game_started = false;
  wide.base_aspect = 0;
  wide.mode = 1;
  frames[0] = FrameState{};
  frames[1] = FrameState{};
  for (auto &program : hook_missing)
    for (ReportCounter &r : program) report_reset(&r);
}

bool widescreen_enabled(void) { return wide.active; }

float patch_view_aspect(void) {
  if (!wide.active) return kAspect43;
  return wide.mode == 2 ? kAspect219 : kAspect169;
}

bool patch_aspect_changed(void) { return wide.game_started && wide.active != (settings_get()->aspect != 0); }

void patch_push_aspect(float value) {
  input_guest_put_f32(VIEW_ASPECT, value);
  uint32_t view = input_guest_u32(VIEW_OBJECT);
  if (!view) return;
  uint32_t method = input_guest_u32(input_guest_u32(view) + VIEW_SET_ASPECT);
  if (!method) return;
  GuestFn fn = icall_override<0>(method);
  if (!fn) fn = dispatch_lookup<0>(method);
  if (!fn) return;
  GuestState &g = guest_state();
  uint32_t eax = g.eax, ecx = g.ecx, edx = g.edx, esp = g.esp;
  uint32_t bits;
  memcpy(&bits, &value, 4);
  for (uint32_t word : {bits, view, 0u}) {
    g.esp -= 4;
    input_guest_put_u32(g.esp, word);
  }
  fn();
  // The method removes its arguments and the return address; the stack is put back whatever it did.
  g.esp = esp;
  g.eax = eax, g.ecx = ecx, g.edx = edx;
}

void widescreen_set_aspect(int mode) {
  float value = mode == 2 ? wide.base_aspect * kAspect43 : wide.base_aspect;
  patch_push_aspect(value);
  wide.mode = mode;
  SDL_Log("widescreen: %s, the view's aspect value %g", mode == 2 ? "21:9" : "16:9", value);
}

template <int Program>
void widescreen_reapply(void) {
  int32_t aspect = settings_get()->aspect;
  if (Program != 0 || !wide.game_started || !wide.active || aspect == 0 || aspect == wide.mode) return;
  widescreen_set_aspect(aspect);
}

template <int Program>
void patch_widescreen_query(void) {
  uint32_t selector = input_guest_u32(guest_state().esp + 8);
  call_routine<Program>(&query_row, 0);
  if (Program != 0 || selector != QUERY_SELECTOR_WIDE) return;
  bool wanted = wide.game_started ? wide.active.load() : settings_get()->aspect != 0;
  if (!wanted) return;
  guest_state().eax |= QUERY_WIDE_BIT;
  if (!wide.active) SDL_Log("widescreen: the game renders 16:9 (anamorphic)");
  wide.active = true;
}

template <int Program>
void patch_game_started(void) {
  call_routine<Program>(&started_row, 1);
  if (Program != 0) return;
  wide.game_started = true;
  if (!wide.active) return;
  wide.base_aspect = input_guest_f32(VIEW_ASPECT);
  wide.mode = 1;
  if (settings_get()->aspect == 2) widescreen_set_aspect(2);
}

template <int Program>
bool widescreen_sprite_bounds(uint32_t data, uint32_t stride, uint32_t first, uint32_t count, WidescreenBounds *out) {
  if (count < 1 || !wide.active || patch_view_aspect() <= kWideAbove || !from_sprite_routine<Program>() ||
      !pretransformed<Program>())
    return false;
  *out = bounds_of(data, stride, first, count);
  return true;
}

template <int Program>
void widescreen_log_bars(const char *text, uint32_t colour, float a, float b) {
  FrameState &f = frames[Program];
  if (strcmp(text, f.bars_text) == 0 || f.bars_lines >= 8) return;
  snprintf(f.bars_text, sizeof f.bars_text, "%s", text);
  f.bars_lines++;
  SDL_Log("widescreen: cutscene bars %s (color %08x, %.1f %.1f)", text, colour, (double)a, (double)b);
}

template <int Program>
bool widescreen_drop_cutscene_bars(uint32_t data, uint32_t stride, uint32_t first, uint32_t count) {
  WidescreenBounds all;
  if (count != 8 || !widescreen_sprite_bounds<Program>(data, stride, first, count, &all)) return false;
  float w, h;
  target_size<Program>(&w, &h);
  bool diffuse = d3d_shadow<Program>().vertex_shader & FVF_DIFFUSE;
  WidescreenBounds quad[2];
  for (uint32_t q = 0; q < 2; q++) {
    uint32_t at = first + 4 * q;
    if (diffuse)
      for (uint32_t i = at; i < at + 4; i++) {
        uint32_t colour = vertex_colour(data, stride, i);
        if (colour & 0xFFFFFF) {
          widescreen_log_bars<Program>("not black", colour, 0, 0);
          return false;
        }
      }
    quad[q] = bounds_of(data, stride, at, 4);
    if (!(quad[q].min_x <= 0.5f && quad[q].max_x >= w - 1.5f)) {
      widescreen_log_bars<Program>("not the whole width", 0, quad[q].min_x, quad[q].max_x);
      return false;
    }
  }
  const WidescreenBounds &top = quad[1].min_y < quad[0].min_y ? quad[1] : quad[0];
  const WidescreenBounds &bottom = &top == &quad[0] ? quad[1] : quad[0];
  if (top.min_y <= 0.5f && top.max_y < h / 3 && bottom.max_y >= h - 0.5f && bottom.min_y > 2 * h / 3) {
    widescreen_log_bars<Program>("dropped", 0, top.max_y, bottom.min_y);
    FrameState &f = frames[Program];
    f.bars = true;
    snprintf(f.reason, sizeof f.reason, "the cutscene bars");
    return true;
  }
  widescreen_log_bars<Program>("not two bars", 0, top.max_y, bottom.min_y);
  return false;
}

template <int Program>
bool widescreen_drop_tiny_sprite(uint32_t data, uint32_t stride, uint32_t first, uint32_t count) {
  if (Program != 0) return false;
  if (!pretransformed<Program>() || d3d_shadow<Program>().stage_texture[0] || count < 1 || count > 6 || stride < 16 ||
      !from_sprite_routine<Program>())
    return false;
  uint32_t frame = guest_state().ebp;
  if ((frame & 3) || frame < FRAME_LOW || frame > FRAME_HIGH || input_guest_u32(frame + 4) != SPRITE_CALLER)
    return false;
  WidescreenBounds b = bounds_of(data, stride, first, count);
  return b.max_x - b.min_x < 2 && b.max_y - b.min_y < 2;
}

template <int Program>
bool widescreen_hud_edges_suspended(void) {
  const FrameState &f = frames[Program];
  return f.bars || f.bars_previous || f.full_screen_run > kFullScreenFrames;
}

template <int Program>
void widescreen_adjust_sprite(uint32_t data, uint32_t stride, uint32_t first, uint32_t count, float *scale,
                              float *shift) {
  *scale = 1, *shift = 0;
  WidescreenBounds b;
  if (!widescreen_sprite_bounds<Program>(data, stride, first, count, &b)) return;
  float w, h;
  target_size<Program>(&w, &h);
  const D3dDeviceShadow &shadow = d3d_shadow<Program>();
  FrameState &f = frames[Program];
  if (b.min_x <= 0.5f && b.max_x >= w - 1.5f) {
    uint32_t colour = shadow.vertex_shader & FVF_DIFFUSE ? vertex_colour(data, stride, first) : 0xFFFFFFFF;
    bool dark = ((colour >> 16) & 0xFF) < 64 && ((colour >> 8) & 0xFF) < 64 && (colour & 0xFF) < 64;
    uint32_t texture = shadow.stage_texture[0];
    if (b.min_y <= 0.5f && b.max_y >= h - 1.5f && !f.full_screen_noted && (texture || dark)) {
      f.full_screen_noted = true;
      snprintf(f.reason, sizeof f.reason, "a full-screen sprite, %u vertices, texture %08x, color %08x", count,
               texture ? input_guest_u32(texture + 4) : 0, colour);
    }
    return;
  }
  *scale = kAspect169 / patch_view_aspect();
  if (!settings_get()->hud_edges || widescreen_hud_edges_suspended<Program>()) return;
  if (!(b.max_y <= h / 3 || b.min_y >= 2 * h / 3)) return;
  if (b.min_x < w / 3 && b.max_x <= 2 * w / 3)
    *shift = -1;
  else if (b.max_x > 2 * w / 3 && b.min_x >= w / 3)
    *shift = 1;
}

template <int Program>
void widescreen_end_frame(void) {
  FrameState &f = frames[Program];
  f.bars_previous = f.bars;
  f.bars = false;
  f.full_screen_run = f.full_screen_noted ? f.full_screen_run + 1 : 0;
  f.full_screen_noted = false;
}

template <int Program>
void widescreen_log_hud_edges(void) {
  FrameState &f = frames[Program];
  bool s = widescreen_hud_edges_suspended<Program>();
  if (s == f.edges_suspended || !settings_get()->hud_edges || patch_view_aspect() <= kWideAbove) return;
  f.edges_suspended = s;
  if (f.edges_lines >= 40) return;
  f.edges_lines++;
  const WidescreenSources *src = sources.load();
  uint64_t frame = src->frame_number ? src->frame_number() : gfx_frame_number();
  SDL_Log("widescreen: HUD Edges %s at frame %llu%s%s", s ? "off" : "on", (unsigned long long)frame, s ? ": " : "",
          s ? f.reason : "");
}

template <int Program>
void widescreen_log_hud_poly(void) {
  if (Program != 1) return;
  const WidescreenSources *src = sources.load();
  if (!(src->capture_frame ? src->capture_frame() : gfx_is_capture_frame())) return;
  uint32_t esp = guest_state().esp;
  uint32_t from = input_guest_u32(esp);
  if (from < HUD_POLY_FROM || from > HUD_POLY_TO) return;
  uint32_t arg[4];
  for (uint32_t i = 0; i < 4; i++) arg[i] = input_guest_u32(esp + 4 + 4 * i);
  char line[512];
  int n = snprintf(line, sizeof line, "ts1 hud poly from %08x: %08x %08x %08x %08x | v", from, arg[0], arg[1], arg[2],
                   arg[3]);
  for (uint32_t i = 0; i < 12 && n < 400 && guest_range_ok(arg[0] + 4 * i, 4); i++)
    n += snprintf(line + n, sizeof line - (size_t)n, " %08x", input_guest_u32(arg[0] + 4 * i));
  n += snprintf(line + n, sizeof line - (size_t)n, " | m");
  for (uint32_t i = 0; arg[1] && i < 4 && n < 500 && guest_range_ok(arg[1] + 4 * i, 4); i++)
    n += snprintf(line + n, sizeof line - (size_t)n, " %08x", input_guest_u32(arg[1] + 4 * i));
  SDL_Log("%s", line);
}

template <int Program>
void widescreen_swap(void) {
  widescreen_reapply<Program>();
  patch_log_difficulty();
  widescreen_end_frame<Program>();
  widescreen_log_hud_edges<Program>();
}

#define WIDESCREEN_PROGRAM(P)                                                                              \
  template void widescreen_reapply<P>(void);                                                               \
  template void patch_widescreen_query<P>(void);                                                           \
  template void patch_game_started<P>(void);                                                               \
  template bool widescreen_sprite_bounds<P>(uint32_t, uint32_t, uint32_t, uint32_t, WidescreenBounds *);   \
  template void widescreen_log_bars<P>(const char *, uint32_t, float, float);                              \
  template bool widescreen_drop_cutscene_bars<P>(uint32_t, uint32_t, uint32_t, uint32_t);                  \
  template bool widescreen_drop_tiny_sprite<P>(uint32_t, uint32_t, uint32_t, uint32_t);                    \
  template bool widescreen_hud_edges_suspended<P>(void);                                                   \
  template void widescreen_adjust_sprite<P>(uint32_t, uint32_t, uint32_t, uint32_t, float *, float *);     \
  template void widescreen_end_frame<P>(void);                                                             \
  template void widescreen_log_hud_edges<P>(void);                                                         \
  template void widescreen_log_hud_poly<P>(void);                                                          \
  template void widescreen_swap<P>(void);
WIDESCREEN_PROGRAM(0)
WIDESCREEN_PROGRAM(1)
