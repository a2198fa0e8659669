// Guest boot and the return to the firmware.
#pragma once

struct XbeInfo;

// Boots the program and runs it until it ends. The process's exit code, 0 or 1.
int boot_program(const char *game_dir, const XbeInfo *info, bool start, int program, const char *launch_data);
// Remembers the command line for a relaunch and installs the return-to-firmware hook.
void launch_install_hook(int argc, char **argv);
