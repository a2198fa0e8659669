#include "host/cpu.h"

#include <xmmintrin.h>

void host_flush_denormals(void) {
  // MXCSR bit 15 flushes results to zero, bit 6 treats denormal inputs as zero.
  _mm_setcsr(_mm_getcsr() | 0x8040u);
}
