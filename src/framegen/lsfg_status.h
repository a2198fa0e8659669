// Frame generation's status text (why it is not running) and the search for the player's
// Lossless.dll: the two services the overlay menu needs before frame generation runs.
#pragma once
#include <cstddef>

// Logs "lsfg: TEXT" when text is new and not empty, then makes it the status text.
void lsfg_set_status(const char *text);
const char *lsfg_status_text(void);  // the current status text; valid until the next change
// Looks for Lossless.dll in data_folder (may be null) + "lossless_scaling/", the executable's
// folder and the two Steam install folders; only a regular file counts. True with out filled; false
// with out untouched when none is found or the path found does not fit in size bytes.
bool lsfg_find_dll(const char *data_folder, char *out, size_t size);
