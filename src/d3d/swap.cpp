// Swap, the emulated vertical blank and frame pacing, and program 1's frame limiter.
//
// The layer keeps its own nanosecond clock: the host clock less the time the overlay menu held the
// game, plus the time benchmark mode skipped. Vertical blanks fall on a grid of that clock which
// starts at the first wait of the process; the count the guest is told advances (with the game's
// vblank callback) only in the guest's own vblank waits, by compare-and-swap so that threads
// waiting at once give one callback per count. Swap waits on the same grid for the presentation
// interval without advancing the count, hands the frame over and reports statistics.
#include <SDL2/SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "d3d/d3d_callbacks.h"
#include "d3d/d3d_internal.h"
#include "gfx/gfx.h"
#include "gfx/renderer.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "guest/program_table.h"
#include "host/clock.h"
#include "kernel/memory/heap.h"
#include "kernel/threads/cpu_lock.h"

// ---- the clock seam (shared by both programs) ----

static const D3dClockSeam real_clock = {host_clock_ns, host_delay_ns, gfx_is_paused, gfx_paused_ns};
static std::atomic<const D3dClockSeam *> clock_seam{&real_clock};
static D3dClockSeam installed_seam;  // the filled-in copy clock_seam points at after d3d_set_clock

void d3d_set_clock(const D3dClockSeam *seam) {
  if (!seam) {
    clock_seam.store(&real_clock);
    return;
  }
  // Written while no other thread reads it: at start, in a test, or from a title's probe before
  // the guest's first vblank wait.
  installed_seam = {seam->clock ? seam->clock : real_clock.clock, seam->sleep ? seam->sleep : real_clock.sleep,
                    seam->is_paused ? seam->is_paused : real_clock.is_paused,
                    seam->paused_ns ? seam->paused_ns : real_clock.paused_ns};
  clock_seam.store(&installed_seam);
}

static const D3dClockSeam &seam(void) { return *clock_seam.load(std::memory_order_acquire); }

uint64_t d3d_clock_ns(void) { return seam().clock(); }

int64_t d3d_period_for_fast(const char *fast) {
  long n = 1;
  if (fast && *fast) {
    char *end;
    n = strtol(fast, &end, 10);
    if (*end) n = 1;
  }
  if (n < 2) n = 1;
  return D3D_VBLANK_PERIOD_NS / n;
}

bool d3d_parse_stall(const char *text, uint64_t *frame, uint64_t *ms, const char **ms_text) {
  if (!text || !*text) return false;
  char *end;
  unsigned long long f = strtoull(text, &end, 10);
  if (end == text || *end != ':') return false;
  const char *m = end + 1;
  unsigned long long v = strtoull(m, &end, 10);
  if (end == m || *end) return false;
  *frame = f;
  *ms = v;
  *ms_text = m;
  return true;
}

// ---- one program's state ----

namespace {

struct SwapStats {
  uint64_t start;  // report start on the layer's clock; 0 none
  uint64_t frame, vblanks;  // frame number and elapsed vblanks at the report start
  uint64_t renderer_ns;  // time in gfx_swap
};

struct VblankState {
  std::atomic<int64_t> period{0};       // 0: not read yet
  std::atomic<uint64_t> first{0};       // emulated ns of the first wait; 0 none
  std::atomic<int64_t> skipped{0};      // ns the clock jumped in benchmark mode
  std::atomic<uint32_t> count{0};       // what the guest has been told
  std::atomic<uint32_t> record{0};      // the VblankRecord's guest address; 0 none yet
  std::mutex callback_lock;             // held around the record's fill and the callback
  std::atomic<uint64_t> last_swap{0};   // elapsed vblanks at the last paced Swap
  std::atomic<int> benchmark{-1};       // -1 not read yet
  std::atomic<uint64_t> wait_ns{0};     // summed time in vblank sleeps
  std::atomic<uint64_t> lock_ns{0};     // of it, taking the guest lock again afterwards
  SwapStats stats;                      // Swap's thread only
  ReportCounter no_callback;
  ReportCounter stalled;
  ReportCounter limiter_stuck;
};

}  // namespace

template <int Program>
constinit static VblankState vblank = {};

template <int Program>
void d3d_swap_reset_for_test(void) {
  VblankState &v = vblank<Program>;
  v.period = 0;
  v.first = 0;
  v.skipped = 0;
  v.count = 0;
  v.record = 0;
  v.last_swap = 0;
  v.benchmark = -1;
  v.wait_ns = 0;
  v.lock_ns = 0;
  v.stats = {};
  report_reset(&v.no_callback);
  report_reset(&v.stalled);
  report_reset(&v.limiter_stuck);
}

