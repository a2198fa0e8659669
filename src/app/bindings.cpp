// Input bindings: the one table of the process and its key_/pad_/mouse_ settings lines.
#include "app/bindings.h"

#include <cstdio>
#include <cstring>

// Holds one key, pad and mouse binding per action, and converts the table to and from settings
// lines. The table fills itself with the defaults on first use through bindings_get, and the
// parser and writer both go through that call before touching it. bindings_write emits the same
// names bindings_parse looks up, while the labels serve display only. The state is plain statics
// with no locking.
struct BindingAction {
  const char *label;
  const char *name;  // in the settings file
  InputBinding fallback;
};

// A row's position is the action number, and binding_table uses the same index, so moving a row
// moves its binding too. The fallback holds key, pad code and mouse button in that order; 0 means
// none for key and mouse, but pad code 0 is a real button.
static const BindingAction binding_actions[BINDING_ACTION_COUNT] = {
    {"A", "a", {SDL_SCANCODE_SPACE, 0, 1}},
    {"B", "b", {SDL_SCANCODE_LSHIFT, 1, 0}},
    {"X", "x", {SDL_SCANCODE_F, 2, 0}},
    {"Y", "y", {SDL_SCANCODE_R, 3, 0}},
    {"Black", "black", {SDL_SCANCODE_C, 10, 0}},
    {"White", "white", {SDL_SCANCODE_Z, 9, 0}},
    {"L trig", "lt", {SDL_SCANCODE_Q, 104, 0}},
    {"R trig", "rt", {SDL_SCANCODE_E, 105, 0}},
    {"Start", "start", {SDL_SCANCODE_RETURN, 6, 0}},
    {"Back", "back", {SDL_SCANCODE_TAB, 4, 0}},
    {"D-pad up", "up", {SDL_SCANCODE_UP, 11, 0}},
    {"D-pad dn", "down", {SDL_SCANCODE_DOWN, 12, 0}},
    {"D-pad lt", "left", {SDL_SCANCODE_LEFT, 13, 0}},
    {"D-pad rt", "right", {SDL_SCANCODE_RIGHT, 14, 0}},
    {"L stick", "lthumb", {0, 7, 0}},
    {"R stick", "rthumb", {0, 8, 0}},
};

struct PadLabel {
  int code;
  const char *label;
};

static const PadLabel pad_labels[] = {
    {0, "A (south)"}, {1, "B (east)"},  {2, "X (west)"},  {3, "Y (north)"}, {9, "LB"},      {10, "RB"},
    {7, "LS click"},  {8, "RS click"},  {11, "D-up"},     {12, "D-down"},   {13, "D-left"}, {14, "D-right"},
    {6, "Start"},     {4, "Back"},      {5, "Guide"},     {104, "LT"},      {105, "RT"},
};

// Indexed by mouse button code, with 0 for unbound.
static const char *const mouse_names[] = {"-", "left", "middle", "right", "x1", "x2"};

static InputBinding binding_table[BINDING_ACTION_COUNT];
static bool binding_table_filled;

void bindings_reset(void) {
  for (int i = 0; i < BINDING_ACTION_COUNT; i++) binding_table[i] = binding_actions[i].fallback;
  // Set here too, so that a later bindings_get does not refill the table and discard changes.
  binding_table_filled = true;
}

// Hands out the live table, so writes through the pointer change the bindings at once.
InputBinding *bindings_get(void) {
  if (!binding_table_filled) bindings_reset();
  return binding_table;
}

const char *bindings_action_label(int action) {
  return action >= 0 && action < BINDING_ACTION_COUNT ? binding_actions[action].label : "?";
}

const char *bindings_action_name(int action) {
  return action >= 0 && action < BINDING_ACTION_COUNT ? binding_actions[action].name : "?";
}

const char *bindings_pad_name(int code) {
  const char *name = nullptr;
  // Pad codes share one number range: buttons lie below the base, axes from it upward, and a
  // negative code is unbound.
  if (code >= BINDING_PAD_AXIS_BASE)
    name = SDL_GameControllerGetStringForAxis((SDL_GameControllerAxis)(code - BINDING_PAD_AXIS_BASE));
  else if (code >= 0)
    name = SDL_GameControllerGetStringForButton((SDL_GameControllerButton)code);
  return name && *name ? name : "-";
}

