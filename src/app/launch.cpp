// Launch data and the relaunch between the two guest programs, and the opened-files list.
#include "app/launch.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "guest/guest_memory.h"
#include "guest/program_table.h"
#include "host/fs.h"
#include "host/hash.h"
#include "host/process.h"
#include "host/thread.h"
#include "kernel/guest_heap.h"
#include "kernel/kernel_hooks.h"
#include "kernel/memory_layout.h"

enum { RELAUNCH_MAX_ARGS = 50, LAUNCH_PAGE_POINTER = 48 };

static int saved_argc;
static char **saved_argv;

void launch_install_hook(int argc, char **argv) {
  saved_argc = argc;
  saved_argv = argv;
  return_to_firmware_hook = launch_on_return_to_firmware;
}

// ---- the launch data page ----

static uint32_t page_pointer_va(void) {
  const MemoryLayoutInfo *layout = xbox_MemoryLayout();
  return layout ? layout->kernel_data + LAUNCH_PAGE_POINTER : 0;
}

uint32_t launch_data_page_va(void) {
  uint32_t pointer = page_pointer_va();
  return pointer ? guest_read32(pointer) : 0;
}

void launch_data_path(char *out, size_t size) { snprintf(out, size, "%slaunch_data.bin", settings_data_folder()); }

bool launch_data_load(const char *file) {
  size_t size = 0;
  HostLoadResult result;
  uint8_t *data = (uint8_t *)host_load_file_limited(file, LAUNCH_PAGE_SIZE, "launch data", &size, nullptr, nullptr,
                                                   &result);
  if (!data || size != LAUNCH_PAGE_SIZE) {
    if (!data && result != HOST_LOAD_MISSING && result != HOST_LOAD_FAILED)
      SDL_Log("launch: no launch data in %s: %s", file, SDL_GetError());
    else
      SDL_Log("launch: no launch data in %s", file);
    SDL_free(data);
    return false;
  }
  uint32_t page = page_pointer_va() ? xbox_GuestAlloc(LAUNCH_PAGE_SIZE, 4096) : 0;
  if (page) {
    memcpy(guest_host_ptr(page), data, LAUNCH_PAGE_SIZE);
    guest_write32(page_pointer_va(), page);
    SDL_Log("launch: launch data from the program before (type %u, from %08x)", guest_read32(page),
            guest_read32(page + 4));
  }
  SDL_free(data);
  host_remove_path(file);
  return page != 0;
}

// ---- the relaunch ----

bool launch_program_for_path(const char *path, int *index) {
  const char *name = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\' || *p == ':' || *p == ';') name = p + 1;
  for (int i = 0; i < PROGRAM_COUNT; i++) {
    if (SDL_strcasecmp(name, program_executable(i)) != 0 || !program_expected_digest(i)) continue;
    *index = i;
    return true;
  }
  return false;
}

// The fixed options: the relaunch keeps the first list with its values and drops the others.
static const char *const kept_with_value[] = {"--game-dir", "--log"};
static const char *const dropped_with_value[] = {"--program", "--launch-data", "--import-iso"};
static const char *const dropped_flags[] = {"--boot", "--no-boot", "--setup", "--check", "--ts1"};

template <size_t N>
static bool is_one_of(const char *arg, const char *const (&options)[N]) {
  for (const char *option : options)
    if (!strcmp(arg, option)) return true;
  return false;
}

// An option whose value is the next argument (the fixed ones, and a setting given as --NAME VALUE).
static bool takes_next_value(int argc, const char *const *argv, int i) {
  if (is_one_of(argv[i], kept_with_value) || is_one_of(argv[i], dropped_with_value)) return i + 1 < argc;
  if (is_one_of(argv[i], dropped_flags)) return false;
  return !strncmp(argv[i], "--", 2) && argv[i][2] && !strchr(argv[i], '=') && i + 1 < argc &&
         strncmp(argv[i + 1], "--", 2) != 0;
}

std::vector<std::string> launch_relaunch_arguments(int argc, const char *const *argv, int program, const char *file) {
  std::vector<std::string> args;
  if (argc > 0) args.push_back(argv[0]);
  for (int i = 1; i < argc; i++) {
    int count = takes_next_value(argc, argv, i) ? 2 : 1;
    bool skip = is_one_of(argv[i], dropped_flags) || is_one_of(argv[i], dropped_with_value);
    // An option and its value are carried together or not at all, so the cap never splits them.
    if (!skip && args.size() + count > RELAUNCH_MAX_ARGS) break;
    if (!skip)
      for (int k = 0; k < count; k++) args.push_back(argv[i + k]);
    i += count - 1;
  }
  for (const char *tail : {"--boot", "--program", program_key(program), "--launch-data", file}) args.push_back(tail);
  return args;
}

