// A program that runs the renderer's main loop with start-up's settings record registered, for
// the test of closing its window: argv[1] is the data folder (ending with a separator). A game
// thread asks for the graphics and hands over empty frames until the process ends.
#include <SDL2/SDL.h>

#include <thread>

#include "app/boot.h"
#include "app/settings.h"
#include "gfx/gfx.h"
#include "gfx/main_loop.h"

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 2;
  settings_test_reset(argv[1], nullptr);
  char game_dir[SETTINGS_PATH_MAX];
  settings_load(game_dir);
  boot_register_callbacks();
  gfx_init_frame_handoff();
  std::thread game([] {
    if (!gfx_request_start(320, 240)) {
      SDL_Log("test: graphics did not start");
      gfx_request_stop();
      return;
    }
    for (;;) {
      gfx_swap();
      SDL_Delay(10);
    }
  });
  game.detach();
  gfx_main_loop();
  return 3;  // the loop returns only after a stop: the start failed
}
