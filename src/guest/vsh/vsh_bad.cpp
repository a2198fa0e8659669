// Program output back to clip space, and the KVR_VSH_BAD diagnostic of implausible positions.
#include <SDL2/SDL.h>

#include <atomic>
#include <cstdlib>

#include "guest/vsh/vsh_math.h"
#include "host/thread.h"

namespace {
std::atomic<int> g_bad_budget{0};
// Serialises the report lines of concurrent workers; made once by vsh_init, before any run.
HostMutex *g_bad_mutex = nullptr;
}  // namespace

void vsh_clip_from_screen(const float opos[4], const float scale[3], const float offset[3], float clip[4]) {
  for (int i = 0; i < 3; i++) {
    // A zero scale (a degenerate viewport) would give inf or NaN: take it as 1.
    float s = scale[i] != 0.0f ? scale[i] : 1.0f;
    clip[i] = (opos[i] - offset[i]) / s * opos[3];
  }
  clip[3] = opos[3];
}

void vsh_bad_init(void) {
  const char *value = SDL_getenv("KVR_VSH_BAD");
  g_bad_budget = value ? atoi(value) : 0;
  g_bad_mutex = host_mutex_create();
  if (!g_bad_mutex) SDL_Log("vsh: no lock for bad-vertex reports: %s", SDL_GetError());
}

void vsh_bad_set_budget(int budget) { g_bad_budget = budget; }

bool vsh_bad_vertex_check(const VertexProgram *program, uint32_t handle, uint32_t vertex,
                          const float inputs[16][4], float constants[192][4], const float outputs[16][4],
                          const float scale[3], const float offset[3], uint64_t frame) {
  if (g_bad_budget.load(std::memory_order_relaxed) <= 0) return false;
  const float *p = outputs[VSH_O_POS];
  float sx = scale[0] != 0.0f ? scale[0] : 1.0f;
  float x = (p[0] - offset[0]) / sx;
  if (!(fabsf(x) > 50.0f) && p[3] == p[3]) return false;
  if (g_bad_budget.fetch_sub(1) <= 0 || !g_bad_mutex) return false;
  host_mutex_lock(g_bad_mutex);
  SDL_Log("vsh bad: program 0x%08x vertex %u (%u insns) oPos %g %g %g %g frame %llu", handle, vertex,
          program->instruction_count, p[0], p[1], p[2], p[3], (unsigned long long)frame);
  for (int r = 0; r < 16; r++) {
    const VshAttribute *a = &program->attributes[r];
    if (!a->present) continue;
    SDL_Log("vsh bad:   v%d type 0x%02x stream %u +%u = %g %g %g %g", r, a->type, a->stream, a->offset,
            inputs[r][0], inputs[r][1], inputs[r][2], inputs[r][3]);
  }
  float scratch[16][4];
  vsh_set_trace(true);
  vsh_run_vertex(program, inputs, constants, scratch);
  vsh_set_trace(false);
  host_mutex_unlock(g_bad_mutex);
  return true;
}
