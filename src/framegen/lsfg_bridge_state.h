// The parts of the frame-generation bridge that its tests reach: the flow scale, the clock seam
// of the pacing and the current generator.
#pragma once
#include <cstdint>

namespace lsfg {
class FrameGenerator;
}

// KVR_LSFG_FLOW when it holds a number above 0 (clamped to 0.25..1), else the generator's
// default for the height. Read at every call.
float lsfg_flow_scale(uint32_t height);
// The clock of the pacing slot, monotonic nanoseconds (host_clock_ns; tests inject their own).
extern uint64_t (*lsfg_clock_ns)(void);
// The generator built for the frames fed so far, or null.
const lsfg::FrameGenerator *lsfg_current_generator(void);
// The multiplier as the bridge holds it (2 at start and after a failed start).
int32_t lsfg_current_multiplier(void);
