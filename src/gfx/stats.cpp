// The renderer's statistics and the questions other layers ask it. Counters are added to on the
// main thread and the builder threads and taken on the game thread: every take is an atomic
// exchange, so an addition that races with it lands in this take or the next, never lost.
#include <SDL2/SDL.h>

#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/vsh_ready.h"
#include "host/clock.h"

GfxStats gfx_stats;

static std::atomic<uint64_t (*)(void)> clock_source;
static std::atomic<uint32_t> build_activity;  // tick count | 1 of the last build, 0 before any
static std::atomic<bool> path_failed[2];      // [0] vertex programs, [1] fixed function
static uint64_t last_report_ns;               // game thread

void gfx_set_clock_source(uint64_t (*clock_ns)(void)) { clock_source.store(clock_ns); }
uint64_t gfx_clock_ns(void) {
  uint64_t (*source)(void) = clock_source.load(std::memory_order_relaxed);
  return source ? source() : host_clock_ns();
}
uint32_t gfx_ticks_ms(void) { return (uint32_t)(gfx_clock_ns() / 1000000); }

template <typename T>
static T take(std::atomic<T> &counter) {
  return counter.exchange(0, std::memory_order_relaxed);
}

void gfx_take_pass_counts(uint32_t counts[4]) {
  for (int i = 0; i < 4; i++) counts[i] = take(gfx_stats.passes[i]);
}

uint64_t gfx_take_pipeline_ns(uint32_t *count) {
  *count = take(gfx_stats.pipeline_count);
  return take(gfx_stats.pipeline_ns);
}

uint64_t gfx_take_gpu_wait_ns(void) { return take(gfx_stats.gpu_wait_ns); }
uint64_t gfx_take_texture_ns(void) { return take(gfx_stats.texture_ns); }

static void report_draws(uint32_t fragment_own, uint32_t fragment_interpreted, uint64_t now) {
  GfxStats &s = gfx_stats;
  uint32_t made, failed, waiting;
  vsh_spec_shader_counts(&made, &failed, &waiting);
  uint32_t prepass_vertices = take(s.prepass_vertices), prepass_frames = take(s.prepass_frames);
  double mb = prepass_frames ? (double)prepass_vertices * 96.0 / prepass_frames / 1e6 : 0.0;
  SDL_Log("gfx: draws by their fragment setup's own shader %u, by the interpreter %u (shaders made %u, failed %u, "
          "to come %u); program draws from the CPU's vertices while their pipeline is made %u; draws left out "
          "until theirs is made %u, on a target drawn once with theirs made in place %u; programs back on the CPU "
          "%u (slots shared %u); program draws from the vertex pre-pass %u, %u vertices made there (%.1f MB of "
          "outputs a game frame)",
          fragment_own, fragment_interpreted, made, failed, waiting, take(s.cpu_while_made), take(s.left_out),
          take(s.made_in_place), take(s.back_on_cpu), take(s.slots_shared), take(s.prepass_draws),
          prepass_vertices, mb);
  uint32_t draws = take(s.recorded_draws);
  double deciding_ms = take(s.deciding_ns) / 1e6, drawing_ms = take(s.drawing_ns) / 1e6;
  SDL_Log("gfx: recording in %.1f s: %u draws, %.0f ms deciding them (%.1f us each), %.0f ms setting and drawing "
          "them (%.1f us each)",
          (now - last_report_ns) / 1e9, draws, deciding_ms, draws ? deciding_ms * 1000.0 / draws : 0.0, drawing_ms,
          draws ? drawing_ms * 1000.0 / draws : 0.0);
  last_report_ns = now;
}

void gfx_take_program_stats(uint32_t *own_shader, uint32_t *interpreted, uint32_t *background_made,
                            double *background_ms) {
  GfxStats &s = gfx_stats;
  *own_shader = take(s.program_own_draws);
  *interpreted = take(s.program_interpreted_draws);
  uint32_t fragment_own = take(s.fragment_own_draws), fragment_interpreted = take(s.fragment_interpreted_draws);
  uint64_t now = gfx_clock_ns();
  if (!last_report_ns) last_report_ns = now;  // the first window starts at the first take
  if ((fragment_own || fragment_interpreted) && now - last_report_ns > 4500000000ull)
    report_draws(fragment_own, fragment_interpreted, now);
  *background_made = take(s.background_made);
  *background_ms = take(s.background_ns) / 1e6;
}

void gfx_set_gpu_path_failed(bool fixed_function) { path_failed[fixed_function].store(true); }
bool gfx_gpu_path_failed(bool fixed_function) { return path_failed[fixed_function].load(); }

bool gfx_program_shader_pending(int32_t program_index) {
  if (!vsh_spec_enabled() || program_index < 0) return false;
  return vsh_spec_ready[program_index & 0xFFF].load(std::memory_order_acquire) != program_index + 1;
}

void gfx_note_shader_build(void) { build_activity.store(gfx_ticks_ms() | 1, std::memory_order_relaxed); }

bool gfx_building_shaders(void) {
  uint32_t last = build_activity.load(std::memory_order_relaxed);
  // The stamp's low bit may put it 1 ms ahead of the clock: a negative age is a fresh build.
  return last != 0 && (int32_t)(gfx_ticks_ms() - last) < 700;
}

void gfx_stats_reset_for_test(void) {
  GfxStats &s = gfx_stats;
  for (auto &p : s.passes) p = 0;
  s.pipeline_ns = s.gpu_wait_ns = s.texture_ns = s.background_ns = s.deciding_ns = s.drawing_ns = 0;
  s.pipeline_count = s.program_own_draws = s.program_interpreted_draws = s.background_made = 0;
  s.fragment_own_draws = s.fragment_interpreted_draws = s.cpu_while_made = s.left_out = s.made_in_place = 0;
  s.back_on_cpu = s.slots_shared = s.prepass_draws = s.prepass_vertices = s.prepass_frames = s.recorded_draws = 0;
  last_report_ns = 0;
  build_activity = 0;
  path_failed[0] = path_failed[1] = false;
}
