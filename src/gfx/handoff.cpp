// The frame hand-off: at the end of each game frame the record is passed to the main thread
// through a queue of one frame. The game thread never waits for drawing: a frame still queued is
// replaced by the newer one, which inherits its texture uploads, program words and gamma table.
#include <SDL2/SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/screenshot.h"
#include "gfx/texture_cache.h"
#include "guest/vsh/vsh.h"
#include "host/clock.h"
#include "host/thread.h"

// Moves finished frame records from the game thread to the main loop. gfx_swap numbers the frame
// that just ended, then either empties its record or calls gfx_submit_frame, which fills in
// textures, program words and gamma without the lock and publishes the record in queued under it.
// The main loop takes it with gfx_take_frame or gfx_wait_frame, then hands it to
// gfx_set_pairing_frame or gfx_place_frame. The pointers queued, shown, previous, pairing and
// taken mark the records in use, and gfx_free_frame_record looks for one outside them. Changes to
// the queue and the menu hold broadcast one shared condition.
static std::atomic<HostMutex *> lock_slot;
static std::atomic<HostCondition *> wake_slot;
static std::atomic<uint32_t> main_thread_id;

// ---- under the hand-off lock ----
static FrameRecord *queued;
// A record named by one of these pointers is pinned: gfx_free_frame_record passes over it, so the
// game cannot start recording into it.
static FrameRecord *shown;
static FrameRecord *previous;
static FrameRecord *pairing;
static FrameRecord *taken;  // taken from the queue by the main loop and not yet placed
// Written under the hand-off lock; the frame watchdog reads it without the lock.
static std::atomic<bool> menu_hold;
// The two not-drawn counters rise together but have separate readers: gfx_take_screen_counts
// clears the first and gfx_take_not_drawn_report the second, so neither reader takes counts from
// the other.
static uint32_t frames_not_drawn_a, frames_not_drawn_b, frames_shown;
// While set, gfx_wait_frame returns null even if a frame is queued. gfx_init_frame_handoff clears
// it under the lock.
bool gfx_stop_requested;

// ---- game side ----
static std::atomic<uint64_t> frame_counter;
static uint32_t *program_words;  // every instruction uploaded so far, 8 words each
static uint32_t program_word_count, program_word_capacity;
// Set by gfx_add_program_code and cleared once a submitted record holds a copy of the words.
static bool program_words_changed;

// ---- facts of graphics start and captures ----
static std::atomic<bool> device_present, ff_shader, vsh_shader, lsfg_active;
// 0 means no capture; frame numbers start at 1 because gfx_swap increments before use.
static std::atomic<uint64_t> capture_frame;
static std::atomic<uint32_t> capture_length;
static void (*frame_observer)(const FrameRecord *, void *);
static void *frame_observer_user;
static void (*texture_step)(FrameRecord *) = gfx_texture_frame;

HostMutex *gfx_handoff_lock(void) { return host_mutex_once(&lock_slot); }
HostCondition *gfx_handoff_wake(void) { return host_condition_once(&wake_slot); }

void gfx_set_device_present(bool present) { device_present.store(present); }
bool gfx_device_present(void) { return device_present.load(); }
void gfx_set_gpu_shaders(bool fixed_function, bool vertex_program) {
  ff_shader.store(fixed_function);
  vsh_shader.store(vertex_program);
}
bool gfx_ff_shader_present(void) { return ff_shader.load(std::memory_order_relaxed); }
bool gfx_vsh_shader_present(void) { return vsh_shader.load(std::memory_order_relaxed); }
void gfx_set_lsfg_active(bool active) { lsfg_active.store(active); }
bool gfx_lsfg_active(void) { return lsfg_active.load(std::memory_order_relaxed); }
void gfx_set_capture(uint64_t frame, uint32_t length) {
  capture_length.store(length);
  capture_frame.store(frame);
}
// Null restores gfx_texture_frame, so gfx_submit_frame can call the pointer without testing it.
void gfx_set_texture_step(void (*step)(FrameRecord *)) { texture_step = step ? step : gfx_texture_frame; }
void gfx_set_frame_observer(void (*observer)(const FrameRecord *, void *), void *user) {
  frame_observer = observer;
  frame_observer_user = user;
}

