// The pairing thread that pairs a new game frame while the main thread goes on presenting, the timed
// wrapper with its slow-pairing line, the KVR_INTERP_ONCE switch and the pairing's reports.
#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>

#include "gfx/frame_record.h"
#include "gfx/gfx_internal.h"
#include "gfx/interp.h"
#include "gfx/interp_internal.h"
#include "guest/report.h"
#include "host/clock.h"
#include "host/thread.h"

std::atomic<uint64_t> interp_pairing_us;

// ---- the pairing thread ----
namespace {

struct PairingThread {
  HostMutex *lock;
  HostCondition *wake;
  HostThread *thread;
  bool setup_tried;
  // under lock
  FrameRecord *previous, *current;
  bool pending, done;
};
PairingThread pt;
std::atomic<void (*)(void)> pairing_hook;
ReportCounter no_thread_report;

int pairing_thread(void *) {
  host_mutex_lock(pt.lock);
  for (;;) {
    while (!pt.pending || pt.done) host_condition_wait(pt.wake, pt.lock);
    FrameRecord *previous = pt.previous, *current = pt.current;
    host_mutex_unlock(pt.lock);
    if (auto hook = pairing_hook.load()) hook();
    interp_pair_timed(previous, current);
    host_mutex_lock(pt.lock);
    pt.done = true;
    host_condition_broadcast(pt.wake);
  }
}

bool setup_thread(void) {
  if (pt.setup_tried) return false;
  if (SDL_getenv("KVR_PAIR_HERE")) return false;  // read again at the next request
  pt.setup_tried = true;
  pt.lock = host_mutex_create();
  pt.wake = host_condition_create();
  if (pt.lock && pt.wake) pt.thread = host_thread_create("pairing", pairing_thread, nullptr);
  if (!pt.thread && report_once(&no_thread_report))
    SDL_Log("interp: no pairing thread (%s); frames are paired on the main thread", SDL_GetError());
  return pt.thread != nullptr;
}

}  // namespace

bool interp_request_pairing(FrameRecord *previous, FrameRecord *current) {
  if (!pt.thread && !setup_thread()) return false;
  host_mutex_lock(pt.lock);
  pt.previous = previous;
  pt.current = current;
  pt.done = false;
  pt.pending = true;
  host_condition_broadcast(pt.wake);
  host_mutex_unlock(pt.lock);
  return true;
}

bool interp_take_pairing(bool wait, FrameRecord **paired) {
  if (!pt.thread) return false;
  host_mutex_lock(pt.lock);
  if (wait) {
    for (;;) {
      if (!pt.pending) {
        host_mutex_unlock(pt.lock);
        return false;
      }
      if (pt.done) break;
      host_condition_wait(pt.wake, pt.lock);
    }
  } else if (!pt.pending || !pt.done) {
    host_mutex_unlock(pt.lock);
    return false;
  }
  pt.pending = false;
  *paired = pt.current;
  host_mutex_unlock(pt.lock);
  return true;
}

bool interp_pairing_thread_runs(void) { return pt.thread != nullptr; }

void interp_set_pairing_hook_for_test(void (*hook)(void)) { pairing_hook.store(hook); }

// ---- the timed wrapper ----
namespace {
struct SlowWindow {
  uint64_t start;
  uint32_t count;
} slow;
}  // namespace

void interp_pair_timed(FrameRecord *previous, FrameRecord *current) {
  uint64_t t0 = host_clock_ns();
  interp_pair_frame(previous, current);
  uint64_t a = host_clock_ns() - t0;
  interp_pairing_us.fetch_add(a / 1000);
  if (t0 - slow.start > 5000000000ull) slow = {t0, 0};
  if (a > 8000000 && ++slow.count <= 4) {
    const InterpTimes &t = interp_times();
    const InterpCounts &c = interp_last_counts();
    bool paired = previous != nullptr;
    SDL_Log("interp: frame %llu: pairing took %.1f ms (%u draws, %u distances): passes %.1f (stray tests %.1f, %u over "
            "changed vertices, %u of them; keys %.1f), across models %.1f, wrong pairs %.1f, picture %.1f, logs %.1f",
            (unsigned long long)current->number, a / 1e6, current->command_count, paired ? c.distances : 0,
            paired ? t.passes / 1e6 : 0.0, paired ? t.stray_ns / 1e6 : 0.0, paired ? t.stray_tests : 0,
            paired ? t.stray_vertices : 0, paired ? t.keys / 1e6 : 0.0, paired ? t.across / 1e6 : 0.0,
            paired ? t.wrong / 1e6 : 0.0, paired ? t.picture / 1e6 : 0.0, paired ? t.logs / 1e6 : 0.0);
  }
}

// ---- KVR_INTERP_ONCE ----
namespace {
struct OnceSwitch {
  bool value, logged;
  uint64_t next_check;
} once;
}  // namespace

bool interp_once_enabled(void) {
  uint64_t now = gfx_clock_ns();
  if (now >= once.next_check) {
    const char *text = SDL_getenv("KVR_INTERP_ONCE");
    bool on = !(text && text[0] == '0');
    if (!once.logged || on != once.value)
      SDL_Log("interp: vertex programs run %s", on ? "once on both frames blended" : "for each frame, outputs blended");
    once.value = on;
    once.logged = true;
    once.next_check = now + 5000000000ull;
  }
  return once.value;
}

