// Launch data and the relaunch between the two guest programs, and the opened-files list.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum { LAUNCH_PAGE_SIZE = 4096, LAUNCH_PATH_MAX = 63 };

// ---- the relaunch ----
// Remembers the command line and installs launch_on_return_to_firmware as the kernel's hook.
void launch_install_hook(int argc, char **argv);
// The kernel's return-to-firmware hook: a quick reboot (routine 2) into a built-in program starts
// this executable again on it and ends this process; every other case returns.
void launch_on_return_to_firmware(uint32_t routine);
// The built-in program whose executable the launch path names (ignoring case); false when none.
bool launch_program_for_path(const char *path, int *index);
// The new process's arguments: the saved ones without the boot, setup and program options, then
// "--boot --program KEY --launch-data FILE" (at most 50 carried, the program path included).
std::vector<std::string> launch_relaunch_arguments(int argc, const char *const *argv, int program, const char *file);
// Starts the new process and ends this one with 0; returns only when it could not start.
void launch_relaunch(int program, const char *file);
void launch_set_executable_for_tests(const char *path);  // start this instead of ourselves; null: ourselves

// ---- the launch data page ----
uint32_t launch_data_page_va(void);            // the kernel's launch-data-page pointer, 0 = none
void launch_data_path(char *out, size_t size);  // data folder + launch_data.bin
// Loads a 4096-byte page into guest memory and points the kernel at it; deletes the file.
bool launch_data_load(const char *file);

// ---- the opened-files list ----
uint32_t path_hash(const char *text);    // FNV-1a of the lower-cased bytes
void opened_files_open(const char *path);  // starts the list; installs opened_files_note
void opened_files_note(const char *guest_path);  // the kernel's path observer: each path once
void opened_files_close(void);
