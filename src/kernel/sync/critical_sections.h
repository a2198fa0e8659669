// Guest critical sections: each guest critical section, by its guest address, is paired with a
// recursive host lock that the guest's enter, try-enter and leave operate on. The map grows, so
// every guest critical section is protected however many the title makes. RECOMP_CS_MODE=single
// shares one lock among all; RECOMP_CS_TRACE_CRT and RECOMP_CS_WATCH trace operations.
#pragma once
#include <cstdint>

#include "host/thread.h"

enum : uint32_t {
  CS_MAP_INITIAL = 4096,     // entries before the first growth
  CS_CONTENTION_REPORTS = 16,
};

// ---- operations (guest addresses; 0 is ignored) ----
HostMutex *xbox_CsLookup(uint32_t guest_va);  // the host lock, made on first use; null for 0
void xbox_CsInit(uint32_t guest_va);
void xbox_CsEnter(uint32_t guest_va);
int xbox_CsTryEnter(uint32_t guest_va);  // 1 when this thread holds it now
// Releases one hold; a thread that does not hold it is refused with a log line.
void xbox_CsLeave(uint32_t guest_va);

// ---- figures ----
struct CsCounters {
  long enters, leaves, contentions;
  uint32_t entries, capacity;
};
CsCounters xbox_CsCounters(void);
void xbox_CsReset(void);  // forgets every lock and the switches (tests; no lock may be held)