template <int Program>
int64_t d3d_vblank_period_ns(void) {
  VblankState &v = vblank<Program>;
  int64_t p = v.period.load(std::memory_order_relaxed);
  if (!p) {
    p = d3d_period_for_fast(getenv("KVR_FAST"));
    v.period.store(p, std::memory_order_relaxed);
  }
  return p;
}

template <int Program>
bool d3d_benchmark_mode(void) {
  VblankState &v = vblank<Program>;
  int b = v.benchmark.load(std::memory_order_relaxed);
  if (b >= 0) return b;
  const char *text = getenv("KVR_BENCHMARK");
  int on = text && strtol(text, nullptr, 10) != 0;
  int expected = -1;
  if (v.benchmark.compare_exchange_strong(expected, on) && on)
    SDL_Log("d3d: KVR_BENCHMARK: frames unpaced, the game runs faster than real time");
  return v.benchmark.load(std::memory_order_relaxed);
}

template <int Program>
uint64_t d3d_virtual_time_ns(void) {
  const D3dClockSeam &s = seam();
  return s.clock() - s.paused_ns() + (uint64_t)vblank<Program>.skipped.load(std::memory_order_relaxed);
}

template <int Program>
uint64_t d3d_vblanks_elapsed(void) {
  uint64_t first = vblank<Program>.first.load(std::memory_order_acquire);
  if (!first) return 0;
  uint64_t now = d3d_virtual_time_ns<Program>();
  if (now <= first) return 0;
  return (now - first) / (uint64_t)d3d_vblank_period_ns<Program>();
}

template <int Program>
uint32_t d3d_vblank_count(void) {
  return vblank<Program>.count.load();
}

template <int Program>
uint64_t d3d_first_wait_ns(void) {
  return vblank<Program>.first.load();
}

template <int Program>
int64_t d3d_skipped_ns(void) {
  return vblank<Program>.skipped.load();
}

template <int Program>
uint64_t d3d_wait_vblank(bool pacing) {
  VblankState &v = vblank<Program>;
  const D3dClockSeam &s = seam();
  if (s.is_paused()) {
    int held = xbox_GuestLockRelease();
    while (s.is_paused()) s.sleep(5000000);
    xbox_GuestLockReacquire(held);
  }
  uint64_t now = d3d_virtual_time_ns<Program>();
  if (!now) now = 1;  // 0 marks "no wait yet"
  uint64_t expected = 0;
  if (!v.first.compare_exchange_strong(expected, now)) now = now > expected ? now : expected;
  uint64_t first = v.first.load();
  uint64_t period = (uint64_t)d3d_vblank_period_ns<Program>();
  uint64_t k = (now - first) / period + 1;
  uint64_t target = first + k * period;
  if (now >= target) return k;
  if (pacing && d3d_benchmark_mode<Program>()) {
    v.skipped.fetch_add((int64_t)(target - now));
    return k;
  }
  int held = xbox_GuestLockRelease();
  s.sleep(target - now);
  uint64_t t = s.clock();
  xbox_GuestLockReacquire(held);
  v.lock_ns.fetch_add(s.clock() - t, std::memory_order_relaxed);
  uint64_t after = d3d_virtual_time_ns<Program>();
  if (after > now) v.wait_ns.fetch_add(after - now, std::memory_order_relaxed);
  return k;
}

template <int Program>
uint64_t d3d_wait_vblank_now(void) {
  return d3d_wait_vblank<Program>(false);
}

template <int Program>
void d3d_call_vblank_callback(uint32_t function, uint32_t record) {
  GuestFn fn = program_icall_override(function);
  if (!fn) fn = program_host_function(function);
  if (!fn) {
    if (report_first_then_powers(&vblank<Program>.no_callback, 1))
      SDL_Log("d3d: vblank callback 0x%08x has no recompiled function", function);
    return;
  }
  GuestState &g = guest_state();
  uint32_t esp = g.esp - 8;
  guest_write32(esp + 4, record);
  guest_write32(esp, 0);
  g.esp = esp;
  fn();  // pops the return address, as a guest return does
  guest_state().esp += 4;
}

template <int Program>
void d3d_vblank_advance(uint64_t target) {
  VblankState &v = vblank<Program>;
  for (;;) {
    uint32_t c = v.count.load();
    if ((uint64_t)c >= target) return;
    uint32_t next = target - c > 60 ? (uint32_t)target : c + 1;
    if (!v.count.compare_exchange_weak(c, next)) continue;
    uint32_t device = d3d_read32(d3d_layouts[Program].device_pointer);
    uint32_t callback = device ? d3d_read32(device + D3D_DEVICE_VBLANK_CALLBACK) : 0;
    if (callback) {
      // One callback at a time: the record is shared, and each callback must see its own count.
      std::lock_guard<std::mutex> hold(v.callback_lock);
      uint32_t record = v.record.load();
      if (!record) {
        record = xbox_GuestAlloc(12, 4);
        v.record.store(record);
      }
      if (record && guest_range_ok(record, 12)) {
        guest_write32(record, next);
        guest_write32(record + 4, 0);
        guest_write32(record + 8, 0);
        d3d_call_vblank_callback<Program>(callback, record);
      }
    }
    if (next < 4 || next % 600 == 0) SDL_Log("d3d: vblank %u", next);
  }
}

