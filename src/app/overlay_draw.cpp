// Drawing the overlay: the menu pages, the Controls page, the FPS counter and the shader note,
// into one 640 x 480 RGBA surface through SDL's software renderer, redrawn only after a change.
// Text sits on a grid of character cells whose width follows the view's aspect, so that it keeps
// its shape once the surface is stretched over a wide picture.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/bindings.h"
#include "app/overlay.h"
#include "app/settings.h"
#include "gfx/gfx.h"

// Keeps one 640 x 480 picture of the overlay up to date and hands it out as pixels. overlay_tick
// counts each call as one frame, measures the frame rate and how long shaders have been building,
// and raises the menu state's dirty flag when either result changes. overlay_draw returns null
// with nothing to show, the old surface while nothing is dirty, and otherwise repaints it in full
// and clears the flag. The renderer, layout and timers live in dr; page, row and dirty flag are
// shared with the menu model through overlay_mutable_state.
OverlayState &overlay_mutable_state(void);

namespace {

#include "app/overlay_font.inc"

struct Color {
  uint8_t r, g, b, a;
};
const Color dim_color = {96, 104, 120, 255}, text_color = {206, 212, 224, 255}, white = {255, 255, 255, 255},
            accent = {232, 150, 40, 255}, blue = {70, 160, 230, 255}, line_color = {52, 60, 80, 255},
            help_color = {138, 148, 166, 255};

// Some values mean "not yet": layout.scale -1 forces the first draw, fps -1 shows as "-- fps",
// building_since 0 means no build is being timed, and a null function pointer selects the normal
// source.
struct DrawState {
  SDL_Surface *surface = nullptr;
  SDL_Renderer *renderer = nullptr;
  OverlayLayout layout = {-1, 40, 16, 0, 0, 34, 0, 2};
  int fps = -1;
  uint32_t frames = 0;
  uint64_t window_start = 0;
  bool window_started = false;
  bool note_due = false;
  uint64_t building_since = 0;
  uint64_t (*clock_ms)(void) = nullptr;
  float (*view_aspect)(void) = nullptr;
  bool (*building)(void) = nullptr;
};
DrawState dr;

uint64_t now_ms(void) { return dr.clock_ms ? dr.clock_ms() : SDL_GetTicks64(); }
bool building_shaders(void) { return dr.building ? dr.building() : gfx_building_shaders(); }

// The view's aspect: the widescreen adaptation's when it reports one, else the aspect setting's.
float view_aspect(void) {
  if (dr.view_aspect) return dr.view_aspect();
  static const float aspects[] = {4.0f / 3.0f, 16.0f / 9.0f, 64.0f / 27.0f};
  // The clamp keeps an out-of-range setting from indexing past the three aspects.
  return aspects[settings_clamp(settings_get()->aspect, 0, 2)];
}

void set_color(Color c) { overlay_set_color(c.r, c.g, c.b, c.a); }

// A cell is 8 x 8 renderer units, the size of a glyph. The render scale turns units into pixels,
// so at 4:3 a cell covers 16 x 16 pixels and the surface holds 40 x 30 cells.
void fill_cells(float x, float y, float w, float h, Color c) {
  set_color(c);
  SDL_FRect r = {x * 8, y * 8, w * 8, h * 8};
  SDL_RenderFillRectF(dr.renderer, &r);
}

// Takes renderer units, not surface pixels: under the 1.5 scale of the FPS box, 14 units of height
// cover 21 pixels.
void fill_pixels(float x, float y, float w, float h, Color c) {
  set_color(c);
  SDL_FRect r = {x, y, w, h};
  SDL_RenderFillRectF(dr.renderer, &r);
}

void text_at(float column, float row, const char *text, Color c) {
  set_color(c);
  overlay_draw_text(column, row, text);
}

// Each byte takes one cell and end_column is exclusive: "75%" ending at column 30 starts at 27.
void text_ending_at(float end_column, float row, const char *text, Color c) {
  text_at(end_column - (float)strlen(text), row, text, c);
}

void draw_title(float x, float y, float w, float h, const char *title) {
  const OverlayLayout &l = dr.layout;
  // The shade covers the whole grid and has to come first, because the panel then replaces it
  // instead of blending with it.
  fill_cells(0, 0, l.columns, 30, {0, 0, 0, 110});
  set_color({70, 82, 110, 255});
  SDL_FRect outline = {x * 8 - 1, y * 8 - 1, w * 8 + 2, h * 8 + 2};
  SDL_RenderDrawRectF(dr.renderer, &outline);
  fill_cells(x, y, w, h, {14, 18, 30, 238});
  fill_cells(x, y, w, 2.5f, accent);
  fill_cells(x, y + 2.5f, w, 0.25f, blue);
  text_at(x + 1.5f, y + 0.75f, "KAVO RECOMP", {22, 20, 28, 255});
  text_ending_at(x + w - 1.5f, y + 0.75f, title, {22, 20, 28, 255});
}

// The help line, wrapped at 31 columns on the last space (a word longer than that is cut), at most
// two lines.
void draw_help(float x, float y, const char *help) {
  const size_t width = 31;
  char line[64];
  for (int n = 0; n < 2 && *help; n++) {
    size_t len = strlen(help), take = len;
    if (len > width) {
      take = width;
      // The search starts at index 31, one past the line, so a space there lets a full
      // 31-character line stay whole. Without a space, take stays 31 and the word is cut.
      for (size_t i = width; i > 0; i--)
        if (help[i] == ' ') {
          take = i;
          break;
        }
    }
    snprintf(line, sizeof line, "%.*s", (int)take, help);
    text_at(x, y + 1.25f * n, line, help_color);
    help += take;
    while (*help == ' ') help++;
  }
}

void draw_menu(const OverlayState &ov) {
  OverlayLayout &l = dr.layout;
  int n = 0;
  const int *items = overlay_page_items(&n);
  // Rows sit two cells apart until the page is too long: 9 items keep 2, while 10 get 1.85. The
  // rows thus take at most 18.5 cells and the box 28.5, which fits the 30-row grid below the
  // minimum top of 0.75.
  float sp = fminf(2, 18.5f / (float)(n > 0 ? n : 1));
  float h = n * sp + 10, top = fmaxf(0.75f, (30 - h) / 2), left = (l.columns - 34) / 2, right = left + 34;
  draw_title(left, top, 34, h, overlay_page_title(ov.page));
  // Kept for overlay_layout, so its callers see the geometry really drawn. draw_controls leaves
  // these fields alone, and they then still describe the last menu page.
  l.box_left = left, l.box_top = top, l.box_width = 34, l.box_height = h, l.spacing = sp;
  char value[64];
  for (int k = 0; k < n; k++) {
    int item = items[k];
    float y = top + 4 + k * sp;
    bool selected = k == ov.row;
    bool dimmed = overlay_item_ignored(item) || (item == OVERLAY_ITEM_START && !ov.usable);
    // The separator lies in the middle of the gap above the row: at spacing 2 it starts 0.5625
    // cells above the text and is 0.125 thick, centred half a cell up.
    if (item == OVERLAY_ITEM_CLOSE || item == OVERLAY_ITEM_EXIT || item == OVERLAY_ITEM_BACK)
      fill_cells(left + 1, y - fminf(0.6f, (sp - 1) / 2 + 0.0625f), 32, 0.125f, line_color);
    if (selected) {
      fill_cells(left + 0.5f, y - 0.4f, 33, fminf(1.8f, sp), {36, 56, 90, 255});
      fill_cells(left + 0.5f, y - 0.4f, 0.3f, fminf(1.8f, sp), accent);
    }
    text_at(left + 2, y, overlay_item_label(item), dimmed ? dim_color : selected ? white : text_color);
    float bar = overlay_item_value(item, value, sizeof value);
    // A negative fraction means no bar. The fill is capped at the 9-cell track, so 0.5 fills 4.5
    // cells and anything above 1 fills 9.
    if (bar >= 0) {
      fill_cells(right - 16, y + 0.25f, 9, 0.5f, line_color);
      fill_cells(right - 16, y + 0.25f, fminf(1, bar) * 9, 0.5f, selected ? accent : blue);
      text_ending_at(right - 1.5f, y, value, selected ? white : text_color);
    } else if (value[0]) {
      bool action = overlay_item_is_action(item);
      if (dimmed) {
        text_ending_at(right - 1.5f, y, value, dim_color);
      } else if (selected && !action) {
        // The value moves two cells left of its usual end to make room for the ">", and the "<" is
        // placed from the value's length, so it follows the text.
        float end = right - 3.5f;
        text_ending_at(end, y, value, white);
        text_at(end - (float)strlen(value) - 2, y, "<", accent);
        text_at(right - 2.5f, y, ">", accent);
      } else {
        text_ending_at(right - 1.5f, y, value, action ? (selected ? accent : help_color) : text_color);
      }
    }
  }
  fill_cells(left + 1, top + h - 5.5f, 32, 0.125f, line_color);
  // The row is checked against this page's count before it indexes items; out of range, no help is
  // drawn.
  if (ov.row >= 0 && ov.row < n) draw_help(left + 1.5f, top + h - 4.75f, overlay_help_text(items[ov.row]));
  const char *hint = ov.page > 0      ? "A select   </> change   B back"
                     : ov.launcher   ? "A select   </> change"
                                     : "A select   </> change   B close";
  text_at(left + 1.5f, top + h - 1.5f, hint, dim_color);
}

// Writes "-" for an unbound key (zero or negative) and "?" for a key SDL has no name for, so the
// column is never blank.
void key_name(int scancode, char *out, size_t size) {
  if (scancode <= 0) {
    snprintf(out, size, "-");
    return;
  }
  const char *name = SDL_GetKeyName(SDL_GetKeyFromScancode((SDL_Scancode)scancode));
  snprintf(out, size, "%s", name && name[0] ? name : "?");
}

void draw_controls(const OverlayState &ov) {
  const OverlayLayout &l = dr.layout;
  const Settings *s = settings_get();
  float left = (l.columns - 38) / 2;
  draw_title(left, 0.75f, 38, 29, "CONTROLS");
  text_at(left + 3, 4.25f, "button    key       pad       mouse", help_color);
  static const char *const aim_names[] = {"Off", "Relative", "Lightgun"};
  char text[128], key[64];
  for (int i = 0; i < OVERLAY_CONTROLS_ROWS; i++) {
    // Half a cell separates the binding rows from the settings below: row 15 is at 20.75, row 16
    // at 22.25.
    float y = i + 5.75f + (i >= 16 ? 0.5f : 0);
    bool selected = i == ov.row;
    // The rows from 16 on are chosen by literal number, so a binding count above 16 would hide
    // them behind bindings.
    if (i < BINDING_ACTION_COUNT) {
      const InputBinding &b = bindings_get()[i];
      if (selected && ov.waiting) {
        snprintf(text, sizeof text, "%-9s press a key/button/click", bindings_action_label(i));
      } else {
        key_name(b.key, key, sizeof key);
        // The precisions cut long names to 9, 9 and 6 characters, which keeps the columns under
        // their headings.
        snprintf(text, sizeof text, "%-9s %-9.9s %-9.9s %.6s", bindings_action_label(i), key, bindings_pad_label(b.pad),
                 bindings_mouse_name(b.mouse));
      }
    } else if (i == 16) {
      snprintf(text, sizeof text, "%-9s %s", "Mouse aim", aim_names[settings_clamp(s->mouse_aim, 0, 2)]);
    } else if (i == 17) {
      snprintf(text, sizeof text, "%-9s %d%%", "Mouse spd", s->mouse_speed);
    } else if (i == 18) {
      snprintf(text, sizeof text, "%-9s %s", "Dual stk", s->dual_stick ? "On (RT fire, LT morph)" : "Off");
    } else {
      snprintf(text, sizeof text, "%s", i == 19 ? "Reset to defaults" : "Back");
    }
    if (selected) {
      fill_cells(left + 0.5f, y - 0.0625f, 37, 1.125f, {36, 56, 90, 255});
      fill_cells(left + 0.5f, y - 0.0625f, 0.25f, 1.125f, accent);
    }
    text_at(left + 2, y, text, selected ? white : text_color);
  }
  bool dual = ov.row == 18;
  text_at(left + 1.5f, 27.5f, dual ? "Experimental: left stick flies," : "A/Enter rebind  Left clear", help_color);
  text_at(left + 1.5f, 28.5f, dual ? "right stick aims and turns view" : "B/Esc back      Esc frees the mouse",
          help_color);
}

bool create_surface(void) {
  // The renderer is made once and reused. If only the renderer failed, the surface is kept and the
  // next call tries again with it.
  if (dr.renderer) return true;
  if (!dr.surface) dr.surface = SDL_CreateRGBSurfaceWithFormat(0, OVERLAY_SURFACE_W, OVERLAY_SURFACE_H, 32,
                                                              SDL_PIXELFORMAT_ABGR8888);
  if (dr.surface) dr.renderer = SDL_CreateSoftwareRenderer(dr.surface);
  if (!dr.surface || !dr.renderer) {
    SDL_Log("overlay: cannot draw (%s)", SDL_GetError());
    return false;
  }
  // Without blending, a fill stores its own alpha in the surface, so the panel's 238 or the
  // shade's 110 is still there for whoever composites the picture.
  SDL_SetRenderDrawBlendMode(dr.renderer, SDL_BLENDMODE_NONE);
  return true;
}

}  // namespace

