// The setup: a small window with a choice box and the system's file and folder dialogs, through
// which the player picks a disc image (imported into the data folder) or a game folder.
#include <SDL2/SDL.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/game_files.h"
#include "app/settings.h"
#include "guest/xbe.h"
#include "host/dialog.h"
#include "host/process.h"

namespace {

int (*message_box_hook)(const SDL_MessageBoxData *data, int *button) = nullptr;
bool box_unavailable = false;  // the last choice box could not be shown

// Without a display no box can appear (SDL would only start a dialog program that complains).
int show_box(const SDL_MessageBoxData *data, int *button) {
  if (message_box_hook) return message_box_hook(data, button);
  if (!host_can_show_message_box()) return SDL_SetError("no display to show it on");
  return SDL_ShowMessageBox(data, button);
}

uint64_t setup_now(const SetupWindow *setup) { return setup->clock_ms ? setup->clock_ms() : SDL_GetTicks64(); }

// The dialog's answer, shared by the dialog's thread and the setup: the setup may leave (the
// window closed) before the dialog ends, so the last of the two frees it.
struct DialogAnswer {
  std::atomic<int> given{0};
  std::string path;
  bool too_long = false;
};

void dialog_answered(void *user, const char *const *paths, int count, const char *reason) {
  auto *holder = (std::shared_ptr<DialogAnswer> *)user;
  DialogAnswer &a = **holder;
  if (!paths)
    SDL_Log("setup: the dialog failed: %s", reason ? reason : "unknown reason");
  else if (count > 0 && paths[0] && strlen(paths[0]) >= SETTINGS_PATH_MAX)
    a.too_long = true;
  else if (count > 0 && paths[0])
    a.path = paths[0];
  a.given.store(1, std::memory_order_release);
  delete holder;
}

}  // namespace

bool setup_box_unavailable(void) { return box_unavailable; }

void setup_set_message_box_hook(int (*hook)(const SDL_MessageBoxData *data, int *button)) { message_box_hook = hook; }

int setup_ask_source(SDL_Window *window, const char *failure) {
  char text[3072];
  snprintf(text, sizeof text,
           "%s%sKavo Recomp needs your own copy of Tessarin Kavo (USA).\n\nChoose either a disc image (.iso / .xiso) "
           "or a folder that already holds all of the game's files (default.xbe and the rest of the disc).\n\nA disc "
           "image is copied into:\n%s",
           failure ? failure : "", failure ? "\n\n" : "", settings_data_folder());
  const SDL_MessageBoxButtonData buttons[] = {
      {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, SETUP_QUIT, "Quit"},
      {0, SETUP_GAME_FOLDER, "Game folder..."},
      {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, SETUP_DISC_IMAGE, "Disc image..."},
  };
  SDL_MessageBoxData data = {};
  data.flags = failure ? SDL_MESSAGEBOX_WARNING : SDL_MESSAGEBOX_INFORMATION;
  data.window = window;
  data.title = "Kavo Recomp";
  data.message = text;
  data.numbuttons = 3;
  data.buttons = buttons;
  int button = SETUP_QUIT;
  box_unavailable = false;
  if (show_box(&data, &button) != 0) {
    SDL_Log("setup: no choice box (%s)", SDL_GetError());
    box_unavailable = true;
    return SETUP_QUIT;
  }
  return button < 0 ? SETUP_QUIT : button;
}

void setup_pump_events(SetupWindow *setup) {
  SDL_Event e;
  while (SDL_PollEvent(&e))
    if (e.type == SDL_QUIT) setup->quit = true;
}

void setup_draw_progress(SetupWindow *setup, double fraction) {
  SDL_Renderer *r = setup->renderer;
  if (!r) return;
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(r, &w, &h);
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(r, 6, 9, 16, 255);
  SDL_RenderClear(r);
  if (fraction >= 0) {
    SDL_FRect bar = {w * 0.1f, h * 0.5f - 12, w * 0.8f, 24};
    SDL_SetRenderDrawColor(r, 58, 52, 72, 255);
    SDL_RenderFillRectF(r, &bar);
    bar.w = (float)(bar.w * (fraction < 1 ? fraction : 1));
    SDL_SetRenderDrawColor(r, 156, 230, 42, 255);
    SDL_RenderFillRectF(r, &bar);
  }
  SDL_RenderPresent(r);
}

void setup_import_progress(void *user, double fraction, const char *path) {
  (void)path;
  SetupWindow *setup = (SetupWindow *)user;
  uint64_t now = setup_now(setup);
  if (now - setup->last_progress_ms < 33 && fraction < 1) return;
  setup->last_progress_ms = now;
  setup_pump_events(setup);
  if (setup->window) {
    char title[64];
    snprintf(title, sizeof title, "Kavo Recomp - importing %d%%", (int)(fraction * 100));
    SDL_SetWindowTitle(setup->window, title);
  }
  setup_draw_progress(setup, fraction);
}

