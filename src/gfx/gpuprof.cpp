// GPU profiling. The main thread marks passes and queues their records into a ring of 256; the
// "gpuprof" thread waits for each record's fence in order (outside the lock) and adds the pass to
// one of at most 32 rows. The fences the ring holds are the profiler's own: released by the
// thread, or by the main thread when the ring is full.
#include "gfx/gpuprof.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gfx/bloom.h"
#include "gfx/frame_record.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/render_targets.h"
#include "gfx/renderer.h"
#include "host/clock.h"
#include "host/thread.h"

namespace {

enum : uint32_t { COUNTERS = 5 };  // draws, 3D, screen-space, screen-space over half the screen, blended

struct PassRecord {
  GpuDevice *device;
  GpuFence *fence;
  uint64_t submit_ns;
  // Kind 1 marked fourth in a frame (sequence 3) gives 0x03000001. The sequence has eight bits
  // here, so it repeats after 256 marks.
  uint32_t kind_seq;  // kind | sequence << 24
  uint32_t width, height;
  uint32_t samples;
  uint32_t counters[COUNTERS];
};

// Totals over one report window for the passes with the same kind, place in the frame and size;
// samples is taken from the first of them.
struct PassRow {
  uint32_t kind_seq, width, height, samples;
  double gpu_ms;
  double sums[COUNTERS];
  uint32_t count;
};

void real_wait(GpuDevice *device, GpuFence *fence) { gpu_fence_wait(device, true, &fence, 1); }
void real_release(GpuDevice *device, GpuFence *fence) { gpu_fence_release(device, fence); }

struct Profiler {
  std::atomic<bool> on;
  std::atomic<int32_t> mode;
  std::atomic<bool> thread_ready;
  std::atomic<void (*)(GpuDevice *, GpuFence *)> wait{real_wait}, release{real_release};
  // ---- main thread ----
  bool frame;
  uint32_t sequence;
  uint32_t counters[COUNTERS];
  uint64_t window_start;
  uint32_t frames;
  // ---- under the lock ----
  PassRecord ring[GFX_GPUPROF_RING];
  // Both run on without being reduced; only the index is taken modulo the ring size. write - read
  // is therefore the number of records held, also after the counters wrap.
  uint32_t read, write;
  bool in_hand;  // the thread waits for the record at read
  PassRow rows[GFX_GPUPROF_ROWS];
  uint32_t row_count;
  // ---- the thread ----
  uint64_t last_completion;
};
Profiler prof;
std::atomic<HostMutex *> lock_slot;
std::atomic<HostCondition *> wake_slot;

const char *const kKindNames[6] = {"pass", "copy", "presentation", "window", "uploads and wait before",
                                   "vertex pre-pass"};
const char *const kModeNames[4] = {"everything drawn", "screen-space draws left out", "3D draws left out",
                                   "every draw cut to one pixel"};
const char *const kModeSuffix[4] = {"", "; screen-space draws left out", "; 3D draws left out",
                                    "; every draw cut to one pixel"};

// Levels 2, 3 and 4 give modes 1, 2 and 3; level 1 and levels above 4 give 0. Callers pass only
// levels above 0.
int32_t mode_of(int32_t level) { return level == 1 || level > 4 ? 0 : level - 1; }

// The caller holds the lock. The sequence is part of the key, so the third pass of every frame
// adds to one row while two passes of equal size within a frame stay apart.
void add_to_row(const PassRecord &r, uint64_t ns) {
  PassRow *row = nullptr;
  for (uint32_t i = 0; i < prof.row_count && !row; i++) {
    PassRow &p = prof.rows[i];
    if (p.kind_seq == r.kind_seq && p.width == r.width && p.height == r.height) row = &p;
  }
  if (!row && prof.row_count < GFX_GPUPROF_ROWS) {
    row = &prof.rows[prof.row_count++];
    *row = PassRow{r.kind_seq, r.width, r.height, r.samples, 0, {}, 0};
  }
  if (!row) return;  // all 32 rows taken: the pass is not recorded
  row->count++;
  row->gpu_ms += (double)ns / 1e6;
  for (uint32_t i = 0; i < COUNTERS; i++) row->sums[i] += r.counters[i];
}

int profiler_thread(void *) {
  HostMutex *lock = host_mutex_once(&lock_slot);
  HostCondition *wake = host_condition_once(&wake_slot);
  for (;;) {
    host_mutex_lock(lock);
    while (prof.read == prof.write) host_condition_wait(wake, lock);
    // Copied so the lock can be dropped during the wait. read does not move yet, so queue still
    // counts the slot as taken and cannot overwrite it.
    PassRecord r = prof.ring[prof.read % GFX_GPUPROF_RING];
    prof.in_hand = true;
    host_mutex_unlock(lock);

    prof.wait.load()(r.device, r.fence);
    uint64_t done = host_clock_ns();
    prof.release.load()(r.device, r.fence);
    // A pass can wait behind the one before it, so its time starts at the later of its submission
    // and the previous completion. Submitted at 10 ms, with the previous pass done at 14 and this
    // one at 17, it counts 3 ms, not 7.
    uint64_t start = prof.last_completion > r.submit_ns ? prof.last_completion : r.submit_ns;
    prof.last_completion = done;
    uint64_t ns = done > start ? done - start : 0;

    host_mutex_lock(lock);
    // The slot is given up and the row updated under one lock, so whoever finds the ring empty
    // also finds every pass taken from it in the rows.
    prof.read++;
    prof.in_hand = false;
    add_to_row(r, ns);
    host_condition_broadcast(wake);
    host_mutex_unlock(lock);
  }
}

// Tries once per process; a failure is remembered and later calls return false without another
// attempt.
bool start_thread(void) {
  static std::atomic<bool> tried;
  if (!tried.exchange(true)) {
    bool ok = host_mutex_once(&lock_slot) && host_condition_once(&wake_slot) &&
              host_thread_create("gpuprof", profiler_thread, nullptr);  // never joined: it never ends
    prof.thread_ready.store(ok);
  }
  return prof.thread_ready.load();
}

// Takes over the fence: the thread releases it after the wait, or this function does when the ring
// is full, in which case the new record is the one lost. A null fence leaves the pass untimed.
void queue(const PassRecord &r) {
  if (!r.fence) return;
  HostMutex *lock = host_mutex_once(&lock_slot);
  host_mutex_lock(lock);
  bool full = prof.write - prof.read >= GFX_GPUPROF_RING;
  if (!full) prof.ring[prof.write++ % GFX_GPUPROF_RING] = r;
  host_condition_broadcast(host_condition_once(&wake_slot));
  host_mutex_unlock(lock);
  if (full) prof.release.load()(r.device, r.fence);  // dropped until the thread catches up
}

// Takes the draw counts gathered since the previous record and clears them, so each draw is
// counted in one record. It also uses up a sequence number.
PassRecord new_record(uint32_t kind) {
  PassRecord r{};
  r.device = gfx_r.device;
  r.kind_seq = kind | prof.sequence++ << 24;
  memcpy(r.counters, prof.counters, sizeof r.counters);
  memset(prof.counters, 0, sizeof prof.counters);
  return r;
}

// Whether the draw's bounding rectangle in back-buffer pixels covers at least half the back buffer.
bool covers_half(const FrameRecord *f, const FrameCommand &c) {
  float b[4];
  if (!gfx_draw_screen_rect(f, c, b)) return false;
  float bw = (float)gfx_r.bb_width, bh = (float)gfx_r.bb_height;
  // Clipped to the back buffer. On 640 x 480, a rectangle from x -100 to 540 and y 0 to 300 counts
  // as 540 x 300 = 162000 pixels, above the half of 153600.
  float w = fminf(b[2], bw) - fmaxf(b[0], 0), h = fminf(b[3], bh) - fmaxf(b[1], 0);
  // A rectangle wholly off screen can give two negative sides, whose product would be positive;
  // hence the separate sign tests.
  return w > 0 && h > 0 && w * h >= 0.5f * bw * bh;
}

}  // namespace