// Must run on the main loop's own thread, since the calling thread's id is what gfx_main_thread_id
// later reports.
void gfx_init_frame_handoff(void) {
  main_thread_id.store(host_current_thread_id());
  HostMutex *lock = gfx_handoff_lock();
  gfx_handoff_wake();
  host_mutex_lock(lock);
  gfx_stop_requested = false;
  host_mutex_unlock(lock);
}

// Number of the last frame that ended. The frame being recorded is one higher until gfx_swap
// counts it.
uint64_t gfx_frame_number(void) { return frame_counter.load(std::memory_order_relaxed); }

bool gfx_is_capture_frame(void) {
  uint64_t capture = capture_frame.load(std::memory_order_relaxed);
  // With a capture at frame 100 this is true while the counter still reads 99, that is, while
  // frame 100 is being recorded.
  return capture != 0 && gfx_frame_number() + 1 == capture;
}

static bool in_capture_range(uint64_t number) {
  uint64_t capture = capture_frame.load(std::memory_order_relaxed);
  // Testing number >= capture first keeps the subtraction from wrapping. Capture 100 with length 3
  // covers 100, 101 and 102; length 0 covers nothing.
  return capture != 0 && number >= capture && number - capture < capture_length.load(std::memory_order_relaxed);
}

// Called with the hand-off lock held, and only while nothing is queued.
FrameRecord *gfx_free_frame_record(void) {
  FrameRecord *own = gfx_replaying ? gfx_rec_replay : gfx_rec;
  FrameRecord *pool = gfx_frame_pool();
  for (uint32_t i = 0; i < GFX_FRAME_POOL; i++) {
    FrameRecord *r = &pool[i];
    // With queued null, at most five records are pinned: own, shown, previous, pairing and taken.
    // The pool must hold more than that, because gfx_submit_frame records into the result next.
    if (r != own && r != queued && r != shown && r != previous && r != pairing && r != taken) return r;
  }
  return nullptr;
}

uint64_t gfx_oldest_held_record(void) {
  HostMutex *lock = gfx_handoff_lock();
  host_mutex_lock(lock);
  // Stays UINT64_MAX when no record is held, so a comparison against it treats every frame number
  // as older.
  uint64_t oldest = UINT64_MAX;
  for (FrameRecord *r : {queued, shown, previous, pairing, taken})
    if (r && r->number < oldest) oldest = r->number;
  host_mutex_unlock(lock);
  return oldest;
}

// Appends instructions and returns where they start, counted in groups of 4 words, two per
// instruction: after 3 instructions (24 words) the next one starts at 6. Returns -1 for an empty
// program, without the vertex program shader, or when the array cannot grow.
int32_t gfx_add_program_code(const VshGpuInstruction *instructions, uint32_t count) {
  if (count == 0 || !gfx_vsh_shader_present()) return -1;
  uint64_t words = (uint64_t)count * 8;
  if (!gfx_grow_array((void **)&program_words, &program_word_capacity, program_word_count + words, 4,
                      "program words"))
    return -1;
  uint32_t before = program_word_count;
  memcpy(program_words + before, instructions, (size_t)words * 4);
  program_word_count += (uint32_t)words;
  program_words_changed = true;
  return (int32_t)(before / 4);
}

// Copies the whole list rather than the new tail, so one record is enough to bring a reader up to
// date whatever earlier frames were dropped. On failure has_program_words is left as it was.
static void copy_program_words(FrameRecord *r) {
  if (!gfx_grow_array((void **)&r->program_words, &r->program_word_capacity, program_word_count, 4,
                      "program words"))
    return;
  memcpy(r->program_words, program_words, (size_t)program_word_count * 4);
  r->program_word_count = program_word_count;
  r->has_program_words = 1;
}

