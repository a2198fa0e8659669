// Guest boot: the player's executable checked against the one the program was translated from,
// the guest set up around it and the title started.
#include "app/boot.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstring>

#include "app/launch.h"
#include "app/settings.h"
#include "guest/program_table.h"
#include "guest/xbe.h"
#include "host/fs.h"

// The executable's path in the game folder, whatever the case of its name.
static void find_executable(const char *game_dir, const char *exe, char *out, size_t size) {
  if (!fsx_find_entry(game_dir, exe, out, size)) snprintf(out, size, "%s/%s", game_dir, exe);
}

int boot_program(const char *game_dir, const XbeInfo *info, bool start, int program, const char *launch_data) {
  const char *key = program_key(program), *exe = program_executable(program);
  const char *expected = program_expected_digest(program);
  if (!expected) {
    SDL_Log("this build has no recompiled %s (%s); run tools/recomp --program %s", key, exe, key);
    return 1;
  }
  char path[SETTINGS_PATH_MAX + 64], save_root[SETTINGS_PATH_MAX + 8];
  find_executable(game_dir, exe, path, sizeof path);
  snprintf(save_root, sizeof save_root, "%ssaves", settings_data_folder());
  fsx_create_directory(save_root);

  size_t size = 0;
  uint8_t *image = (uint8_t *)fsx_load_file(path, &size);
  if (!image) {
    SDL_Log("cannot read %s: %s", path, SDL_GetError());
    return 1;
  }
  // The digest of the bytes that are loaded, not of an earlier read of the file.
  static XbeInfo loaded;
  char error[128];
  if (!parse_xbe(image, size, &loaded, error, sizeof error)) {
    SDL_Log("%s: %s", path, error);
    SDL_free(image);
    return 1;
  }
  char digest[65];
  sha256_hex(loaded.image_sha256, digest);
  if (strcmp(digest, expected) != 0) {
    char text[256];
    snprintf(text, sizeof text,
             "This build was recompiled from a different %s than the one in your game files. Rebuild from your own "
             "copy.",
             exe);
    SDL_Log("%s", text);
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Kavo Recomp", text, nullptr);
    SDL_free(image);
    return 1;
  }

  SDL_Log("program: %s (%s)", key, exe);
  program_set_current(program);
  bool ok = guest_setup(image, size, game_dir, save_root);
  int result = ok ? 0 : 1;
  if (start && ok) {
    if (launch_data) launch_data_load(launch_data);
    char list[SETTINGS_PATH_MAX + 32];
    snprintf(list, sizeof list, "%sopened_files.txt", settings_data_folder());
    opened_files_open(list);
    SDL_Log("the game files the title opens are listed in %s", list);
    // The game thread and the main loop come with the kernel emulation and the renderer.
    SDL_Log("guest: the game thread is not built in yet; entry point 0x%08x not started", loaded.entry);
    result = 1;
  } else if (!start && ok) {
    SDL_Log("game code is linked and the Xbox address space is set up; run without --no-boot to start the title");
  }
  guest_teardown();
  opened_files_close();
  SDL_free(image);
  return result;
}
