// Guest boot.
#pragma once

struct XbeInfo;

// Boots the program and runs it until it ends. The process's exit code, 0 or 1.
int boot_program(const char *game_dir, const XbeInfo *info, bool start, int program, const char *launch_data);