// ---- KVR_NO_DRAW ----
static bool read_no_draw(void) {
  const char *text = SDL_getenv("KVR_NO_DRAW");
  return text && atoi(text) != 0;
}

static void observe(const FrameRecord *r) {
  if (frame_observer) frame_observer(r, frame_observer_user);
}

bool gfx_swap(void) {
  FrameRecord *r = gfx_current_record();
  uint64_t n = ++frame_counter;
  // Without a device the frame is never drawn; the record starts again instead of growing.
  if (!gfx_device_present()) {
    observe(r);
    gfx_frame_reset(r);
    return true;
  }
  static const bool no_draw = read_no_draw();
  uint64_t capture = capture_frame.load(std::memory_order_relaxed);
  // The frame before a capture is kept as well: for capture 50, frames 49 and 50 are both
  // submitted even with KVR_NO_DRAW set.
  bool wanted = gfx_is_screenshot_frame(n) || (capture != 0 && (n == capture || n + 1 == capture));
  // The observer runs before the record is reset or submitted, so it sees the recorded commands
  // but not yet this frame's number or uploads.
  observe(r);
  if (no_draw && !wanted) {
    gfx_frame_reset(r);
    return true;
  }
  gfx_submit_frame();
  return true;
}

// The replaced record's uploads that the new one does not repeat move into the new one.
static void carry_uploads(FrameRecord *to, FrameRecord *from) {
  // Stamps the entries the new record already uploads, so the loop below recognises repeats by
  // their stamp and keeps the newer data.
  for (int32_t i = 0; i < to->upload_count; i++) to->uploads[i].entry->record_stamp = to->number;
  for (int32_t i = 0; i < from->upload_count; i++) {
    const TextureUpload &u = from->uploads[i];
    if (u.entry->record_stamp == to->number) continue;
    // Rounds the start up to a multiple of 16: after 100 bytes the next upload begins at 112.
    uint64_t at = ((uint64_t)to->upload_bytes + 15) & ~15ull;
    uint64_t need = at + u.bytes;
    bool fits = to->upload_count < (int32_t)GFX_MAX_UPLOADS && need <= UINT32_MAX;
    if (fits && need > to->upload_capacity) {
      // Doubles to save later reallocations, capped because offsets and capacity are 32 bits wide.
      uint64_t cap = need * 2 > UINT32_MAX ? UINT32_MAX : need * 2;
      // The result goes to a separate pointer, so the old buffer and the uploads in it survive a
      // failed realloc.
      void *grown = realloc(to->upload_data, (size_t)cap);
      if (grown) {
        to->upload_data = (uint8_t *)grown;
        to->upload_capacity = (uint32_t)cap;
      } else {
        fits = false;
      }
    }
    if (!fits) {  // a later frame uploads it again
      u.entry->uploaded = 0;
      continue;
    }
    memcpy(to->upload_data + at, from->upload_data + u.offset, u.bytes);
    TextureUpload &moved = to->uploads[to->upload_count++];
    moved = u;
    moved.offset = (uint32_t)at;
    to->upload_bytes = (uint32_t)need;
  }
  // The carried entries are held by the new record now (the texture cache evicts none of them).
  for (int32_t i = 0; i < to->upload_count; i++) to->uploads[i].entry->record_stamp = to->number;
}