int32_t gfx_gpuprof_level(void) {
  const char *text = SDL_getenv("KVR_GPU_PROFILE");
  return text ? atoi(text) : 0;
}

// The profile is switched on last, after the mode is set and the thread runs; without the thread
// nothing would empty the ring or release its fences.
void gfx_gpuprof_init(void) {
  int32_t level = gfx_gpuprof_level();
  prof.on.store(false);
  if (level <= 0) return;
  prof.mode.store(mode_of(level));
  if (!start_thread()) return;
  prof.on.store(true);
  SDL_Log("gfx: GPU profile on: each pass submitted on its own and timed (gpuprof: lines every 5 s)%s",
          kModeSuffix[prof.mode.load()]);
}

bool gfx_gpuprof_on(void) { return prof.on.load(std::memory_order_relaxed); }
void gfx_gpuprof_begin_frame(void) { prof.frame = gfx_gpuprof_on(); }
void gfx_gpuprof_end_frame(void) { prof.frame = false; }

// Ends the pass by submitting *cmd with a fence and puts a new command buffer in its place, so the
// caller must go on with *cmd and not with a copy of the old pointer. Does nothing outside
// begin_frame and end_frame.
void gfx_gpuprof_mark(GpuCommandBuffer **cmd, uint32_t kind) {
  if (!gfx_gpuprof_on() || !prof.frame || !cmd || !*cmd) return;
  // The new command buffer first: without one the pass stays on the current one.
  GpuCommandBuffer *next = gpu_acquire_command_buffer(gfx_r.device);
  // Returning before new_record keeps the draw counts, which then go into the next record together
  // with the next pass.
  if (!next) return;
  PassRecord r = new_record(kind);
  // Later kinds keep a size of 0 x 0, which is also what their report line shows.
  if (kind <= GFX_PASS_COPY) gfx_current_drawn_size(&r.width, &r.height);
  bool msaa = gfx_current_target ? gfx_current_target->msaa != nullptr : gfx_r.main_msaa != nullptr;
  r.samples = msaa ? (uint32_t)gfx_r.samples : 1;
  r.fence = gpu_submit_fence(*cmd);
  r.submit_ns = host_clock_ns();
  *cmd = next;
  queue(r);
}

