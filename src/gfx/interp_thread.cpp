// The pairing thread that pairs a new game frame while the main thread goes on presenting, the timed
// wrapper with its slow-pairing line and the KVR_INTERP_ONCE switch.
#include <SDL2/SDL.h>

#include "gfx/frame_record.h"
#include "gfx/gfx_internal.h"
#include "gfx/interp.h"
#include "gfx/interp_internal.h"
#include "guest/report.h"
#include "host/clock.h"
#include "host/thread.h"

// Microseconds spent pairing since the main loop last took the sum. Atomic because the pairing
// thread may add while the main thread exchanges it for 0.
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
  // Not pending is idle, pending alone is posted or being worked on, and both together is finished
  // but not collected. The thread sleeps in the first and last, so a finished pair is not paired
  // twice.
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
    // The lock is free during the pairing, so the main thread can poll with interp_take_pairing
    // and keep presenting.
    host_mutex_unlock(pt.lock);
    if (auto hook = pairing_hook.load()) hook();
    interp_pair_timed(previous, current);
    host_mutex_lock(pt.lock);
    pt.done = true;
    host_condition_broadcast(pt.wake);
  }
}

bool setup_thread(void) {
  // One attempt only: after a failed setup every later request returns false at once and the
  // caller pairs the frame itself.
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

// Returns false when there is no thread to do the work. An earlier pair must have been collected
// first, since the single slot is overwritten.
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

// With `wait` this blocks until the posted pair is finished, but returns false straight away when
// none was posted. Without it, unfinished work also gives false.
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
  // Frees the slot; `done` may stay set because the next request clears it.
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

// Runs on the pairing thread or, as the fallback, on the main thread. The main loop collects a
// posted pair before pairing itself, so the two do not overlap on the shared counts.
void interp_pair_timed(FrameRecord *previous, FrameRecord *current) {
  uint64_t t0 = gfx_clock_ns();
  interp_pair_frame(previous, current);
  uint64_t a = gfx_clock_ns() - t0;
  interp_pairing_us.fetch_add(a / 1000);
  if (t0 - slow.start > 5000000000ull) slow = {t0, 0};
  // Only pairings over 8 ms raise the count, and the first 4 in a window of about 5 s are logged.
  if (a > 8000000 && ++slow.count <= 4) {
    const InterpTimes &t = interp_times();
    const InterpCounts &c = interp_last_counts();
    // Without a previous frame there was nothing to pair, so the step figures are printed as
    // zeros.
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
  // next_check starts at 0, so the first call reads the variable; after that it is looked at every
  // 5 s and may change while running.
  if (now >= once.next_check) {
    const char *text = SDL_getenv("KVR_INTERP_ONCE");
    // On unless the text begins with 0; unset and empty both mean on.
    bool on = !(text && text[0] == '0');
    if (!once.logged || on != once.value)
      SDL_Log("interp: vertex programs run %s", on ? "once on both frames blended" : "for each frame, outputs blended");
    once.value = on;
    once.logged = true;
    once.next_check = now + 5000000000ull;
  }
  return once.value;
}

void interp_reset_for_test(void) {
  interp_pair_reset();
  interp_reports_reset();
  once = OnceSwitch{};
  slow = SlowWindow{};
  interp_pairing_us.store(0);
}