bool setup_choose_path(SetupWindow *setup, int kind, char *out, size_t size) {
  setup->refused[0] = 0;
  auto answer = std::make_shared<DialogAnswer>();
  auto *for_dialog = new std::shared_ptr<DialogAnswer>(answer);
  if (kind == SETUP_DISC_IMAGE) {
    static const HostDialogFilter filters[] = {{"Xbox disc images", "iso;xiso"}, {"All files", "*"}};
    host_dialog_open_file("Choose the disc image", filters, 2, dialog_answered, for_dialog);
  } else {
    host_dialog_open_folder("Choose the game folder", dialog_answered, for_dialog);
  }
  while (!answer->given.load(std::memory_order_acquire)) {
    setup_pump_events(setup);
    if (setup->quit) return false;
    setup_draw_progress(setup, -1);
    SDL_Delay(16);
  }
  if (answer->too_long) {
    snprintf(setup->refused, sizeof setup->refused, "the chosen path is longer than %d characters",
             SETTINGS_PATH_MAX - 1);
    SDL_Log("setup: %s; not used", setup->refused);
    return false;
  }
  if (answer->path.empty() || answer->path.size() >= size) return false;
  snprintf(out, size, "%s", answer->path.c_str());
  return true;
}

void setup_notice_untested(SDL_Window *window, const XbeInfo *info) {
  if (info->verdict != XBE_LAYOUT_MATCHES) return;
  char hex[65], text[512];
  sha256_hex(info->xbe_sha256, hex);
  snprintf(text, sizeof text,
           "This copy of the game looks right, but its default.xbe is not one we have tested.\n\nIt will probably "
           "work. If it doesn't, please report this hash:\n%s",
           hex);
  const SDL_MessageBoxButtonData ok = {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT,
                                       0, "OK"};
  SDL_MessageBoxData data = {};
  data.flags = SDL_MESSAGEBOX_WARNING;
  data.window = window;
  data.title = "Kavo Recomp";
  data.message = text;
  data.numbuttons = 1;
  data.buttons = &ok;
  int button = 0;
  if (show_box(&data, &button) != 0) SDL_Log("setup: %s", text);
}

// Imports image into the default game folder; true with the folder in game.
static bool import_into_default(SetupWindow *setup, const char *image, const char *title, char *game, size_t size,
                                XbeInfo *info, char *message, size_t message_size) {
  char target[SETTINGS_PATH_MAX];
  default_game_folder(target, sizeof target);
  setup->last_progress_ms = 0;
  bool ok = import_disc_image(image, target, setup_import_progress, setup, info, message, message_size);
  if (setup->window) SDL_SetWindowTitle(setup->window, title);
  if (ok) snprintf(game, size, "%s", target);
  return ok;
}

bool run_setup(char *game_dir, XbeInfo *info, SDL_Window *window, SDL_Renderer *renderer) {
  SetupWindow setup = {};
  box_unavailable = false;
  if (window && renderer) {
    setup.window = window, setup.renderer = renderer, setup.borrowed = true;
  } else if (SDL_CreateWindowAndRenderer(640, 360, 0, &setup.window, &setup.renderer) != 0) {
    SDL_Log("setup: no window (%s); dialogs will be parentless", SDL_GetError());
    setup.window = nullptr, setup.renderer = nullptr;
  } else {
    SDL_SetWindowTitle(setup.window, "Kavo Recomp");
  }
  char title[256];
  snprintf(title, sizeof title, "%s", setup.window ? SDL_GetWindowTitle(setup.window) : "Kavo Recomp");
  setup_draw_progress(&setup, -1);

  char chosen[SETTINGS_PATH_MAX] = "", kept[2048] = "", message[1024] = "";
  bool done = false;
  if (!setup.borrowed) {
    char found[SETTINGS_PATH_MAX];
    bool is_image = false;
    if (discover_game_files(found, sizeof found, &is_image)) {
      SDL_Log("setup: found %s", found);
      if (is_image)
        done = import_into_default(&setup, found, title, chosen, sizeof chosen, info, message, sizeof message);
      else if ((done = check_game_files(found, info, message, sizeof message)))
        snprintf(chosen, sizeof chosen, "%s", found);
      if (!done) snprintf(kept, sizeof kept, "Found %s, but it didn't work: %s", found, message);
    }
  }
  while (!done && !setup.quit) {
    int button = setup_ask_source(setup.window, kept[0] ? kept : nullptr);
    if (button == SETUP_QUIT) break;
    char path[SETTINGS_PATH_MAX];
    if (!setup_choose_path(&setup, button, path, sizeof path)) {
      if (setup.refused[0]) snprintf(kept, sizeof kept, "That didn't work: %s", setup.refused);
      continue;
    }
    message[0] = 0;
    if (button == SETUP_DISC_IMAGE)
      done = import_into_default(&setup, path, title, chosen, sizeof chosen, info, message, sizeof message);
    else if ((done = check_game_files(path, info, message, sizeof message)))
      snprintf(chosen, sizeof chosen, "%s", path);
    if (!done) snprintf(kept, sizeof kept, "That didn't work: %s", message);
  }
  if (done) {
    snprintf(game_dir, SETTINGS_PATH_MAX, "%s", chosen);
    setup_notice_untested(setup.window, info);
    if (!settings_write_file(game_dir)) SDL_Log("setup: could not save settings: %s", SDL_GetError());
  }
  if (!setup.borrowed) {
    if (setup.renderer) SDL_DestroyRenderer(setup.renderer);
    if (setup.window) SDL_DestroyWindow(setup.window);
  }
  return done;
}