// For a command buffer the caller has submitted itself. The fence passes to the profiler, and the
// caller must not release it.
void gfx_gpuprof_queue_fence(GpuFence *fence, uint64_t submit_ns) {
  PassRecord r = new_record(GFX_PASS_WINDOW);
  r.fence = fence;
  r.submit_ns = submit_ns;
  r.samples = 1;
  queue(r);
}

// Must run once per frame: it counts the frame and restarts the sequence at 0, which is what lets
// the same pass of successive frames share a row. The lines are written only once five seconds
// have passed.
void gfx_gpuprof_report(void) {
  if (!gfx_gpuprof_on()) return;
  prof.frames++;
  prof.sequence = 0;
  uint64_t now = gfx_clock_ns();
  if (!prof.window_start) prof.window_start = now;
  if (now - prof.window_start < 5000000000ull) return;
  // Held through the logging, as the thread may add to the rows at the same time.
  HostMutex *lock = host_mutex_once(&lock_slot);
  host_mutex_lock(lock);
  double frames = prof.frames, total = 0;
  for (uint32_t i = 0; i < prof.row_count; i++) total += prof.rows[i].gpu_ms;
  SDL_Log("gpuprof: %u frames, %.2f ms a frame in all (#0 is texture uploads plus any wait before the frame; the "
          "window pass waits for the display's image):",
          prof.frames, total / frames);
  for (uint32_t i = 0; i < prof.row_count; i++) {
    const PassRow &p = prof.rows[i];
    if (!p.count) continue;
    uint32_t kind = p.kind_seq & 0xFFFFFF;
    double n = p.count;
    // Two averages: 12 ms from 2 passes over 4 frames prints as 3 ms a frame and 6 ms each. The
    // draw counts are per pass.
    SDL_Log("gpuprof:   #%u %s %ux%u%s: %.2f ms a frame (%.2f each, in %u of the frames), %.0f draws (3D %.0f, "
            "screen-space %.0f of them %.1f over half the screen; blended %.0f)",
            p.kind_seq >> 24, kind < 6 ? kKindNames[kind] : "pass", p.width, p.height,
            p.samples > 1 ? " multisampled" : "", p.gpu_ms / frames, p.gpu_ms / n, p.count, p.sums[0] / n,
            p.sums[1] / n, p.sums[2] / n, p.sums[3] / n, p.sums[4] / n);
  }
  // Enough to empty the table, since add_to_row writes a whole row when it takes one. Passes still
  // in the ring count towards the next window.
  prof.row_count = 0;
  host_mutex_unlock(lock);
  prof.frames = 0;
  prof.window_start = now;
  // The level is read again at each report, so the mode can change during a run; a level of 0 or
  // less leaves the mode as it is.
  int32_t level = gfx_gpuprof_level();
  if (level > 0 && mode_of(level) != prof.mode.load()) {
    prof.mode.store(mode_of(level));
    SDL_Log("gpuprof: now %s", kModeNames[prof.mode.load()]);
  }
}