// ---- the pairing's reports ----
namespace {

// A report's window: at most `limit` lines in every 300 pairings.
struct Window {
  ReportCounter lines;
  uint64_t limit;
  bool allows() { return report_first(&lines, limit); }
};

struct Reports {
  uint32_t pairings;  // with a previous frame; the windows restart every 300
  Window summary{{}, 10}, movement{{}, 10}, viewport{{}, 10};
  float ring[8];
  uint32_t pushes;
  bool still;
} reports;

void restart_windows(void) {
  for (Window *w : {&reports.summary, &reports.movement, &reports.viewport}) report_reset(&w->lines);
}

bool draw_is_3d(const FrameRecord *r, const FrameCommand &c) {
  if (c.program_draw) return true;
  if (c.ff_block < 0) return false;
  if ((uint32_t)c.ff_block >= r->ff_block_count) return true;
  return !(r->ff_blocks[c.ff_block].layout0[2] & (int32_t)FF_FLAG_PRETRANSFORMED);
}

bool draw_pairable(const FrameCommand &c) {
  return c.kind == FRAME_DRAW && c.source && (!c.program_draw || c.draw.blend_t[1] == 0.0f);
}

// The 75th percentile of this pairing's picture movements and the mean of the frames before;
// both -1 with fewer than 8 movements.
void picture_movement(const FrameRecord *current, const InterpCounts &c, float *h, float *before) {
  uint32_t k = c.movement_count;
  if (k < 8) {
    *h = *before = -1;
    reports.pushes = 0;
    return;
  }
  float sorted[512];
  memcpy(sorted, c.movements, k * sizeof(float));
  std::nth_element(sorted, sorted + 3 * k / 4, sorted + k);
  *h = sorted[3 * k / 4];
  uint32_t held = std::min(reports.pushes, 8u);
  double sum = 0;
  for (uint32_t i = 0; i < held; i++) sum += reports.ring[i];
  *before = held ? (float)(sum / held) : 0.0f;
  if (reports.pushes >= 8 && *before > 0.002f && *h < 0.3f * *before && reports.movement.allows())
    SDL_Log("interp: frame %llu: the picture moved %.4f, against %.4f a frame before (%u draws)",
            (unsigned long long)current->number, *h, *before, k);
  reports.ring[reports.pushes % 8] = *h;
  reports.pushes++;
}

}  // namespace

void interp_report_pairing(const FrameRecord *, FrameRecord *current) {
  uint64_t t0 = host_clock_ns();
  const InterpCounts &c = interp_last_counts();
  InterpTimes &t = interp_times();
  if (reports.pairings++ % 300 == 0) restart_windows();
  float h, before;
  picture_movement(current, c, &h, &before);
  t.picture = host_clock_ns() - t0;

  uint32_t three_d = 0, unblended = 0;
  for (uint32_t i = 0; i < current->command_count; i++) {
    const FrameCommand &d = current->commands[i];
    if (!draw_pairable(d) || !draw_is_3d(current, d)) continue;
    three_d++;
    unblended += d.unblended;
  }
  bool still = c.ff_paired >= 20 && 10 * c.ff_unmoved >= 9 * c.ff_paired;
  bool worth = c.groups_resized >= 3 || unblended * 4 > three_d || (still && !reports.still);
  if (worth && reports.summary.allows())
    SDL_Log("interp: frame %llu: %u of %u 3D draws not blended (%u no partner near, %u jumped, %u rebuilt, %u undone, "
            "%u paired across models); %u of %u paired did not move; picture moved %.4f (%.4f before); %u alike "
            "groups changed size:%s",
            (unsigned long long)current->number, unblended, three_d, c.no_partner_near, c.ff_jumped, c.rebuilt,
            c.undone, c.across_models, c.ff_unmoved, c.ff_paired, h, before, c.groups_resized, c.groups_text);
  reports.still = still;

  if (c.viewport_changed && reports.viewport.allows()) {
    const float *a = t.viewport_before, *b = t.viewport_after;
    SDL_Log("interp: frame %llu: the scene's viewport changed, %.0f,%.0f %.0fx%.0f -> %.0f,%.0f %.0fx%.0f",
            (unsigned long long)current->number, a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]);
  }
  if (c.camera_cut)
    SDL_Log("interp: camera cut at frame %llu (%u of %u on screen jumped)", (unsigned long long)current->number,
            c.ff_jumped, c.ff_tested);
  if (reports.pairings % 300 == 0) {
    InterpTotals &k = interp_totals_state();
    SDL_Log("interp: %u camera cuts in the last 300 frames; %.1f close calls, %.1f wrong pairs undone, %.1f rebuilt "
            "draws a frame",
            k.cuts, k.close_calls / 300.0, k.undone / 300.0, k.rebuilt / 300.0);
    k = InterpTotals{};
  }
  t.logs = host_clock_ns() - t0 - t.picture;
}

void interp_reset_for_test(void) {
  interp_pair_reset();
  restart_windows();
  reports.pairings = reports.pushes = 0;
  reports.still = false;
  once = OnceSwitch{};
  slow = SlowWindow{};
  interp_pairing_us.store(0);
}
