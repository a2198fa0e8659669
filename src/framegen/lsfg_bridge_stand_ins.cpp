// The bridge entries whose frame generation is not made yet: each answers as frame generation
// that cannot run on this machine. Building an entry for real removes it here.
#include "framegen/lsfg_bridge.h"

void lsfg_set_settings(int32_t, bool) {}

bool lsfg_start(GpuDevice *, const char *, const char *) { return false; }

uint32_t lsfg_feed_frame(GpuCommandBuffer *, GpuTexture *, uint32_t, uint32_t) { return 0; }

bool lsfg_scene_cut(void) { return false; }

uint64_t lsfg_frame_slot_ns(uint32_t) { return 0; }

void lsfg_present_frame(GpuCommandBuffer *, int32_t, GpuTexture *, uint32_t, uint32_t, GpuTexture *, uint32_t,
                        uint32_t) {}
