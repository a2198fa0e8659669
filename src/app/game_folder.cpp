// The game folder: joining paths, checking a folder, finding game files without asking.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstring>

#include "app/game_files.h"
#include "app/settings.h"
#include "guest/xbe.h"
#include "host/fs.h"

bool path_join(char *out, size_t size, const char *folder, const char *name) {
  size_t length = strlen(folder);
  bool has_separator = length && (folder[length - 1] == '/' || folder[length - 1] == '\\');
  int n = snprintf(out, size, "%s%s%s", folder, has_separator ? "" : "/", name);
  return n >= 0 && (size_t)n < size;
}

void default_game_folder(char *out, size_t size) { SDL_snprintf(out, size, "%sgame", settings_data_folder()); }

static HostEnumResult find_other_entry(void *user, const char *folder, const char *name) {
  if (SDL_strcasecmp(name, "default.xbe") == 0) return HOST_ENUM_CONTINUE;
  *(bool *)user = true;
  return HOST_ENUM_STOP;
}

void game_files_report_unreadable(const char *path, HostLoadResult result, char *message, size_t size) {
  // A refused file's reason names the file itself; a failed read gets the path in front.
  if (result == HOST_LOAD_FAILED || result == HOST_LOAD_MISSING)
    snprintf(message, size, "cannot read %s: %s", path, SDL_GetError());
  else
    snprintf(message, size, "%s", SDL_GetError());
}

bool check_game_files(const char *folder, XbeInfo *info, char *message, size_t size) {
  memset(info, 0, sizeof *info);
  info->verdict = XBE_NOT_XBE;
  char path[SETTINGS_PATH_MAX];
  size_t length = 0;
  uint8_t *data = nullptr, digest[32];
  HostLoadResult result = HOST_LOAD_MISSING;
  // The one lookup of the executable that the boot uses too: any case of the name.
  if (host_find_entry(folder, "default.xbe", path, sizeof path)) data = xbe_load_file(path, &length, digest, &result);
  if (!data) {
    if (result == HOST_LOAD_MISSING)
      snprintf(message, size, "No default.xbe in %s", folder);
    else
      game_files_report_unreadable(path, result, message, size);
    return false;
  }
  bool parsed = parse_xbe_digested(data, length, digest, info, message, size);
  SDL_free(data);
  if (!parsed) return false;
  info->verdict = xbe_verdict(info);
  if (info->verdict == XBE_OTHER_GAME) {
    snprintf(message, size, "default.xbe is %s.", xbe_verdict_text(info->verdict));
    return false;
  }
  bool more = false;
  host_enumerate_directory(folder, find_other_entry, &more);
  info->has_more_files = more;
  if (!more) {
    snprintf(message, size, "%s holds only default.xbe. Pick the whole game, not just default.xbe.", folder);
    return false;
  }
  return true;
}

struct ImageCount {
  int count;
  char first[SETTINGS_PATH_MAX];
};

static bool ends_with_ignoring_case(const char *name, const char *suffix) {
  size_t n = strlen(name), s = strlen(suffix);
  return n > s && SDL_strcasecmp(name + n - s, suffix) == 0;
}

static HostEnumResult count_image(void *user, const char *folder, const char *name) {
  ImageCount *images = (ImageCount *)user;
  if (!ends_with_ignoring_case(name, ".iso") && !ends_with_ignoring_case(name, ".xiso")) return HOST_ENUM_CONTINUE;
  if (images->count++ == 0) SDL_strlcpy(images->first, name, sizeof images->first);
  return HOST_ENUM_CONTINUE;
}

bool game_files_discover_in(const char *const *candidates, int count, char *out, size_t size, bool *is_image) {
  XbeInfo info;
  char message[512];
  for (int i = 0; i < count; i++) {
    if (!candidates[i] || !candidates[i][0]) continue;
    char folder[SETTINGS_PATH_MAX];
    if (!path_join(folder, sizeof folder, candidates[i], "game")) continue;
    if (!check_game_files(folder, &info, message, sizeof message)) continue;
    if (strlen(folder) >= size) continue;
    SDL_strlcpy(out, folder, size);
    *is_image = false;
    return true;
  }
  for (int i = 0; i < count; i++) {
    if (!candidates[i] || !candidates[i][0]) continue;
    ImageCount images = {};
    if (!host_enumerate_directory(candidates[i], count_image, &images) || images.count != 1) continue;
    if (!path_join(out, size, candidates[i], images.first)) continue;
    *is_image = true;
    return true;
  }
  return false;
}

bool discover_game_files(char *out, size_t size, bool *is_image) {
  const char *candidates[] = {host_base_folder(), settings_data_folder()};
  return game_files_discover_in(candidates, 2, out, size, is_image);
}
