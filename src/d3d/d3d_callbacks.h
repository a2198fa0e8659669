// What the Direct3D layer takes from start-up, registered by it before the title runs: the
// settings the layer reads, each a pointer to the live field (read in place at every use, without
// a lock and without caching), and the game folder.
#pragma once
#include <cstdint>

struct D3dCallbacks {
  const uint8_t *depth_reversed;     // depth written reversed (1 near, 0 far)
  const uint8_t *gpu_vertex;         // vertex programs drawn on the GPU
  const uint8_t *gpu_fixed;          // fixed-function vertices drawn on the GPU
  const char *(*game_folder)(void);  // the game files' folder (the movie files), never null
  // The widescreen adaptation's checks of a draw's vertices (address, stride, base vertex, count),
  // one per program build; a null member passes every draw through unchanged.
  bool (*drop_cutscene_bars[2])(uint32_t address, uint32_t stride, uint32_t base, uint32_t count);
  bool (*drop_tiny_sprite[2])(uint32_t address, uint32_t stride, uint32_t base, uint32_t count);
  void (*adjust_sprite[2])(uint32_t address, uint32_t stride, uint32_t base, uint32_t count, float *scale,
                           float *shift);
  // The widescreen adaptation's step at each Swap, before pacing: its patches applied again, the
  // difficulty log, the roll-over of its per-frame flags and the HUD edge log. Null: nothing.
  void (*swap_widescreen[2])(void);
};

void d3d_set_callbacks(const D3dCallbacks *callbacks);  // kept, not copied; null: the defaults
const D3dCallbacks *d3d_callbacks(void);  // never null: reversed depth, both GPU paths, no folder
