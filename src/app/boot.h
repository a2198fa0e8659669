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
const char *guest_game_folder(void);
// Registers the records through which the Direct3D, graphics and audio layers read the settings
// and folders (done by guest_setup; again is harmless).
void boot_register_callbacks(void);
// Gives the program's guest-wait hooks its hooked translations of WaitForSingleObjectEx,
// WaitForMultipleObjectsEx and CreateThread (logging each one it lacks) and registers its report.
void boot_install_waits(int program);  // the game folder the guest's drives are mapped to
