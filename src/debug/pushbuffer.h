// The push-buffer scanner: decodes the NV2A command words the guest's own Direct3D library writes
// into guest memory, keeps an inventory of the (subchannel, method) pairs it meets and, with
// RECOMP_PB_EXEC set, hands every method and value to the reference executor (debug/nv2a.h).
// Off unless RECOMP_PB_SCAN or RECOMP_PB_EXEC is set. Only the register thread calls it.
//
// Every word is read through one checked accessor: a walk whose next word lies outside mapped
// guest memory (a jump or call target past the contiguous window, a segment running off its end)
// ends there.
#pragma once
#include <cstdint>

enum : uint32_t {
  PB_SEGMENT_MAX_BYTES = 0x400000,  // a segment or a followed call reaches at most this far
  PB_WALK_MAX_WORDS = 0x100000,     // headers and commands read per walk
  PB_INVENTORY_MAX = 4096,          // distinct (subchannel, method) pairs kept
};

struct PushBufferInventoryEntry {
  uint32_t method, subchannel, count;
};

struct Nv2aMethodNameRow {
  uint32_t method;
  const char *name;  // null ends the table
};

// Totals since the first scan.
struct PushBufferCounters {
  uint32_t segments, words, jumps, calls, unrecognised;
};

void xbox_PushBufferScan(uint32_t start, uint32_t end);  // the words of [start, end), both in the contiguous window
void xbox_PushBufferReport(void);                         // the executor's statistics and the inventory, on stderr
// The walker of the top level and of followed calls; the words consumed.
uint32_t xbox_PushBufferWalk(uint32_t start, uint32_t end, bool in_call, uint32_t *jumps, uint32_t *unrecognised);
void xbox_PushBufferCountMethod(uint32_t subchannel, uint32_t method);
const char *xbox_Nv2aMethodName(uint32_t method);  // "" for a method without a name

// Reads the u32 at guest address va when its four bytes lie in mapped guest memory.
bool xbox_PushBufferReadWord(uint32_t va, uint32_t *word);

// Registers xbox_PushBufferScan and xbox_PushBufferReport with the register thread.
void xbox_PushBufferRegister(void);

// ---- inspection and tests ----
const PushBufferInventoryEntry *xbox_PushBufferInventory(int *count);
PushBufferCounters xbox_PushBufferCountersGet(void);
// Forgets the inventory, the counters, the one-time message and the switches (read again at the next scan).
void xbox_PushBufferResetForTest(void);