template <int Program>
void d3d_vblank_step(void) {
  d3d_vblank_advance<Program>(d3d_wait_vblank_now<Program>());
  gfx_check_window_open();  // a closed window saves the settings and ends the process
}

template <int Program>
void d3d_hook_block_until_vblank(void) {
  d3d_vblank_step<Program>();
  guest_state().esp += 4;
}

// ---- Swap ----

// The statistics lines of the period that ends at now, then the next period's start.
template <int Program>
static void report_statistics(uint64_t now, uint64_t frame) {
  VblankState &v = vblank<Program>;
  SwapStats &st = v.stats;
  D3dDrawCounters &dc = d3d_draw_counters<Program>();
  double elapsed = (double)(now - st.start);
  uint64_t frames = frame - st.frame;
  uint64_t vblanks = d3d_vblanks_elapsed<Program>();
  double fps = (double)frames * 1e9 / elapsed;
  double per_frame = frames ? (double)(vblanks - st.vblanks) / (double)frames : 0.0;
  SDL_Log("d3d: %.2f fps (%.2f vblanks per frame), frame %llu; draws %d, drawn %d, dropped %d", fps, per_frame,
          (unsigned long long)frame, (int)dc.draws, (int)dc.drawn, (int)dc.dropped);
  dc.draws = dc.drawn = dc.dropped = 0;

  uint32_t pipelines = 0;
  double textures = (double)gfx_take_texture_ns(), pipeline_ns = (double)gfx_take_pipeline_ns(&pipelines);
  double gpu_wait = (double)gfx_take_gpu_wait_ns();
  double draws = (double)dc.draw_ns, ff = (double)dc.ff_ns, programs = (double)dc.vp_ns;
  double wait = (double)v.wait_ns.exchange(0), lock = (double)v.lock_ns.exchange(0);
  double renderer = (double)st.renderer_ns;
  double rest = elapsed - draws - wait - renderer;
  if (rest < 0) rest = 0;
  auto per_s = [elapsed](double ns) { return ns * 1000.0 / elapsed; };
  SDL_Log("d3d: ms per second: draws %.0f (vertex programs %.0f, fixed-function vertices %.0f), renderer %.0f "
          "(textures %.0f, new pipelines %.0f, waiting for the GPU %.0f), vblank wait %.0f (of it waiting for "
          "other game threads %.0f), the rest (game code) %.0f",
          per_s(draws), per_s(programs), per_s(ff), per_s(renderer), per_s(textures), per_s(pipeline_ns),
          per_s(gpu_wait), per_s(wait), per_s(lock), per_s(rest));
  if (pipelines) SDL_Log("d3d: %u new pipelines made in the last %.1f s", pipelines, elapsed / 1e9);

  uint32_t own = 0, interpreted = 0, background = 0, made = 0, failed = 0, waiting = 0;
  double background_ms = 0, made_ms = 0;
  gfx_take_program_stats(&own, &interpreted, &background, &background_ms);
  d3d_vsh_spec_stats(&made, &failed, &waiting, &made_ms);
  if (own || interpreted || background)
    SDL_Log("d3d: GPU vertex program draws: %u on their own shaders, %u interpreted; programs made %u (%u failed, "
            "%u to come), %.0f ms in all; %u of their pipelines made in the background (%.0f ms)",
            own, interpreted, made, failed, waiting, made_ms, background, background_ms);

  uint32_t passes[4] = {}, shown = 0, not_drawn = 0;
  gfx_take_pass_counts(passes);
  gfx_take_screen_counts(&shown, &not_drawn);
  if (frames) {
    double n = (double)frames;
    SDL_Log("d3d: per frame: %.1f render passes, %.1f multisample seeds, %.1f snapshots, %.1f copies; on screen "
            "%.1f fps, %u frames not drawn",
            passes[0] / n, passes[1] / n, passes[2] / n, passes[3] / n, (double)shown * 1e9 / elapsed, not_drawn);
  }

  st.start = now;
  st.renderer_ns = 0;
  dc.draw_ns = dc.ff_ns = dc.vp_ns = 0;
  st.frame = frame;
  st.vblanks = vblanks;
  d3d_peek_report<Program>();
}

