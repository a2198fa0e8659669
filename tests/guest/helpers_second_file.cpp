// A second translation unit that uses the same helpers: each file keeps its own copy and the two link.
#include "guest/helpers.h"

Xmm128 second_file_addps(Xmm128 a, Xmm128 b) { return sse_addps(a, b); }
int32_t second_file_cvtss2si(float f) { return sse_cvt_to_int32(f, 0); }
