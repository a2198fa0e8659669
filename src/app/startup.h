// Process start-up: command line, log, the start-up sequence up to the guest boot.
#pragma once
#include <SDL2/SDL_log.h>

#include <cstddef>

struct XbeInfo;

inline constexpr char startup_version[] = "0.1.16";  // logged at start, shown by the menu

enum { OPTIONS_MAX_OVERRIDES = 64, OPTIONS_NAME_SIZE = 48 };

// The parsed command line. Strings point into argv, the name buffers or constants.
struct Options {
  bool setup, check, boot, no_boot;
  const char *game_dir;
  const char *import_iso;
  const char *log;
  const char *program;
  const char *launch_data;
  int override_count;
  const char *override_names[OPTIONS_MAX_OVERRIDES];
  const char *override_values[OPTIONS_MAX_OVERRIDES];
  char override_name_buffers[OPTIONS_MAX_OVERRIDES][OPTIONS_NAME_SIZE];
};

// ---- command line ----
// Fills opt (zeroed first). False: stop with exit code 2 (help shown or a bad argument reported).
bool parse_options(int argc, char **argv, Options *opt);
extern const char *const startup_help_text;  // the --help text, 28 lines

// ---- log ----
// Points stdout and stderr at path and installs log_output. False: "cannot write the log" on stderr.
bool open_log(const char *path, bool append);
const char *startup_log_path(void);  // the open log file, empty while none
void log_output(void *user, int category, SDL_LogPriority priority, const char *message);

// ---- messages and reports ----
// stdout, then an information message box; without a display, the terminal in place of the box.
void show_message(const char *title, const char *text);
void startup_show_error_box(const char *text);  // an error message box titled "Kavo Recomp", when a display exists
// Why the start failed, as one log line that also reaches the terminal the program was started
// from (the stderr it had before the log took it over).
void startup_show_failure(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool shift_held(void);
void print_check_report(const char *game_folder, const XbeInfo *info);  // seven lines on stdout
void print_import_progress(void *user, double fraction, const char *file);

// ---- the sequence ----
int startup_main(int argc, char **argv);  // the process's exit code
