// The player's game files: the game-folder check and discovery, the setup and the disc-image import.
#pragma once
#include <cstddef>
#include <cstdint>

#include <SDL2/SDL_messagebox.h>

#include "host/fs.h"

struct XbeInfo;
struct SDL_Window;
struct SDL_Renderer;


typedef void (*ImportProgressFn)(void *user, double fraction, const char *file);

// ---- paths ----
// folder, "/" unless it ends with "/" or "\\", then name. False when the result was cut to fit.
bool path_join(char *out, size_t size, const char *folder, const char *name);
void default_game_folder(char *out, size_t size);  // data folder + "game"

// The reason a file could not be loaded (host_load_file_limited's result and SDL's error text):
// a refusal as it stands ("... is not a regular file"), any other failure as "cannot read %s: %s".
void game_files_report_unreadable(const char *path, HostLoadResult result, char *message, size_t size);

// ---- checking and finding ----
// True when the folder holds usable game files (default.xbe in any case, of the right game, and
// more beside it); info holds the check (verdict 3 when no executable was read). Else the reason.
bool check_game_files(const char *folder, XbeInfo *info, char *message, size_t size);
// A usable "game" folder beside the executable or in the data folder, else the one disc image
// (.iso, .xiso) in one of them. True with the path in out; is_image says which it found.
bool discover_game_files(char *out, size_t size, bool *is_image);
// The same over the given candidate folders, in order (null or empty ones are passed over).
bool game_files_discover_in(const char *const *candidates, int count, char *out, size_t size, bool *is_image);

// ---- setup ----
// Lets the player choose the game files. True when usable files were chosen and stored.
bool run_setup(char *game_dir, XbeInfo *info, SDL_Window *window, SDL_Renderer *renderer);

// The setup's window: its own or the launcher's (borrowed), or none.
struct SetupWindow {
  SDL_Window *window;
  SDL_Renderer *renderer;
  uint64_t last_progress_ms;
  bool quit;
  bool borrowed;
  char refused[256];         // why the last chosen path was refused; empty when it was not
  uint64_t (*clock_ms)(void);  // null: SDL's ticks
};
enum { SETUP_QUIT = 0, SETUP_DISC_IMAGE = 1, SETUP_GAME_FOLDER = 2 };
// The choice box; the button's number, 0 also when the box could not be shown.
int setup_ask_source(SDL_Window *window, const char *failure);
// Kind 1 asks for a disc image file, any other kind for a folder. False when nothing usable was
// chosen (cancelled, failed, the window closed, or a path too long, which sets refused).
bool setup_choose_path(SetupWindow *setup, int kind, char *out, size_t size);
void setup_draw_progress(SetupWindow *setup, double fraction);  // below 0: no bar
void setup_import_progress(void *setup, double fraction, const char *path);  // an ImportProgressFn
void setup_pump_events(SetupWindow *setup);
void setup_notice_untested(SDL_Window *window, const XbeInfo *info);
// The last run_setup ended because its choice box could not be shown (no display): nobody chose to
// quit, so start-up reports the missing game files instead of ending as a quit does.
bool setup_box_unavailable(void);
// For tests: shows every message box of the setup in place of SDL (null: SDL's own).
void setup_set_message_box_hook(int (*hook)(const SDL_MessageBoxData *data, int *button));

// ---- import ----
// Imports a disc image into target (through target + ".partial"; the previous target is kept until
// the new one is in place and passes the check). False with the reason in message; "another import
// is running" when another process (or thread) imports into the same target: nothing is touched.
bool import_disc_image(const char *image, const char *target, ImportProgressFn progress, void *user,
                       XbeInfo *info, char *message, size_t size);
// What an interrupted import left beside target (".partial", ".old", the ".swap" journal) put
// right: the swap is finished or undone, whichever leaves a complete, checked folder, and the log
// says which. Runs at start and before every import; leaves things alone while an import runs.
enum ImportRecovery { IMPORT_RECOVERY_NONE, IMPORT_RECOVERY_FINISHED, IMPORT_RECOVERY_UNDONE, IMPORT_RECOVERY_FAILED };
ImportRecovery import_recover(const char *target);
// The points of the swap of the game folder, in order; a test hook called at each stops there.
enum ImportStep { IMPORT_STEP_MARKED = 1, IMPORT_STEP_ASIDE, IMPORT_STEP_MOVED, IMPORT_STEP_CHECKED, IMPORT_STEP_CLEANED };
typedef void (*ImportStepHook)(ImportStep step);
void import_set_step_hook(ImportStepHook hook);  // for tests; null: none
// Deletes a folder and everything in it without following symbolic links (a link is removed
// itself). True when nothing is left at path, also when there was nothing.
bool remove_tree(const char *path);