void gfx_submit_frame(void) {
  FrameRecord *r = gfx_current_record();
  uint64_t t0 = host_clock_ns();
  // The number must be set before carry_uploads runs, which uses it as the stamp that tells the
  // new record's entries from the rest.
  r->number = frame_counter.load(std::memory_order_relaxed);
  r->due_ns = gfx_pending_due_ns ? gfx_pending_due_ns : t0;
  // Cleared so that a pending due time serves one frame; a frame without one falls back to its
  // submit time.
  gfx_pending_due_ns = 0;

  // Without room for its texture references the frame cannot be drawn; it is dropped.
  if (!gfx_grow_array((void **)&r->texture_refs, &r->texture_ref_capacity, 4ull * r->command_count + 4,
                      sizeof(TextureRef), "texture references")) {
    gfx_frame_reset(r);
    return;
  }
  if (!r->uploads) r->uploads = (TextureUpload *)calloc(GFX_MAX_UPLOADS, sizeof(TextureUpload));
  r->upload_bytes = 0;
  r->upload_count = 0;
  if (r->uploads) texture_step(r);
  gfx_stats.texture_ns.fetch_add(host_clock_ns() - t0, std::memory_order_relaxed);

  if (program_words_changed) {
    copy_program_words(r);
    // A failed copy leaves the flag set, and the next submitted frame tries again.
    program_words_changed = !r->has_program_words;
  }
  if (gfx_gamma_changed) {
    memcpy(r->gamma, gfx_gamma_table, sizeof r->gamma);
    r->has_gamma = 1;
    gfx_gamma_changed = false;
  }

  HostMutex *lock = gfx_handoff_lock();
  HostCondition *wake = gfx_handoff_wake();
  host_mutex_lock(lock);
  while (menu_hold) host_condition_wait(wake, lock);
  FrameRecord *next, *replaced = nullptr;
  for (;;) {
    if (!queued) {
      next = gfx_free_frame_record();
      break;
    }
    if (in_capture_range(queued->number)) {  // a capture frame is never replaced
      // The lock is dropped during the 2 ms sleep so that the main loop can take the capture
      // frame; holding it would block both threads.
      host_mutex_unlock(lock);
      host_delay_ns(2000000);
      host_mutex_lock(lock);
      continue;
    }
    // The replaced record becomes the game's next recording target, so this path needs no search
    // of the pool.
    replaced = next = queued;
    break;
  }
  if (replaced) {
    frames_not_drawn_a++;
    frames_not_drawn_b++;
    if (r->uploads && replaced->uploads) carry_uploads(r, replaced);
    // The replaced record had cleared program_words_changed, so without this copy its words would
    // reach no drawn frame.
    if (replaced->has_program_words && !r->has_program_words) copy_program_words(r);
    // A table set by the newer frame wins; the older one is inherited only when the new record has
    // none.
    if (replaced->has_gamma && !r->has_gamma) {
      memcpy(r->gamma, replaced->gamma, sizeof r->gamma);
      r->has_gamma = 1;
    }
  }
  queued = r;
  gfx_rec = next;
  host_condition_broadcast(wake);
  host_mutex_unlock(lock);
  // Emptied last, after its uploads and gamma were copied out, and outside the lock because only
  // the game side refers to it now.
  gfx_frame_reset(next);
}

// Holding stops the game thread inside its next gfx_submit_frame; the broadcast lets it go on once
// the hold ends.
void gfx_set_menu_hold(bool hold) {
  HostMutex *lock = gfx_handoff_lock();
  host_mutex_lock(lock);
  menu_hold = hold;
  host_condition_broadcast(gfx_handoff_wake());
  host_mutex_unlock(lock);
}

// ---- the main loop's side ----
uint32_t gfx_main_thread_id(void) { return main_thread_id.load(); }
bool gfx_menu_holds(void) { return menu_hold.load(std::memory_order_relaxed); }
bool gfx_frame_in_capture_range(uint64_t number) { return in_capture_range(number); }
uint64_t gfx_capture_frame_number(void) { return capture_frame.load(std::memory_order_relaxed); }
uint32_t gfx_capture_length(void) { return capture_length.load(std::memory_order_relaxed); }

FrameRecord *gfx_queued_frame_locked(void) { return queued; }

