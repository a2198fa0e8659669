// The NV2A reference executor: the unhandled-method table.
#include "debug/nv2a.h"

namespace {

struct UnhandledTable {
  Nv2aUnhandledEntry entries[NV2A_UNHANDLED_MAX];
  int count = 0;
  uint32_t total = 0;
};
UnhandledTable unhandled;

}  // namespace

void xbox_Nv2aUnhandled(uint32_t method, uint32_t value) {
  unhandled.total++;
  for (int i = 0; i < unhandled.count; i++)
    if (unhandled.entries[i].method == method) {
      unhandled.entries[i].count++;
      unhandled.entries[i].last_value = value;
      return;
    }
  if (unhandled.count < (int)NV2A_UNHANDLED_MAX) unhandled.entries[unhandled.count++] = {method, 1, value};
}

void xbox_Nv2aExecute(uint32_t subchannel, uint32_t method, uint32_t value) {
  (void)subchannel;
  xbox_Nv2aUnhandled(method, value);
}

void xbox_Nv2aStatsReport(void) {}

const Nv2aUnhandledEntry *xbox_Nv2aUnhandledTable(int *count, uint32_t *total) {
  *count = unhandled.count;
  *total = unhandled.total;
  return unhandled.entries;
}

void xbox_Nv2aResetForTest(void) {
  unhandled.count = 0;
  unhandled.total = 0;
}
