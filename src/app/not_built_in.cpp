// Start-up's calls into pieces that this build does not have yet. Each one says so in a log
// line and lets start-up go on (false would end the run with 0, as a player quitting does); without
// usable game files start-up then ends with 1 and says why, so a run never looks like it succeeded.
#include <SDL2/SDL.h>

#include "app/boot.h"
#include "app/game_files.h"
#include "app/launcher.h"

bool run_setup(char *game_dir, XbeInfo *info, SDL_Window *window, SDL_Renderer *renderer) {
  SDL_Log("setup: not built in yet");
  return true;
}

bool run_launcher(char *game_dir, XbeInfo *info, bool *usable) {
  SDL_Log("launcher: not built in yet; start with --boot --game-dir DIR");
  return true;
}