void gfx_take_queued_locked(void) {
  if (!queued) return;
  taken = queued;
  queued = nullptr;
  host_condition_broadcast(gfx_handoff_wake());
}

FrameRecord *gfx_take_frame(void) {
  HostMutex *lock = gfx_handoff_lock();
  host_mutex_lock(lock);
  FrameRecord *frame = queued;
  if (frame) {
    // Set in the same locked section that clears queued, so the record is pinned throughout the
    // move.
    taken = frame;
    queued = nullptr;
    host_condition_broadcast(gfx_handoff_wake());
  }
  host_mutex_unlock(lock);
  return frame;
}

FrameRecord *gfx_wait_frame(void) {
  HostMutex *lock = gfx_handoff_lock();
  HostCondition *wake = gfx_handoff_wake();
  host_mutex_lock(lock);
  while (!queued && !gfx_stop_requested) host_condition_wait(wake, lock);
  // A stop request wins over a queued frame, which then stays in the queue.
  FrameRecord *frame = gfx_stop_requested ? nullptr : queued;
  if (frame) {
    taken = frame;
    queued = nullptr;
    host_condition_broadcast(wake);
  }
  host_mutex_unlock(lock);
  return frame;
}

void gfx_place_frame(FrameRecord *frame) {
  HostMutex *lock = gfx_handoff_lock();
  host_mutex_lock(lock);
  if (taken == frame) taken = nullptr;
  if (pairing == frame) pairing = nullptr;
  // Placing the frame already shown changes nothing here. Otherwise, with A shown, placing B makes
  // A previous and unpins the record that was previous before.
  if (shown != frame) {
    previous = shown;
    shown = frame;
  }
  host_mutex_unlock(lock);
}

void gfx_set_pairing_frame(FrameRecord *frame) {
  HostMutex *lock = gfx_handoff_lock();
  host_mutex_lock(lock);
  // The record moves from taken to pairing under one lock and stays pinned. A null frame just ends
  // the pairing pin.
  if (frame && taken == frame) taken = nullptr;
  pairing = frame;
  host_mutex_unlock(lock);
}

void gfx_note_frame_shown(void) {
  HostMutex *lock = gfx_handoff_lock();
  host_mutex_lock(lock);
  frames_shown++;
  host_mutex_unlock(lock);
}

uint32_t gfx_take_not_drawn_report(void) {
  HostMutex *lock = gfx_handoff_lock();
  host_mutex_lock(lock);
  uint32_t n = frames_not_drawn_b;
  frames_not_drawn_b = 0;
  host_mutex_unlock(lock);
  return n;
}

void gfx_take_screen_counts(uint32_t *shown_count, uint32_t *not_drawn) {
  HostMutex *lock = gfx_handoff_lock();
  host_mutex_lock(lock);
  *shown_count = frames_shown;
  *not_drawn = frames_not_drawn_a;
  frames_shown = frames_not_drawn_a = 0;
  host_mutex_unlock(lock);
}

void gfx_handoff_reset_for_test(void) {
  HostMutex *lock = gfx_handoff_lock();
  host_mutex_lock(lock);
  queued = shown = previous = pairing = taken = nullptr;
  menu_hold = false;
  gfx_stop_requested = false;
  frames_not_drawn_a = frames_not_drawn_b = frames_shown = 0;
  host_mutex_unlock(lock);
  frame_counter.store(0);
  // The words restart from zero but the buffer and its capacity are kept for reuse.
  program_word_count = 0;
  program_words_changed = false;
  capture_frame.store(0);
  capture_length.store(0);
  frame_observer = nullptr;
  texture_step = gfx_texture_frame;
  gfx_recording_reset_for_test();
  FrameRecord *pool = gfx_frame_pool();
  for (uint32_t i = 0; i < GFX_FRAME_POOL; i++) gfx_frame_reset(&pool[i]);
}