template <int Program>
void d3d_hook_Swap(void) {
  VblankState &v = vblank<Program>;
  const D3dCallbacks *cb = d3d_callbacks();
  if (cb->swap_widescreen[Program]) cb->swap_widescreen[Program]();

  // Pacing to the presentation interval on the grid; the count does not advance here.
  if (d3d_shadow<Program>().presentation_interval > 0) {
    while (d3d_vblanks_elapsed<Program>() < v.last_swap.load() + d3d_shadow<Program>().presentation_interval)
      d3d_wait_vblank<Program>(true);
    uint64_t last = d3d_vblanks_elapsed<Program>();
    v.last_swap.store(last);
    if (!d3d_benchmark_mode<Program>())
      gfx_set_frame_due_time(seam().paused_ns() + (uint64_t)d3d_vblank_period_ns<Program>() * last + v.first.load());
  }

  const D3dClockSeam &s = seam();
  uint64_t start = s.clock();
  gfx_swap();
  v.stats.renderer_ns += s.clock() - start;

  uint64_t f = gfx_frame_number();
  uint64_t stall_frame, stall_ms;
  const char *stall_text;
  if (d3d_parse_stall(getenv("KVR_STALL"), &stall_frame, &stall_ms, &stall_text) && f == stall_frame) {
    SDL_Log("d3d: stalling %s ms at frame %llu", stall_text, (unsigned long long)f);
    int held = xbox_GuestLockRelease();
    s.sleep(stall_ms * 1000000);
    xbox_GuestLockReacquire(held);
  }
  if (f <= 3) SDL_Log("d3d: Swap, frame %llu", (unsigned long long)f);

  uint64_t now = s.clock();
  if (!v.stats.start) {
    v.stats.start = now ? now : 1;
    v.stats.frame = f;
    v.stats.vblanks = d3d_vblanks_elapsed<Program>();
    D3dDrawCounters &dc = d3d_draw_counters<Program>();  // the period's counts start with it
    dc.draws = dc.drawn = dc.dropped = 0;
    dc.draw_ns = dc.ff_ns = dc.vp_ns = 0;
    v.wait_ns = 0;
    v.lock_ns = 0;
  } else if (now - v.stats.start > 4999999999ull) {
    report_statistics<Program>(now, f);
  }

  GuestState &g = guest_state();
  g.eax = 0;
  g.esp += 8;
}

// ---- program 1's frame limiter ----

template <int Program>
void ts1_frame_limiter(void) {
  const D3dProgramLayout &l = d3d_layouts[Program];
  uint32_t n = d3d_stack_arg(1);
  uint32_t c = d3d_read32(l.vblank_counter);
  uint32_t last = d3d_read32(l.last_frame_count);
  uint64_t steps = 0;
  if (n) {
    while (c - last < n) {
      d3d_vblank_step<Program>();
      c = d3d_read32(l.vblank_counter);
      steps++;
      if (steps >= (uint64_t)n + 60 && c - last < n) {
        if (report_once(&vblank<Program>.limiter_stuck))
          SDL_Log("ts1: the vblank count stands still (no vblank callback?); frame limiter going on after a second");
        break;
      }
    }
  }
  if (guest_range_ok(l.last_frame_count, 4)) guest_write32(l.last_frame_count, c);
  GuestState &g = guest_state();
  g.eax = c;
  g.esp += 4;
}

// The shader specialiser's counters.
void d3d_vsh_spec_stats(uint32_t *made, uint32_t *failed, uint32_t *waiting, double *ms) {
  vsh_spec_stats(made, failed, waiting, ms);
}

#define D3D_SWAP_INSTANTIATE(P)                                    \
  template void d3d_swap_reset_for_test<P>(void);                  \
  template int64_t d3d_vblank_period_ns<P>(void);                  \
  template bool d3d_benchmark_mode<P>(void);                       \
  template uint64_t d3d_virtual_time_ns<P>(void);                  \
  template uint64_t d3d_vblanks_elapsed<P>(void);                  \
  template uint32_t d3d_vblank_count<P>(void);                     \
  template uint64_t d3d_first_wait_ns<P>(void);                    \
  template int64_t d3d_skipped_ns<P>(void);                        \
  template uint64_t d3d_wait_vblank<P>(bool);                      \
  template uint64_t d3d_wait_vblank_now<P>(void);                  \
  template void d3d_call_vblank_callback<P>(uint32_t, uint32_t);   \
  template void d3d_vblank_advance<P>(uint64_t);                   \
  template void d3d_vblank_step<P>(void);                          \
  template void d3d_hook_block_until_vblank<P>(void);              \
  template void d3d_hook_Swap<P>(void);                            \
  template void ts1_frame_limiter<P>(void);
D3D_SWAP_INSTANTIATE(0)
D3D_SWAP_INSTANTIATE(1)
