// The overlay menu: the settings as pages of rows, shown as the launcher before the game and over
// the game after F1 or START+BACK; its input, and its drawing into one 640 x 480 surface.
#pragma once
#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>

enum { OVERLAY_PAGE_COUNT = 6, OVERLAY_CONTROLS_ROWS = 21, OVERLAY_SURFACE_W = 640, OVERLAY_SURFACE_H = 480 };
enum { OVERLAY_PATH_MAX = 1024 };

// Items with a number of their own (the others are the value items 0..24, 34, 37, 39..44).
enum : int {
  OVERLAY_ITEM_DLL = 18, OVERLAY_ITEM_ABOUT = 28, OVERLAY_ITEM_CONTROLS = 29, OVERLAY_ITEM_CLOSE = 30,
  OVERLAY_ITEM_QUIT = 31, OVERLAY_ITEM_START = 32, OVERLAY_ITEM_GAME_FILES = 33, OVERLAY_ITEM_SAVE_FILE = 34,
  OVERLAY_ITEM_GRAPHICS = 35, OVERLAY_ITEM_EXIT = 38, OVERLAY_ITEM_RESET_PICTURE = 45, OVERLAY_ITEM_DISPLAY = 46,
  OVERLAY_ITEM_BACK = 52,
};

// The menu's state, main thread only (the two input-hold flags excepted, see overlay_swallows_input).
struct OverlayState {
  bool open, launcher, usable;
  char game_files[OVERLAY_PATH_MAX];
  int page;       // 0..5
  bool controls;  // the Controls page is shown
  int row;        // the selected row
  bool waiting;   // for a new binding of the selected Controls row
  bool quit_armed;
  int launcher_action;  // 0 none, 1 start, 2 choose game files, 3 exit
  bool dirty;
  bool start_held, back_held;
  float rect[4];  // the picture in window pixels; w or h <= 0: none yet
};
const OverlayState *overlay_state(void);
void overlay_test_reset(void);  // back to the state at start (closed, dirty), surface kept

// ---- the model ----
const char *overlay_item_label(int item);
// Writes the value text and returns the bar fraction, -1 when the item has no bar.
float overlay_item_value(int item, char *buffer, size_t size);
const char *overlay_help_text(int item);
bool overlay_item_is_action(int item);
bool overlay_item_has_bar(int item);
bool overlay_item_ignored(int item);  // no effect on program 1, in the in-game menu
const int *overlay_page_items(int *count);  // the current page's items
int overlay_item_index(int item);           // its row on the current page, 0 when absent
const char *overlay_page_title(int page);
void overlay_change_item(int delta);  // the selected row's rule, delta -1 or +1
void overlay_open_page(int page);
void overlay_back(void);
void overlay_move(int delta);
void overlay_controls_change(int a, int b);  // (-1, -1) left, (0, 1) right or select
void overlay_quit(void);

// ---- input ----
bool overlay_event(const SDL_Event *e);  // true: consumed
void overlay_action(int a);              // 1 up, 2 down, 3 left, 4 right, 5 select, 6 back
bool overlay_rebind_input(const SDL_Event *e);
void overlay_mouse_event(uint32_t window_id, float x, float y, bool from_touch);
bool overlay_click_value(int item, int row, float cx);
bool overlay_swallows_input(bool active);  // guest thread
void overlay_set_open(bool open);
bool overlay_menu_open(void);
void overlay_set_picture_rect(float x, float y, float w, float h);
void overlay_open_launcher(const char *game_files_text, bool usable);
void overlay_close_launcher(void);
int overlay_take_launcher_action(void);
void overlay_choose_dll(void);
// The dialog's answer (any thread): paths null when it failed (reason as text), count 0 when
// nothing was chosen.
void overlay_dll_chosen(const char *const *paths, int count, const char *reason);
void overlay_apply_chosen_paths(void);

// ---- drawing ----
void overlay_tick(void);
SDL_Surface *overlay_draw(bool *redrawn);
bool overlay_has_content(void);
void overlay_draw_text(float column, float row, const char *text);
void overlay_set_color(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
// The grid of the last draw and the last menu box, in character cells.
struct OverlayLayout {
  float scale;  // -1 before the first draw
  float columns, column_width;
  float box_left, box_top, box_width, box_height, spacing;
};
const OverlayLayout *overlay_layout(void);
// For tests: the clock of the tick (ms), the view aspect and the shader-building question.
void overlay_set_test_hooks(uint64_t (*clock_ms)(void), float (*view_aspect)(void), bool (*building)(void));

// ---- the graphics back end's calls (GfxCallbacks) ----
const void *overlay_gfx_draw(bool *redrawn, int32_t *pitch);
void overlay_gfx_set_picture_rect(int32_t x, int32_t y, int32_t w, int32_t h);
