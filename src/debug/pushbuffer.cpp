// The push-buffer scanner and its report.
#include "debug/pushbuffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/nv2a.h"
#include "guest/guest_access.h"
#include "guest/report.h"
#include "kernel/hardware/register_thread.h"

namespace {

const Nv2aMethodNameRow kMethodNames[] = {
    {0x0000, "SET_OBJECT"},
    {0x0100, "NO_OPERATION"},
    {0x0104, "SET_WARNING_ENABLE"},
    {0x0130, "SET_FLIP_READ"},
    {0x0200, "SET_SURFACE_CLIP_HORIZONTAL"},
    {0x0204, "SET_SURFACE_CLIP_VERTICAL"},
    {0x0208, "SET_SURFACE_FORMAT"},
    {0x020C, "SET_SURFACE_PITCH"},
    {0x0210, "SET_SURFACE_COLOR_OFFSET"},
    {0x0214, "SET_SURFACE_ZETA_OFFSET"},
    {0x0300, "SET_ALPHA_TEST_ENABLE"},
    {0x0304, "SET_BLEND_ENABLE"},
    {0x030C, "SET_DEPTH_TEST_ENABLE"},
    {0x0310, "SET_DITHER_ENABLE"},
    {0x0314, "SET_LIGHTING_ENABLE"},
    {0x033C, "SET_CULL_FACE_ENABLE"},
    {0x0340, "SET_DEPTH_MASK"},
    {0x0350, "SET_CLEAR_DEPTH_VALUE"},
    {0x1D8C, "SET_CLEAR_DEPTH"},
    {0x1D90, "SET_COLOR_CLEAR_VALUE"},
    {0x1D94, "CLEAR_SURFACE"},
    {0x1D6C, "SET_ZSTENCIL_CLEAR"},
    {0x0B80, "SET_TRANSFORM_PROGRAM"},
    {0x0B00, "SET_TRANSFORM_CONSTANT"},
    {0x1720, "SET_VERTEX_DATA_ARRAY_OFFSET"},
    {0x1760, "SET_VERTEX_DATA_ARRAY_FORMAT"},
    {0x17FC, "SET_BEGIN_END"},
    {0x1800, "ARRAY_ELEMENT16"},
    {0x1808, "INLINE_ARRAY"},
    {0x1810, "DRAW_ARRAYS"},
    {0x1B00, "SET_TEXTURE_OFFSET"},
    {0x1B04, "SET_TEXTURE_FORMAT"},
    {0x1B08, "SET_TEXTURE_ADDRESS"},
    {0x1B0C, "SET_TEXTURE_CONTROL0"},
    {0x1B14, "SET_TEXTURE_IMAGE_RECT"},
    {0x0FD8, "SET_COMBINER_*"},
    {0, nullptr},
};

// Pair keys: subchannel (3 bits) and method / 4 (12 bits: a header's values step at most 2046
// methods past 0x1FFC), so the index of the inventory is a direct table.
constexpr int kPairKeys = 8 << 12;

struct ScannerState {
  int scan_flag = -1, exec_flag = -1;  // -1: not read yet
  PushBufferInventoryEntry inventory[PB_INVENTORY_MAX];
  int inventory_count = 0;
  int16_t slot_of[kPairKeys];  // inventory index of each pair, -1 when it has none
  bool slots_ready = false;
  PushBufferCounters counters = {};
  ReportCounter full;
};
ScannerState s;

void read_switches() {
  if (s.scan_flag < 0) s.scan_flag = getenv("RECOMP_PB_SCAN") != nullptr;
  if (s.exec_flag < 0) s.exec_flag = getenv("RECOMP_PB_EXEC") != nullptr;
}

enum WordKind { WORD_JUMP, WORD_RETURN, WORD_CALL, WORD_UNRECOGNISED, WORD_HEADER };

WordKind classify(uint32_t w) {
  if ((w & 3) == 1 || (w & 0xE0000003) == 0x20000000) return WORD_JUMP;
  if ((w & 0xFFFF0003) == 0x00020000) return WORD_RETURN;
  if ((w & 3) == 2) return WORD_CALL;
  if ((w & 0x00030003) != 0) return WORD_UNRECOGNISED;
  return WORD_HEADER;
}

uint32_t target_of(uint32_t w) { return (w & 0x0FFFFFFC) | 0x80000000; }

// The walk on 64-bit positions, so a range near the top of the address space cannot wrap.
uint32_t walk(uint64_t a, uint64_t b, bool in_call, uint32_t *jumps, uint32_t *unrecognised) {
  uint32_t n = 0;
  if (a >= b) return 0;
  while (n < PB_WALK_MAX_WORDS) {
    uint32_t w;
    if (a > 0xFFFFFFFFull || !xbox_PushBufferReadWord((uint32_t)a, &w)) return n;
    n++;
    WordKind kind = classify(w);
    if (kind == WORD_JUMP) {
      (*jumps)++;
      if (!in_call) return n;
      a = target_of(w);
      b = a + PB_SEGMENT_MAX_BYTES;
      continue;
    }
    a += 4;
    switch (kind) {
      case WORD_RETURN:
        if (in_call) return n;
        break;
      case WORD_CALL:
        if (!in_call) {
          s.counters.calls++;
          uint64_t t = target_of(w);
          n += walk(t, t + PB_SEGMENT_MAX_BYTES, true, jumps, unrecognised);
        }
        break;
      case WORD_UNRECOGNISED:
        (*unrecognised)++;
        break;
      default: {
        uint32_t count = (w >> 18) & 0x7FF, subchannel = (w >> 13) & 7, method = w & 0x1FFC;
        bool same = (w & 0xE0000000) == 0x40000000;
        for (uint32_t i = 0; i < count; i++) {
          if (a >= b) return n;
          uint32_t value;
          if (a > 0xFFFFFFFFull || !xbox_PushBufferReadWord((uint32_t)a, &value)) return n;
          uint32_t m = same ? method : method + 4 * i;
          xbox_PushBufferCountMethod(subchannel, m);
          if (s.exec_flag == 1) xbox_Nv2aExecute(subchannel, m, value);
          a += 4;
          n++;
        }
        break;
      }
    }
    if (a >= b) break;
  }
  return n;
}

const PushBufferHooks kHooks = {xbox_PushBufferScan, xbox_PushBufferReport};

}  // namespace

