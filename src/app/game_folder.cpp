// The game folder.
#include <SDL2/SDL.h>

#include "app/game_files.h"
#include "app/settings.h"

void default_game_folder(char *out, size_t size) { SDL_snprintf(out, size, "%sgame", settings_data_folder()); }
