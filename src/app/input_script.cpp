// Scripted presses merged into port 0 after every other input source.
#include "app/input_script.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL2/SDL.h>

#include "gfx/gfx.h"

namespace {

struct ScriptButton {
  const char *name;
  uint16_t mask;
  int32_t analog;  // -1: a digital button
};

const ScriptButton script_buttons[] = {
    {"a", 0, 0},          {"b", 0, 1},          {"x", 0, 2},         {"y", 0, 3},          {"black", 0, 4},
    {"white", 0, 5},      {"lt", 0, 6},         {"rt", 0, 7},        {"start", 0x0010, -1}, {"back", 0x0020, -1},
    {"up", 0x0001, -1},   {"down", 0x0002, -1}, {"left", 0x0004, -1}, {"right", 0x0008, -1},
};

struct Script {
  int count = -1;
  InputScriptEntry entries[INPUT_SCRIPT_MAX];
};

template <int Program>
Script program_script;

std::atomic<InputFrameSource> frame_source{gfx_frame_number};

}  // namespace

void input_set_frame_source(InputFrameSource source) { frame_source.store(source ? source : gfx_frame_number); }

template <int Program>
int input_parse_script_text(const char *text) {
  Script &s = program_script<Program>;
  s.count = 0;
  if (!text) return 0;
  const char *at = text;
  while (*at && s.count < INPUT_SCRIPT_MAX) {
    unsigned long long first = 0, duration = 0;
    char name[INPUT_SCRIPT_NAME] = {};
    if (sscanf(at, "%llu:%7[a-z]:%llu", &first, name, &duration) != 3) break;
    InputScriptEntry &e = s.entries[s.count++];
    e.first = first;
    e.duration = duration;
    memcpy(e.name, name, sizeof e.name);
    const char *comma = strchr(at, ',');
    if (!comma) break;
    at = comma + 1;
  }
  if (s.count > 0) SDL_Log("input: %d scripted presses", s.count);
  return s.count;
}

template <int Program>
void input_parse_script(void) {
  input_parse_script_text<Program>(getenv("KVR_INPUT_SCRIPT"));
}

template <int Program>
const InputScriptEntry *input_script_entries(int *count) {
  *count = program_script<Program>.count;
  return program_script<Program>.entries;
}

template <int Program>
void input_apply_script(GamepadState *state) {
  Script &s = program_script<Program>;
  if (s.count < 0) input_parse_script<Program>();
  if (s.count == 0) return;
  uint64_t f = frame_source.load()();
  for (int i = 0; i < s.count; i++) {
    const InputScriptEntry &e = s.entries[i];
    // Written so that a duration reaching past the end of the counter does not wrap.
    if (f < e.first || f - e.first >= e.duration) continue;
    for (const ScriptButton &b : script_buttons) {
      if (strcmp(b.name, e.name) != 0) continue;
      state->buttons |= b.mask;
      if (b.analog >= 0) state->analog[b.analog] = 255;
    }
    if (strncmp(e.name, "ls", 2) != 0) continue;
    switch (e.name[2]) {
      case 'l': state->left_x = -32767; break;
      case 'r': state->left_x = 32767; break;
      case 'u': state->left_y = 32767; break;
      case 'd': state->left_y = -32767; break;
      default: break;
    }
  }
}

#define INPUT_SCRIPT_PROGRAM(P)                                             \
  template int input_parse_script_text<P>(const char *);                    \
  template void input_parse_script<P>(void);                                \
  template const InputScriptEntry *input_script_entries<P>(int *);          \
  template void input_apply_script<P>(GamepadState *);
INPUT_SCRIPT_PROGRAM(0)
INPUT_SCRIPT_PROGRAM(1)
