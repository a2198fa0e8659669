// Frame captures: a diagnostic record of the capture frame (KVR_CAPTURE, or F12): bitmaps of the
// current target after every Nth command, with and without shadow maps, a text dump of every
// command, the images of the guest textures it used and a check of the GPU's textures against
// guest memory. Files go to the process's current folder, text to the log.
#pragma once
#include <cstdint>

struct FrameCommand;
struct FrameRecord;

// Frame execution stops before this command (-1: no limit); set only during one capture run.
extern int32_t gfx_capture_limit;
// A depth-only render target sampled as a texture gives the white texture (one capture run).
extern bool gfx_capture_no_shadow;

// The presentation, for the capture frame presented alone, before its own run: the step bitmaps,
// the shadow and no-shadow bitmaps and, with KVR_CAPTURE_TEXCHECK set, the texture check. The
// frame is the record being presented (gfx_rec_replay).
void gfx_capture_frame(FrameRecord *frame);
void gfx_capture_steps(FrameRecord *frame);     // KVR_CAPTURE_STEP = N: "capture_%05llu_%04u.bmp"
void gfx_capture_noshadow(FrameRecord *frame);  // KVR_CAPTURE_NOSHADOW: "_shadow" and "_noshadow"
void gfx_capture_texcheck(FrameRecord *frame);  // every recently used cached texture against guest data
// Frame execution, for every command of a capture frame's run without a command limit: its lines
// in the log, and for a draw the images of its stage textures not saved before (at most 512).
void gfx_capture_dump_command(const FrameRecord *frame, uint32_t index, const FrameCommand &command);
// Whether a run of this record dumps its commands.
bool gfx_capture_dumps(const FrameRecord *frame);

void gfx_capture_reset_for_test(void);  // forgets the saved texture images and the reports
