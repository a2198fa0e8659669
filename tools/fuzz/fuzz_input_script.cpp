// Fuzz target: the scripted presses of KVR_INPUT_SCRIPT. The input is the variable's text; the
// parse keeps at most 32 entries with names of at most 7 lower-case letters, and merging them into
// a port's state at any frame touches nothing but that state.
#include <cstring>
#include <string>

#include "app/input_script.h"

static uint64_t frame;
static uint64_t fuzz_frame(void) { return frame; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);  // the environment's text ends at its first NUL
  int parsed = input_parse_script_text<0>(text.c_str());
  int count = -1;
  const InputScriptEntry *entries = input_script_entries<0>(&count);
  if (parsed != count || count < 0 || count > INPUT_SCRIPT_MAX) __builtin_trap();
  input_set_frame_source(fuzz_frame);
  for (int i = 0; i < count; i++) {
    size_t length = strnlen(entries[i].name, INPUT_SCRIPT_NAME);
    if (length == 0 || length >= (size_t)INPUT_SCRIPT_NAME) __builtin_trap();
    for (size_t c = 0; c < length; c++)
      if (entries[i].name[c] < 'a' || entries[i].name[c] > 'z') __builtin_trap();
    // At the entry's first frame, at its last, and just past it.
    for (uint64_t f : {entries[i].first, entries[i].first + entries[i].duration - 1, entries[i].first + entries[i].duration}) {
      frame = f;
      GamepadState s = {};
      input_apply_script<0>(&s);
    }
  }
  return 0;
}
