// Scripted input for automated runs: KVR_INPUT_SCRIPT = "frame:name:duration,..." presses buttons
// and pushes the left stick of port 0 at the frames it names. Each program keeps its own parse.
#pragma once
#include <cstdint>

#include "app/input.h"

enum : int { INPUT_SCRIPT_MAX = 32, INPUT_SCRIPT_NAME = 8 };

struct InputScriptEntry {
  uint64_t first;                 // first frame
  uint64_t duration;              // in frames
  char name[INPUT_SCRIPT_NAME];   // at most 7 lower-case letters
};

// Parses text (null: no script) into the program's entries; a malformed entry ends the parse and
// the entries before it stay. The number of entries.
template <int Program>
int input_parse_script_text(const char *text);
template <int Program>
void input_parse_script(void);  // from KVR_INPUT_SCRIPT
template <int Program>
const InputScriptEntry *input_script_entries(int *count);  // count -1 until parsed
template <int Program>
void input_apply_script(GamepadState *s);  // merges the entries active at the current frame

// The frame clock of the scripts: the number of frames handed over so far unless a test installs one.
typedef uint64_t (*InputFrameSource)(void);
void input_set_frame_source(InputFrameSource source);  // null: gfx_frame_number
