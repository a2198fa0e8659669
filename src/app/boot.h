// Guest boot.
#pragma once
#include <cstddef>
#include <cstdint>

struct XbeInfo;

// Boots the program and runs it until it ends. The process's exit code, 0 or 1.
int boot_program(const char *game_dir, const XbeInfo *info, bool start, int program, const char *launch_data);
// Sets the guest up around the loaded executable (address space, kernel, drives, imports,
// dispatch map). False when it cannot; guest_teardown undoes what was done.
bool guest_setup(const uint8_t *image, size_t size, const char *game_dir, const char *save_root);
void guest_teardown(void);