bool xbox_PushBufferReadWord(uint32_t va, uint32_t *word) {
  const void *p = guest_ptr(va, 4);
  if (!p) return false;
  memcpy(word, p, 4);
  return true;
}

const char *xbox_Nv2aMethodName(uint32_t method) {
  for (const Nv2aMethodNameRow *r = kMethodNames; r->name; r++)
    if (r->method == method) return r->name;
  return "";
}

void xbox_PushBufferCountMethod(uint32_t subchannel, uint32_t method) {
  if (!s.slots_ready) {
    memset(s.slot_of, 0xFF, sizeof s.slot_of);
    s.slots_ready = true;
  }
  int key = (int)((subchannel & 7) << 12 | (method >> 2 & 0xFFF));
  int slot = s.slot_of[key];
  if (slot >= 0) {
    s.inventory[slot].count++;
    return;
  }
  if (s.inventory_count >= (int)PB_INVENTORY_MAX) {
    if (report_once(&s.full)) fprintf(stderr, "[PB] method table full at %d -- inventory is truncated\n", (int)PB_INVENTORY_MAX);
    return;
  }
  s.slot_of[key] = (int16_t)s.inventory_count;
  s.inventory[s.inventory_count++] = {method, subchannel, 1};
}

uint32_t xbox_PushBufferWalk(uint32_t start, uint32_t end, bool in_call, uint32_t *jumps, uint32_t *unrecognised) {
  return walk(start, end, in_call, jumps, unrecognised);
}

void xbox_PushBufferScan(uint32_t start, uint32_t end) {
  read_switches();
  if ((s.scan_flag != 1 && s.exec_flag != 1) || start >= end) return;
  if (end - start > PB_SEGMENT_MAX_BYTES) end = start + PB_SEGMENT_MAX_BYTES;
  uint32_t j = 0, u = 0;
  s.counters.words += walk(start, end, false, &j, &u);
  s.counters.jumps += j;
  s.counters.unrecognised += u;
  s.counters.segments++;
}

void xbox_PushBufferReport(void) {
  if (s.exec_flag == 1) {
    xbox_Nv2aStatsReport();
    fprintf(stderr, "[PB] %u pushbuffer calls followed\n", s.counters.calls);
  }
  if (s.inventory_count == 0 || getenv("RECOMP_PB_SCAN") == nullptr) {
    fflush(stderr);
    return;
  }
  fprintf(stderr, "[PB] %u segments, %u words, %u jumps, %u calls, %u unrecognised -- %d distinct (subchannel, method) pairs\n",
          s.counters.segments, s.counters.words, s.counters.jumps, s.counters.calls, s.counters.unrecognised,
          s.inventory_count);
  for (int i = 0; i < s.inventory_count; i++) {
    const PushBufferInventoryEntry &e = s.inventory[i];
    fprintf(stderr, "  [PB]   subch %u  method 0x%04X  x%-6u %s\n", e.subchannel, e.method, e.count,
            xbox_Nv2aMethodName(e.method));
  }
  fflush(stderr);
}

void xbox_PushBufferRegister(void) { xbox_PushBufferSetHooks(&kHooks); }

const PushBufferInventoryEntry *xbox_PushBufferInventory(int *count) {
  *count = s.inventory_count;
  return s.inventory;
}

PushBufferCounters xbox_PushBufferCountersGet(void) { return s.counters; }

void xbox_PushBufferResetForTest(void) {
  s.scan_flag = s.exec_flag = -1;
  s.inventory_count = 0;
  s.slots_ready = false;
  s.counters = {};
  report_reset(&s.full);
}
