// Process start-up: the log, the one-shot modes, the front end and the hand-over to the guest boot.
#include "app/startup.h"

#include <SDL2/SDL.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/boot.h"
#include "app/game_files.h"
#include "app/input.h"
#include "app/launch.h"
#include "app/launcher.h"
#include "app/settings.h"
#include "guest/program_table.h"
#include "guest/xbe.h"
#include "host/console.h"
#include "host/fs.h"
#include "host/keys.h"
#include "host/process.h"

static char log_path[1024];

const char *startup_log_path(void) { return log_path; }

void log_output(void *user, int category, SDL_LogPriority priority, const char *message) {
  const char *prefix = priority >= SDL_LOG_PRIORITY_ERROR ? "ERROR: " : priority == SDL_LOG_PRIORITY_WARN ? "WARNING: " : "";
  // One write per line, so lines of different threads never mix.
  char small[1024];
  int length = snprintf(small, sizeof small, "%s%s\n", prefix, message);
  if (length < 0) return;
  if ((size_t)length < sizeof small) {
    host_write_stderr(small, (size_t)length);
  } else {
    std::string line = std::string(prefix) + message + "\n";
    host_write_stderr(line.data(), line.size());
  }
}

bool open_log(const char *path, bool append) {
  if (!host_redirect_std_streams(path, append)) {
    fprintf(stderr, "cannot write the log %s\n", path);
    return false;
  }
  SDL_strlcpy(log_path, path, sizeof log_path);
  SDL_LogSetOutputFunction(log_output, nullptr);
  return true;
}

void show_message(const char *title, const char *text) {
  fputs(text, stdout);
  fflush(stdout);
  // Without a display the terminal takes the box's place, also when the log took stdout over.
  if (host_can_show_message_box())
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, title, text, nullptr);
  else if (host_std_streams_redirected())
    host_write_original_stdout(text, strlen(text));
}

void startup_show_error_box(const char *text) {
  if (host_can_show_message_box()) SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Kavo Recomp", text, nullptr);
}

void startup_show_failure(const char *format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  SDL_Log("%s", line);
  // Before the log took stderr over, the log line itself reached the terminal.
  if (!host_std_streams_redirected()) return;
  std::string text = std::string(line) + "\n";
  host_write_original_stderr(text.data(), text.size());
}

bool shift_held(void) { return host_shift_held(); }

void print_check_report(const char *game_folder, const XbeInfo *info) {
  char xbe_hex[65], image_hex[65];
  sha256_hex(info->xbe_sha256, xbe_hex);
  sha256_hex(info->image_sha256, image_hex);
  printf("game folder : %s\n", game_folder);
  printf("title       : %s (%08X)\n", info->title, info->title_id);
  printf("verdict     : %s\n", xbe_verdict_text(info->verdict));
  printf("xbe sha256  : %s\n", xbe_hex);
  printf("image sha256: %s\n", image_hex);
  printf("entry point : 0x%08X\n", info->entry);
  printf("XDK build   : %u\n", (unsigned)info->max_build);
  fflush(stdout);
}

static int last_import_percent = -1;

void print_import_progress(void *user, double fraction, const char *file) {
  int percent = (int)(fraction * 100.0);
  if (percent == last_import_percent) return;
  fprintf(stderr, "\rimporting %3d%%", percent);
  if (percent == 100) fputc('\n', stderr);
  last_import_percent = percent;
}

// Opens the default log in the data folder, keeping the last run's log as the previous one.
static void open_default_log(bool relaunch) {
  const char *folder = settings_data_folder();
  char current[1024], previous[1024];
  snprintf(current, sizeof current, "%skavorecomp.log", folder);
  snprintf(previous, sizeof previous, "%skavorecomp-previous.log", folder);
  if (!relaunch) {
    host_remove_path(previous);
    host_rename_path(current, previous);
  }
  open_log(current, relaunch);
}

static int import_and_exit(const char *image, char *game_dir, XbeInfo *info) {
  char target[1024], reason[1024], text[3148];
  default_game_folder(target, sizeof target);
  bool ok = import_disc_image(image, target, print_import_progress, nullptr, info, reason, sizeof reason);
  if (ok) {
    SDL_strlcpy(game_dir, target, SETTINGS_PATH_MAX);
    bool saved = settings_write_file(game_dir);
    SDL_strlcpy(reason, SDL_GetError(), sizeof reason);
    print_check_report(game_dir, info);
    if (saved)
      snprintf(text, sizeof text, "Imported %s.\nThe game files are in %s\nStart Kavo Recomp to play.\n", image, target);
    else
      SDL_snprintf(text, sizeof text,
                   "Imported %s into %s, but the settings could not be saved: %s\nStart Kavo Recomp with --game-dir "
                   "%s to play.\n",
                   image, target, reason, target);
    ok = saved;
  } else {
    // The progress line stays open while it counts; the failure goes on a line of its own.
    if (last_import_percent >= 0 && last_import_percent != 100) fputc('\n', stderr);
    snprintf(text, sizeof text, "Import failed: %s\n", reason);
  }
  show_message("Kavo Recomp", text);
  SDL_Quit();
  return ok ? 0 : 1;
}