static std::string executable_for_tests;

void launch_set_executable_for_tests(const char *path) { executable_for_tests = path ? path : ""; }

void launch_relaunch(int program, const char *file) {
  std::vector<std::string> args = launch_relaunch_arguments(saved_argc, saved_argv, program, file);
  fflush(stdout);
  fflush(stderr);
  char exe[4096];
  if (!executable_for_tests.empty())
    SDL_strlcpy(exe, executable_for_tests.c_str(), sizeof exe);
  else if (!host_executable_path(exe, sizeof exe))
    return;
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int pid = 0;
  if (!host_process_spawn(exe, argv.data(), &pid)) {
    SDL_Log("launch: cannot start %s again (error %s)", program_key(program), SDL_GetError());
    return;
  }
  bool in_front = false;
  for (int attempt = 0; attempt < 200 && host_has_display(); attempt++) {
    if ((in_front = host_process_raise_window(pid))) break;
    if (host_process_wait(pid, 100)) break;  // the new process ended: nothing to bring forward
  }
  SDL_Log(in_front ? "launch: the new window is in front" : "launch: no window from the new process to put in front");
  host_process_exit(0);
}

void launch_on_return_to_firmware(uint32_t routine) {
  uint32_t page = launch_data_page_va();
  if (routine != 2 || !page) return;
  char path[LAUNCH_PATH_MAX + 1];
  size_t n = 0;
  while (n < LAUNCH_PATH_MAX && guest_read8(page + 8 + (uint32_t)n)) path[n] = (char)guest_read8(page + 8 + (uint32_t)n), n++;
  path[n] = 0;
  const char *current = program_key(program_current());
  if (!path[0]) {
    SDL_Log("launch: %s returns to the dashboard; exiting", current);
    return;
  }
  int program;
  if (!launch_program_for_path(path, &program)) {
    SDL_Log("launch: %s asks for %s, which this build cannot run; exiting", current, path);
    return;
  }
  char file[SETTINGS_PATH_MAX + 32];
  launch_data_path(file, sizeof file);
  if (!host_save_file(file, guest_host_ptr(page), LAUNCH_PAGE_SIZE)) {
    SDL_Log("launch: cannot write %s: %s", file, SDL_GetError());
    return;
  }
  SDL_Log("launch: %s starts %s (%s); restarting on it", current, program_key(program), path);
  settings_save();
  launch_relaunch(program, file);
}

// ---- the opened-files list ----

enum { OPENED_FILES_MAX = 4096 };

static std::atomic<HostMutex *> opened_lock;  // guest threads open files at the same time
static HostStream *opened_list;
static uint32_t opened_hashes[OPENED_FILES_MAX];
static int opened_count;

uint32_t path_hash(const char *text) {
  uint32_t hash = HOST_FNV1A32_OFFSET;
  for (const unsigned char *p = (const unsigned char *)text; *p; p++)
    hash = host_fnv1a32_byte(hash, *p >= 'A' && *p <= 'Z' ? (unsigned char)(*p + 32) : *p);
  return hash;
}

void opened_files_open(const char *path) {
  HostMutex *lock = host_mutex_once(&opened_lock);
  host_mutex_lock(lock);
  host_stream_close(opened_list);
  opened_list = host_stream_create(path);
  if (!opened_list) SDL_Log("guest: cannot write %s: %s", path, SDL_GetError());
  opened_count = 0;
  path_observer_hook = opened_files_note;
  host_mutex_unlock(lock);
}

void opened_files_note(const char *guest_path) {
  uint32_t h = path_hash(guest_path);
  HostMutex *lock = host_mutex_once(&opened_lock);
  host_mutex_lock(lock);
  bool seen = false;
  for (int i = 0; i < opened_count && !seen; i++) seen = opened_hashes[i] == h;
  if (!seen && opened_count < OPENED_FILES_MAX) opened_hashes[opened_count++] = h;
  if (!seen && opened_list) {
    std::string line = std::string(guest_path) + "\n";
    host_stream_write(opened_list, line.data(), line.size());
  }
  host_mutex_unlock(lock);
}

void opened_files_close(void) {
  HostMutex *lock = host_mutex_once(&opened_lock);
  host_mutex_lock(lock);
  host_stream_close(opened_list);
  opened_list = nullptr;
  host_mutex_unlock(lock);
}