const char *bindings_pad_label(int code) {
  for (const PadLabel &row : pad_labels)
    if (row.code == code) return row.label;
  return bindings_pad_name(code);
}

const char *bindings_mouse_name(int code) { return code >= 1 && code <= 5 ? mouse_names[code] : "-"; }

int bindings_pad_value(SDL_GameController *pad, int code) {
  if (!pad || code < 0) return 0;
  if (code < BINDING_PAD_AXIS_BASE)
    return SDL_GameControllerGetButton(pad, (SDL_GameControllerButton)code) ? 255 : 0;
  int v = SDL_GameControllerGetAxis(pad, (SDL_GameControllerAxis)(code - BINDING_PAD_AXIS_BASE));
  // Scales the positive half of the axis to 0..255: 16384 gives 127 and 32767 gives 255. Negative
  // travel counts as released.
  return v <= 0 ? 0 : v * 255 / 32767;
}

static int find_action(const char *name) {
  for (int i = 0; i < BINDING_ACTION_COUNT; i++)
    if (!strcmp(binding_actions[i].name, name)) return i;
  return -1;
}

// Returns true when the prefix belongs to bindings, even if the action is unknown and nothing
// changes; false leaves the line to the caller.
bool bindings_parse(const char *key, const char *value) {
  if (!strncmp(key, "mouse_", 6)) {
    bindings_get();
    int button = 0;
    for (int code = 1; code <= 5; code++)
      if (!strcmp(value, mouse_names[code])) button = code;
    for (int i = 0; i < BINDING_ACTION_COUNT; i++)
      if (!strcmp(binding_actions[i].name, key + 6)) binding_table[i].mouse = button;
    return true;
  }
  bool is_key = !strncmp(key, "key_", 4);
  if (!is_key && strncmp(key, "pad_", 4) != 0) return false;
  // Defaults must be in place before the first write, or the next bindings_get would overwrite the
  // parsed value.
  bindings_get();
  int action = find_action(key + 4);
  if (action < 0) return true;
  if (is_key) {
    binding_table[action].key = strcmp(value, "-") ? (int)SDL_GetScancodeFromName(value) : 0;
    if (binding_table[action].key < 0) binding_table[action].key = 0;
  } else {
    int button = SDL_GameControllerGetButtonFromString(value);
    int axis = SDL_GameControllerGetAxisFromString(value);
    bool trigger = axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
    // A button name wins, and among axes only the triggers are accepted. Anything else, such as
    // "leftx" or "-", stores SDL's invalid button, -1, which reads as unbound.
    binding_table[action].pad = button == SDL_CONTROLLER_BUTTON_INVALID && trigger ? BINDING_PAD_AXIS_BASE + axis : button;
  }
  return true;
}

size_t bindings_write(char *buffer, size_t size) {
  const InputBinding *table = bindings_get();
  size_t used = 0;
  for (int i = 0; i < BINDING_ACTION_COUNT; i++) {
    const char *name = binding_actions[i].name;
    const char *key = table[i].key ? SDL_GetScancodeName((SDL_Scancode)table[i].key) : "";
    const char *values[3] = {*key ? key : "-", bindings_pad_name(table[i].pad), bindings_mouse_name(table[i].mouse)};
    static const char *const prefixes[3] = {"key_", "pad_", "mouse_"};
    for (int k = 0; k < 3; k++) {
      char line[256];
      int length = snprintf(line, sizeof line, "%s%s=%s\n", prefixes[k], name, values[k]);
      // Only whole lines go into the buffer: stop at the first one that does not fit.
      if (length < 0 || (size_t)length >= sizeof line || used + (size_t)length > size) goto done;
      memcpy(buffer + used, line, (size_t)length);
      used += (size_t)length;
    }
  }
done:
  // The terminator is added only if a byte is left, so the returned length marks the end of the
  // text.
  if (used < size) buffer[used] = 0;
  return used;
}
