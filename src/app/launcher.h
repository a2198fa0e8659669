// The launcher window shown before the game starts.
#pragma once

struct XbeInfo;

// Shows the launcher. True when the player starts the game; false when they leave.
bool run_launcher(char *game_dir, XbeInfo *info, bool *usable);