// False tells the caller to leave the draw out; such a draw is not counted. Outside a frame the
// mode still applies, but nothing is counted.
bool gfx_gpuprof_draw(const FrameRecord *f, const FrameCommand &c) {
  if (!gfx_gpuprof_on()) return true;
  bool is_3d = gfx_draw_is_3d(f, c);
  int32_t mode = prof.mode.load(std::memory_order_relaxed);
  if ((mode == 1 && !is_3d) || (mode == 2 && is_3d)) return false;
  if (!prof.frame) return true;
  prof.counters[0]++;
  prof.counters[is_3d ? 1 : 2]++;
  // A subset of counter 2; the blended count below overlaps both the 3D and the screen-space
  // draws.
  if (!is_3d && covers_half(f, c)) prof.counters[3]++;
  if (c.state.blend_enable) prof.counters[4]++;
  return true;
}

bool gfx_gpuprof_one_pixel(void) { return gfx_gpuprof_on() && prof.mode.load(std::memory_order_relaxed) == 3; }

// ---- test seams ----
void gfx_set_gpuprof_fence_ops_for_test(void (*wait)(GpuDevice *, GpuFence *), void (*release)(GpuDevice *, GpuFence *)) {
  prof.wait.store(wait ? wait : real_wait);
  prof.release.store(release ? release : real_release);
}

// Returns at once without the thread, as nothing would then empty the ring and wake this wait.
void gfx_gpuprof_wait_caught_up_for_test(void) {
  if (!prof.thread_ready.load()) return;
  HostMutex *lock = host_mutex_once(&lock_slot);
  HostCondition *wake = host_condition_once(&wake_slot);
  host_mutex_lock(lock);
  while (prof.read != prof.write || prof.in_hand) host_condition_wait(wake, lock);
  host_mutex_unlock(lock);
}

void gfx_gpuprof_reset_for_test(void) {
  // Comes first, so that no record still in the ring can add a row after the table is emptied.
  // read and write are then equal and need no reset.
  gfx_gpuprof_wait_caught_up_for_test();
  prof.on.store(false);
  prof.mode.store(0);
  prof.frame = false;
  prof.sequence = 0;
  memset(prof.counters, 0, sizeof prof.counters);
  prof.window_start = 0;
  prof.frames = 0;
  HostMutex *lock = host_mutex_once(&lock_slot);
  host_mutex_lock(lock);
  prof.row_count = 0;
  host_mutex_unlock(lock);
}
