// The launcher window shown before the game starts.
#pragma once
#include <cstddef>

struct XbeInfo;

// Shows the launcher. True when the player starts the game; false when they leave.
bool run_launcher(char *game_dir, XbeInfo *info, bool *usable);

// ---- its pieces ----
// The window size from the stored one: width below 320 gives 1280, height below 240 gives 960.
void launcher_window_size(int stored_width, int stored_height, int *width, int *height);
// Where the 640 x 480 picture lies, letterboxed, in an output of w x h pixels; returns the scale.
float launcher_picture_rect(int w, int h, float rect[4]);
// The game folder's last path component, the whole text when nothing follows the last separator,
// "none" when the folder is empty.
void launcher_label(const char *game_dir, char *out, size_t size);
