// Frame interpolation: pairing each draw of a new game frame with the draw of the frame before that
// drew the same thing, the pairing thread that does it off the main thread, and the switches and
// reports around it. The outcome is written into the newer record's commands and fixed-function
// blocks (draw_records.h), where frame execution and the blending shaders read it.
#pragma once
#include <atomic>
#include <cstdint>

struct FrameRecord;
struct FrameCommand;

// ---- pairing (one at a time: its working state is global) ----
// Pairs current with previous; with previous null only marks every draw of current unpaired.
void interp_pair_frame(FrameRecord *previous, FrameRecord *current);
// The first and last vertex position of a draw (x, y, z, w each), cached in the command; false
// when the draw has none inside its record.
bool interp_draw_corners(FrameRecord *record, FrameCommand *command, float out[8]);
// The draw samples a render target or a surface the frame drew into or copied.
bool interp_samples_picture(FrameRecord *record, uint32_t command_index);
// The draw key of one draw command (kind, shape, source, texture, first texture coordinate).
uint64_t interp_draw_key(const FrameRecord *record, const FrameCommand *command, bool ignore_source,
                         bool ignore_program);
// How unlike a rigid move the change of n vertices is: 0 for a rigid move or identical bytes, large
// when some moved against the rest. c components (1 to 3) at the start of each vertex.
float interp_stray(const uint8_t *current, const uint8_t *previous, uint32_t stride, uint32_t n,
                   uint64_t current_bytes, uint64_t previous_bytes, int c);
// Quads of 4 vertices (x, y, z first) drawn in another order: one moved more than its own size
// beyond the median move.
bool interp_quads_resorted(const uint8_t *current, const uint8_t *previous, uint32_t stride, uint32_t n,
                           uint64_t current_bytes, uint64_t previous_bytes);

// What the last pairing counted, for its reports.
struct InterpCounts {
  uint32_t no_partner_near, rebuilt, undone, across_models;
  uint32_t ff_paired, ff_unmoved, other_program, registers_jumped, picture_copies;
  uint32_t groups_resized;
  char groups_text[96];
  uint32_t ff_tested, ff_jumped;
  uint32_t movement_count;
  float movements[512];
  bool viewport_changed, camera_cut;
  uint32_t distances;
};
const InterpCounts &interp_last_counts(void);
// Counts kept across pairings until the 300-pairing report: close calls, wrong pairs undone,
// rebuilt draws, camera cuts.
void interp_totals(uint32_t *close_calls, uint32_t *undone, uint32_t *rebuilt, uint32_t *cuts);

// ---- the pairing thread (main thread) ----
// Posts the pair to the `pairing` thread, made on the first call; false when pairing must run on
// the caller's thread (KVR_PAIR_HERE set, or the thread cannot be made).
bool interp_request_pairing(FrameRecord *previous, FrameRecord *current);
// True, with the posted current record in *paired, once the posted pair is paired; the pair is
// then taken. With wait it waits for an outstanding pair; false at once when none is posted.
bool interp_take_pairing(bool wait, FrameRecord **paired);
bool interp_pairing_thread_runs(void);
// interp_pair_frame with its timing, the slow-pairing line and the pairing's reports.
void interp_pair_timed(FrameRecord *previous, FrameRecord *current);
extern std::atomic<uint64_t> interp_pairing_us;  // pairing time since the main loop's last report

// ---- switches ----
// KVR_INTERP_ONCE, read again every 5 s: blended program draws run their program once on mixed
// inputs (on), or once per frame with their outputs mixed (off).
bool interp_once_enabled(void);

// ---- test seams ----
// Forgets what pairing carries from call to call: the scene viewport, the reports' windows and
// counts, the KVR_INTERP_ONCE state.
void interp_reset_for_test(void);
// Called on the pairing thread before it pairs a posted pair (null: none).
void interp_set_pairing_hook_for_test(void (*hook)(void));
