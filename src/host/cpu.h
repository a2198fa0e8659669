// Processor state of the calling thread.
#pragma once

// Flushes denormal floats to zero (results and inputs) on the calling thread, so filter states
// that decay towards zero do not fall onto the slow denormal path.
void host_flush_denormals(void);