// A start without usable game files: why, with advice that fits what the player gave.
static void report_unusable(const Options &opt, const char *game_dir, const char *reason) {
  if (!game_dir[0])
    startup_show_failure("no game files yet; give them with --game-dir DIR, or import a disc image with --import-iso FILE");
  else if (opt.game_dir)
    startup_show_failure("game files at %s are not usable: %s", game_dir, reason);
  else
    startup_show_failure("game files at %s are not usable: %s; give other ones with --game-dir DIR", game_dir, reason);
}

int startup_main(int argc, char **argv) {
  static Options opt;
  if (!parse_options(argc, argv, &opt)) return 2;

  bool one_shot = opt.import_iso || opt.check;
  if (opt.log) {
    if (!open_log(opt.log, opt.launch_data != nullptr)) return 2;
  } else if (!one_shot) {
    open_default_log(opt.launch_data != nullptr);
  }

  SDL_SetHint(SDL_HINT_APP_NAME, "Kavo Recomp");
  // Pad buttons stay positional (south, east...), whatever the controller prints on them.
  SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
  SDL_Log("%s %s (built %s), %s, %d logical cores, %d MB RAM", "Kavo Recomp", startup_version, __DATE__, SDL_GetPlatform(),
          SDL_GetCPUCount(), SDL_GetSystemRAM());
  const char *data_folder = settings_data_folder();  // decides the folder, and with it the reason
  SDL_Log("data folder: %s, %s", data_folder, data_folder_reason());

  if (SDL_Init(one_shot ? 0 : SDL_INIT_VIDEO) != 0) {
    startup_show_failure("SDL_Init failed: %s", SDL_GetError());
    return 1;
  }
  // The controllers start here on the main thread, which pumps the events they depend on.
  if (!one_shot) input_start_gamepads();
  // SIGTERM and SIGINT become SDL's quit event, and end the program when nothing acts on that.
  if (!one_shot && !host_stop_requests_install()) SDL_Log("stop requests: no watcher; SIGTERM relies on the event loop");

  static char game_dir[SETTINGS_PATH_MAX];
  settings_load(game_dir);
  for (int i = 0; i < opt.override_count; i++) {
    if (settings_apply_override(game_dir, opt.override_names[i], opt.override_values[i])) continue;
    char text[300];
    snprintf(text, sizeof text, "unknown setting: --%s %s\n(--help lists them)\n", opt.override_names[i],
             opt.override_values[i]);
    show_message("Kavo Recomp", text);
    SDL_Quit();
    return 2;
  }
  settings_log_summary();

  // An import stopped half-way is finished or undone before anything reads the game folder.
  char import_target[SETTINGS_PATH_MAX];
  default_game_folder(import_target, sizeof import_target);
  import_recover(import_target);

  static XbeInfo info;
  if (opt.import_iso) return import_and_exit(opt.import_iso, game_dir, &info);
  if (opt.game_dir) SDL_strlcpy(game_dir, opt.game_dir, sizeof game_dir);

  bool usable = false, checked = false;
  char reason[1024] = "";
  if (!opt.setup && game_dir[0]) {
    checked = true;
    usable = check_game_files(game_dir, &info, reason, sizeof reason);
    if (!usable) SDL_Log("game files at %s are not usable: %s", game_dir, reason);
  }

  if (opt.check) {
    if (usable)
      print_check_report(game_dir, &info);
    else
      fprintf(stderr, "no usable game files%s%s\n", reason[0] ? ": " : "", reason);
    SDL_Quit();
    return usable ? 0 : 1;
  }

  if (opt.boot || opt.no_boot) {
    if (!usable && !run_setup(game_dir, &info, nullptr, nullptr) && !setup_box_unavailable()) {
      SDL_Quit();
      return 0;
    }
    if (!usable && game_dir[0]) {  // what the setup chose
      checked = true;
      usable = check_game_files(game_dir, &info, reason, sizeof reason);
    }
  } else if (settings_get()->skip_launcher && usable && !shift_held()) {
    SDL_Log("launcher: skipped (Skip launcher is on; hold Shift while starting to see it)");
  } else if (!run_launcher(game_dir, &info, &usable)) {
    SDL_Quit();
    return 0;
  }

  int program = 0;
  if (opt.program) {
    program = program_find(opt.program);
    if (program < 0) {
      startup_show_failure("unknown program: %s (kavo, ts1)", opt.program);
      SDL_Quit();
      return 1;
    }
  }

  // Without game files, or without an executable in them, the boot cannot work: say why here.
  // (Files of another title go on to the boot, whose digest check has the last word.)
  if (!usable && (!game_dir[0] || (checked && info.verdict == XBE_NOT_XBE))) {
    report_unusable(opt, game_dir, reason);
    SDL_Quit();
    return 1;
  }

  launch_install_hook(argc, argv);
  int code = boot_program(game_dir, &info, !opt.no_boot, program, opt.launch_data);
  SDL_Quit();
  return code;
}
