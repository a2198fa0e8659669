// Stands in for a relaunched program's window: opens one SDL window and keeps it for a while.
#include <SDL2/SDL.h>

#include <cstdio>

int main(int, char **) {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    fprintf(stderr, "show_window: %s\n", SDL_GetError());
    return 2;
  }
  SDL_Window *w = SDL_CreateWindow("Kavo Recomp", 0, 0, 64, 48, SDL_WINDOW_SHOWN);
  if (!w) return 3;
  for (int i = 0; i < 3000; i++) {  // about 30 s, or until killed
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
    SDL_Delay(10);
  }
  SDL_Quit();
  return 0;
}
