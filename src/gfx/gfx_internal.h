// What the back end's own parts share: the facts graphics start establishes, the statistics its
// producers add to, and the hooks a test build sets.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

struct FrameRecord;
struct GpuCommandBuffer;

// ---- facts of graphics start (until the renderer starts: no device, no GPU shaders) ----
void gfx_set_device_present(bool present);
bool gfx_device_present(void);
void gfx_set_gpu_shaders(bool fixed_function, bool vertex_program);  // the interpreter shaders exist
bool gfx_ff_shader_present(void);
bool gfx_vsh_shader_present(void);
void gfx_set_depth_reversed(bool reversed);
void gfx_set_back_buffer_size(int32_t width, int32_t height);
void gfx_set_lsfg_active(bool active);
void gfx_set_gpu_path_failed(bool fixed_function);

// ---- captures: from the capture frame, `length` frames are never replaced while queued ----
void gfx_set_capture(uint64_t frame, uint32_t length);  // frame 0: none

// ---- statistics, added to by their producers on any thread ----
struct GfxStats {
  std::atomic<uint32_t> passes[4];  // render passes, multisample seeds, snapshots, copies
  std::atomic<uint64_t> pipeline_ns;
  std::atomic<uint32_t> pipeline_count;
  std::atomic<uint64_t> gpu_wait_ns;
  std::atomic<uint64_t> texture_ns;
  std::atomic<uint32_t> program_own_draws;
  std::atomic<uint32_t> program_interpreted_draws;
  std::atomic<uint32_t> background_made;
  std::atomic<uint64_t> background_ns;
  std::atomic<uint32_t> fragment_own_draws;
  std::atomic<uint32_t> fragment_interpreted_draws;
  std::atomic<uint32_t> cpu_while_made;      // program draws from CPU vertices while their pipeline is made
  std::atomic<uint32_t> left_out;            // draws left out until their pipeline is made
  std::atomic<uint32_t> made_in_place;       // on a target drawn once, with the pipeline made in place
  std::atomic<uint32_t> back_on_cpu;         // programs back on the CPU: served slots cleared
  std::atomic<uint32_t> slots_shared;        // served slots taken over by another program
  std::atomic<uint32_t> prepass_draws;
  std::atomic<uint32_t> prepass_vertices;
  std::atomic<uint32_t> prepass_frames;
  std::atomic<uint32_t> recorded_draws;      // draws recorded on the GPU
  std::atomic<uint64_t> deciding_ns;
  std::atomic<uint64_t> drawing_ns;
};
extern GfxStats gfx_stats;
void gfx_stats_reset_for_test(void);  // every counter, the report window and the remembered failures

// ---- test hooks ----
// The clock of the statistics' reports and of shader-build activity (null: the host clock).
void gfx_set_clock_source(uint64_t (*clock_ns)(void));
uint64_t gfx_clock_ns(void);
uint32_t gfx_ticks_ms(void);  // the same clock in milliseconds, wrapping
// Replaces the texture cache's hand-off step (null: the texture cache's own).
void gfx_set_texture_step(void (*step)(FrameRecord *record));
// Called by gfx_swap with the finished record before it is queued, dropped or reset.
void gfx_set_frame_observer(void (*observer)(const FrameRecord *record, void *user), void *user);
// Called on the main loop's thread after each game frame presented through frame generation, with
// the frame's number and how many frames went on screen for it (its generated frames first).
void gfx_set_present_observer(void (*observer)(uint64_t number, uint32_t presented, void *user), void *user);
// Called on the main loop's thread after each in-between presentation's window pass, with its
// command buffer (which the observer may submit, leaving null), the two records and the blend factor.
void gfx_set_blend_observer(void (*observer)(GpuCommandBuffer **cmd, const FrameRecord *frame,
                                             const FrameRecord *partner, float t, void *user),
                            void *user);
// Forgets everything the hand-off and the recording keep: the pool's contents, its slots, the
// counters, the notes, the program-word store. Not while a game or main thread runs.
void gfx_handoff_reset_for_test(void);

// ---- kept by the recording side for the next hand-off ----
extern uint8_t gfx_gamma_table[256][4];
extern bool gfx_gamma_changed;
extern uint64_t gfx_pending_due_ns;  // 0: none set
// Grows array (capacity in elements) to hold need elements: 1024 first, then doubling. False,
// with a log line naming what, when the count passes 2^32 - 1 or the memory cannot be had.
bool gfx_grow_array(void **array, uint32_t *capacity, uint64_t need, size_t element, const char *what);
void gfx_recording_reset_for_test(void);  // the recording side's part of gfx_handoff_reset_for_test

// ---- the hand-off lock and condition, also of the start and stop requests ----
struct HostMutex;
struct HostCondition;
HostMutex *gfx_handoff_lock(void);
HostCondition *gfx_handoff_wake(void);  // broadcast after every change that can release a waiter
extern bool gfx_stop_requested;         // under the hand-off lock
FrameRecord *gfx_queued_frame_locked(void);  // the queued frame or null; the caller holds the lock
void gfx_take_queued_locked(void);           // the queued frame becomes taken; the caller holds the lock
uint32_t gfx_main_thread_id(void);           // noted by gfx_init_frame_handoff; 0 before
bool gfx_menu_holds(void);  // the menu holds the game (any thread, without the lock)
bool gfx_frame_in_capture_range(uint64_t number);
uint64_t gfx_capture_frame_number(void);  // 0: none
uint32_t gfx_capture_length(void);
