// Input bindings: each Xbox control bound to one key, one pad control and one mouse button.
#pragma once
#include <SDL2/SDL.h>
#include <cstddef>
#include <cstdint>

enum { BINDING_ACTION_COUNT = 16 };
enum { BINDING_PAD_AXIS_BASE = 100 };  // pad code 100 + axis: a trigger axis used as a button

struct InputBinding {
  int32_t key;    // SDL scancode, 0 = none
  int32_t pad;    // SDL game-controller button 0..99, 100 + trigger axis, -1 = none
  int32_t mouse;  // 0 none, 1 left, 2 middle, 3 right, 4 x1, 5 x2
};

// ---- the table ----
InputBinding *bindings_get(void);   // the 16 rows in action order; the first call fills the defaults
void bindings_reset(void);          // every row back to its default
const char *bindings_action_label(int action);  // "A", "L trig"...; "?" outside 0..15
const char *bindings_action_name(int action);   // settings-file name: "a", "lt"...; "?" outside 0..15

// ---- names ----
const char *bindings_pad_name(int code);    // settings-file name of a pad code, "-" when none
const char *bindings_pad_label(int code);   // menu label of a pad code
const char *bindings_mouse_name(int code);  // "left".."x2", "-" for anything else
int bindings_pad_value(SDL_GameController *pad, int code);  // 0..255 for a pad code on a pad

// ---- settings file lines ----
// One key_/pad_/mouse_ line: false when the key has none of those prefixes.
bool bindings_parse(const char *key, const char *value);
// The 48 binding lines; writes whole lines only. Returns the bytes written (at most size),
// with a NUL after them when there is room.
size_t bindings_write(char *buffer, size_t size);
