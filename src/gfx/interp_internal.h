// What the pairing and its timed wrapper share inside the interpolation module.
#pragma once
#include <cstdint>

struct FrameRecord;
struct FrameCommand;
struct FfDrawBlock;

// Timing sums and scratch of the current pairing.
struct InterpTimes {
  uint64_t keys, passes, stray_ns, across, wrong, picture, logs;
  uint32_t stray_tests, stray_vertices;
  float viewport_before[4], viewport_after[4];  // the scene viewport change of this pairing
};
// Counts kept across pairings until the 300-pairing report.
struct InterpTotals {
  uint32_t close_calls, undone, rebuilt, cuts;
};
InterpTimes &interp_times(void);
InterpTotals &interp_totals_state(void);
// The pairing's reports, after the wrong-pair undo and the camera-cut decision (interp_thread.cpp).
void interp_report_pairing(const FrameRecord *previous, FrameRecord *current);
void interp_pair_reset(void);  // the scene viewport and the counts
void interp_reports_reset(void);  // the reports' windows and history
// The last pairing's view of the newer record's draws: placed in a group in either pass; the target
// key of a command of the previous (or current) record.
bool interp_placed_in_group(uint32_t index);
uint64_t interp_target_key(bool previous, uint32_t index);
// Fixed-function block of a command inside its record, or null.
const FfDrawBlock *interp_block(const FrameRecord *record, const FrameCommand &command);
bool interp_is_3d(const FrameRecord *record, const FrameCommand &command);
bool interp_pairable(const FrameCommand &command);
