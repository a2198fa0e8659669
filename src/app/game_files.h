// The player's game files: the game-folder check, the setup and the disc-image import.
#pragma once
#include <cstddef>

struct XbeInfo;
struct SDL_Window;
struct SDL_Renderer;

typedef void (*ImportProgressFn)(void *user, double fraction, const char *file);

// True when the folder holds usable game files; otherwise the reason in message.
bool check_game_files(const char *folder, XbeInfo *info, char *message, size_t size);
void default_game_folder(char *out, size_t size);  // data folder + "game"
// Lets the player choose the game files. True when usable files were chosen and stored.
bool run_setup(char *game_dir, XbeInfo *info, SDL_Window *window, SDL_Renderer *renderer);
// Imports a disc image into target. False with the reason in message.
bool import_disc_image(const char *image, const char *target, ImportProgressFn progress, void *user,
                       XbeInfo *info, char *message, size_t size);
