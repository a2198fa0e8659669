// The NV2A reference executor the push-buffer scanner feeds with RECOMP_PB_EXEC set. So far it
// models no method: every method and value lands in the unhandled table.
#pragma once
#include <cstdint>

enum : uint32_t { NV2A_UNHANDLED_MAX = 2048 };  // distinct unhandled methods kept

struct Nv2aUnhandledEntry {
  uint32_t method, count, last_value;
};

void xbox_Nv2aExecute(uint32_t subchannel, uint32_t method, uint32_t value);  // applies one method
void xbox_Nv2aUnhandled(uint32_t method, uint32_t value);                     // counts a method not modelled
void xbox_Nv2aStatsReport(void);  // the executor's statistics lines (none are kept yet)

// ---- inspection and tests ----
const Nv2aUnhandledEntry *xbox_Nv2aUnhandledTable(int *count, uint32_t *total);
void xbox_Nv2aResetForTest(void);