const OverlayLayout *overlay_layout(void) { return &dr.layout; }

void overlay_set_test_hooks(uint64_t (*clock_ms)(void), float (*aspect)(void), bool (*building)(void)) {
  dr.clock_ms = clock_ms, dr.view_aspect = aspect, dr.building = building;
  // Restarting the counters and setting the scale to -1, which no positive aspect yields, makes
  // the next visible draw a full one.
  dr.fps = -1, dr.frames = 0, dr.window_started = false, dr.note_due = false, dr.building_since = 0;
  dr.layout.scale = -1;
}

// Needs the renderer, which create_surface makes on the first visible overlay_draw; the same holds
// for overlay_draw_text.
void overlay_set_color(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { SDL_SetRenderDrawColor(dr.renderer, r, g, b, a); }

// Each set bit of a glyph is one renderer unit, which the render scale spreads over its pixels.
void overlay_draw_text(float column, float row, const char *text) {
  enum { RECTS_MAX = 4096 };
  static SDL_FRect rects[RECTS_MAX];
  int n = 0;
  float x = column * 8, y = row * 8;
  for (const char *p = text; *p; p++, x += 8) {
    unsigned c = (unsigned char)*p;
    // The font covers codes 32 to 126 only. Other bytes become "?", so a multi-byte UTF-8
    // character shows one for each of its bytes.
    if (c < 32 || c > 126) c = '?';
    const uint8_t *glyph = overlay_font[c - 32];
    for (int gy = 0; gy < 8; gy++)
      for (int gx = 0; gx < 8; gx++)
        if (glyph[gy] >> gx & 1) {
          // A full batch is drawn and restarted, so text of any length fits; 4096 rectangles hold
          // at least 64 glyphs.
          if (n == RECTS_MAX) SDL_RenderFillRectsF(dr.renderer, rects, n), n = 0;
          rects[n++] = {x + gx, y + gy, 1, 1};
        }
  }
  if (n) SDL_RenderFillRectsF(dr.renderer, rects, n);
}

bool overlay_has_content(void) {
  return overlay_menu_open() || settings_get()->show_fps || dr.note_due;
}

void overlay_tick(void) {
  overlay_apply_chosen_paths();
  OverlayState &ov = overlay_mutable_state();
  uint64_t now = now_ms();
  bool due = false;
  if (building_shaders()) {
    if (!dr.building_since) dr.building_since = now ? now : 1;
    // The note waits for 500 ms of unbroken building, so short builds do not flash it: a build
    // first seen at 1000 is due at 1500.
    due = now - dr.building_since > 499 && settings_get()->show_building;
  } else {
    dr.building_since = 0;
  }
  if (due != dr.note_due) dr.note_due = due, ov.dirty = true;
  if (!dr.window_started) {
    dr.window_started = true, dr.window_start = now, dr.frames = 0;
  }
  dr.frames++;
  if (now - dr.window_start >= 1000) {
    // Dividing by the time really elapsed keeps a late tick from inflating the rate: 62 frames in
    // 1033 ms give 60.
    int fps = (int)(dr.frames * 1000 / (now - dr.window_start));
    if (fps != dr.fps) dr.fps = fps, ov.dirty = true;
    dr.frames = 0, dr.window_start = now;
  }
}

SDL_Surface *overlay_draw(bool *redrawn) {
  overlay_apply_chosen_paths();
  *redrawn = false;
  OverlayState &ov = overlay_mutable_state();
  const Settings *set = settings_get();
  // Returns before the dirty flag is cleared, so a change made while nothing is visible is still
  // drawn later.
  if (!ov.open && !set->show_fps && !dr.note_due) return nullptr;
  if (!create_surface()) return nullptr;
  OverlayLayout &l = dr.layout;
  // Narrows the cells by as much as the picture will be stretched: at 16:9, s is 0.75, a cell is
  // 12 pixels wide and the grid has 53.3 columns.
  float s = 1.3333334f / view_aspect();
  if (s != l.scale) {
    l.scale = s;
    l.column_width = 16 * s;
    l.columns = 640 / (16 * s);
    ov.dirty = true;
  } else if (!ov.dirty) {
    return dr.surface;
  }
  SDL_RenderSetScale(dr.renderer, 2 * s, 2);
  SDL_SetRenderDrawColor(dr.renderer, 0, 0, 0, 0);
  SDL_RenderClear(dr.renderer);
  if (ov.open) {
    if (ov.controls)
      draw_controls(ov);
    else
      draw_menu(ov);
  }
  bool note = dr.note_due && !ov.open;
  if (set->show_fps || note) {
    SDL_RenderSetScale(dr.renderer, 1.5f * s, 1.5f);
    // Cells are three quarters as large here, so more columns fit: 40 become 53.3. The note is
    // placed back from this right edge.
    float c = l.columns / 0.75f;
    if (set->show_fps) {
      fill_pixels(0, 0, 64, 14, {0, 0, 0, 140});
      char text[32];
      if (dr.fps >= 0)
        snprintf(text, sizeof text, "%d fps", dr.fps);
      else
        snprintf(text, sizeof text, "-- fps");
      text_at(0.4f, 0.4f, text, {255, 255, 0, 255});
    }
    if (note) {
      // The box is 16.8 cells wide for 16 characters, leaving 0.4 on each side, and ends at unit
      // 320, which is pixel 480, the bottom edge.
      fill_pixels((c - 16.8f) * 8, 306, 134.4f, 14, {0, 0, 0, 110});
      text_at(c - 16.4f, 38.65f, "Building shaders", {200, 200, 200, 200});
    }
    SDL_RenderSetScale(dr.renderer, 2 * s, 2);
  }
  // SDL may queue drawing commands; the flush has to come before the caller reads the surface's
  // pixels.
  SDL_RenderFlush(dr.renderer);
  ov.dirty = false;
  *redrawn = true;
  return dr.surface;
}

// The pointer leads into the overlay's own surface, not a copy, and the next redraw overwrites it.
// With null returned, pitch is not written.
const void *overlay_gfx_draw(bool *redrawn, int32_t *pitch) {
  SDL_Surface *s = overlay_draw(redrawn);
  if (!s) return nullptr;
  *pitch = s->pitch;
  return s->pixels;
}

void overlay_gfx_set_picture_rect(int32_t x, int32_t y, int32_t w, int32_t h) {
  overlay_set_picture_rect((float)x, (float)y, (float)w, (float)h);
}
