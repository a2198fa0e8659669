// Binding of the executable's kernel import table, the stdcall argument sizes and KernelDataBlock.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "host/memory.h"
#include "kernel/kernel.h"
#include "kernel/kernel_log.h"
#include "kernel/memory/heap.h"
#include "kernel/memory/layout.h"
#include "kernel/services/time.h"
#include "kernel/threads/cpu_lock.h"

// ---- stdcall argument bytes by ordinal ----

struct ArgBytesRow {
  uint16_t first, last;  // an ordinal range
  int8_t bytes;          // -1: no entry
};

// Every ordinal from 1 to 378 not listed takes 4 bytes.
static const ArgBytesRow arg_bytes_rows[] = {
    {1, 1, 0},       {5, 5, 0},       {8, 8, 0},       {35, 36, 0},     {42, 42, 0},     {52, 58, 0},
    {86, 89, 0},     {101, 104, 0},   {120, 122, 0},   {125, 127, 0},   {129, 130, 0},   {154, 154, 0},
    {160, 162, 0},   {238, 238, 0},   {240, 240, 0},   {245, 245, 0},   {249, 251, 0},   {321, 321, 0},
    {358, 358, 0},   {360, 365, 0},   {376, 376, 0},

    {9, 10, 8},      {15, 15, 8},     {20, 20, 8},     {32, 33, 8},     {39, 39, 8},     {43, 44, 8},
    {47, 47, 8},     {59, 59, 8},     {67, 67, 8},     {74, 74, 8},     {78, 78, 8},     {81, 81, 8},
    {93, 94, 8},     {110, 111, 8},   {113, 113, 8},   {115, 117, 8},   {133, 133, 8},   {135, 135, 8},
    {143, 144, 8},   {146, 148, 8},   {167, 170, 8},   {172, 172, 8},   {176, 176, 8},   {183, 183, 8},
    {185, 185, 8},   {188, 188, 8},   {198, 198, 8},   {203, 203, 8},   {205, 205, 8},   {210, 210, 8},
    {217, 217, 8},   {221, 221, 8},   {224, 225, 8},   {228, 228, 8},   {231, 231, 8},   {253, 253, 8},
    {257, 257, 8},   {261, 263, 8},   {272, 274, 8},   {288, 290, 8},   {297, 297, 8},   {304, 305, 8},
    {317, 317, 8},   {320, 320, 8},   {337, 337, 8},   {346, 346, 8},   {350, 351, 8},   {374, 375, 8},
    {377, 378, 8},

    {7, 7, 12},      {11, 11, 12},    {19, 19, 12},    {25, 25, 12},    {73, 73, 12},    {82, 82, 12},
    {99, 99, 12},    {107, 108, 12},  {112, 112, 12},  {114, 114, 12},  {119, 119, 12},  {123, 123, 12},
    {145, 145, 12},  {153, 153, 12},  {175, 175, 12},  {177, 178, 12},  {182, 182, 12},  {192, 192, 12},
    {194, 194, 12},  {197, 197, 12},  {199, 199, 12},  {201, 201, 12},  {215, 215, 12},  {222, 222, 12},
    {232, 233, 12},  {246, 246, 12},  {260, 260, 12},  {264, 264, 12},  {267, 271, 12},  {276, 276, 12},
    {279, 281, 12},  {284, 285, 12},  {293, 293, 12},  {298, 298, 12},  {300, 300, 12},  {308, 309, 12},
    {311, 311, 12},  {314, 314, 12},  {319, 319, 12},  {329, 334, 12},  {336, 336, 12},  {338, 339, 12},
    {341, 342, 12},  {344, 344, 12},  {347, 347, 12},  {352, 352, 12},

    {2, 2, 16},      {21, 21, 16},    {29, 29, 16},    {45, 45, 16},    {50, 50, 16},    {83, 83, 16},
    {118, 118, 16},  {131, 132, 16},  {149, 149, 16},  {189, 189, 16},  {191, 191, 16},  {193, 193, 16},
    {204, 204, 16},  {209, 209, 16},  {234, 234, 16},  {243, 243, 16},  {282, 283, 16},  {292, 292, 16},
    {312, 312, 16},

    {24, 24, 20},    {63, 63, 20},    {75, 76, 20},    {79, 80, 20},    {85, 85, 20},    {96, 96, 20},
    {150, 150, 20},  {159, 159, 20},  {166, 166, 20},  {184, 184, 20},  {206, 206, 20},  {211, 214, 20},
    {216, 216, 20},  {218, 218, 20},  {223, 223, 20},  {226, 227, 20},  {230, 230, 20},  {244, 244, 20},
    {247, 247, 20},  {266, 266, 20},  {299, 299, 20},  {310, 310, 20},  {315, 315, 20},  {345, 345, 20},
    {348, 348, 20},

    {3, 3, 24},      {46, 46, 24},    {65, 65, 24},    {105, 105, 24},  {202, 202, 24},  {235, 235, 24},
    {241, 241, 24},

    {60, 60, 28},    {62, 62, 28},    {109, 109, 28},  {208, 208, 28},  {239, 239, 28},  {254, 254, 28},
    {340, 340, 28},  {349, 349, 28},

    {84, 84, 32},    {158, 158, 32},  {219, 220, 32},  {229, 229, 32},  {236, 237, 32},

    {61, 61, 36},    {190, 190, 36},

    {66, 66, 40},    {196, 196, 40},  {200, 200, 40},  {207, 207, 40},  {255, 255, 40},

    {16, 16, -1},    {22, 22, -1},    {30, 31, -1},    {40, 41, -1},    {64, 64, -1},    {70, 71, -1},
    {156, 157, -1},  {164, 164, -1},  {259, 259, -1},  {322, 326, -1},  {353, 357, -1},  {367, 373, -1},
};

int stdcall_args_for_ordinal(uint32_t ordinal) {
  if (ordinal < 1 || ordinal > KERNEL_SLOT_COUNT) return -1;
  for (const ArgBytesRow &r : arg_bytes_rows)
    if (ordinal >= r.first && ordinal <= r.last) return r.bytes;
  return 4;
}

// ---- KernelDataBlock ----

struct DataExportRow {
  uint16_t ordinal;
  uint16_t offset;
};

static const DataExportRow data_exports[] = {
    {322, 0},    {324, 16},   {156, 32},   {164, 48},   {259, 64},   {16, 80},    {326, 96},   {64, 112},
    {70, 128},   {22, 144},   {30, 160},   {31, 176},   {71, 192},   {157, 208},  {356, 224},  {323, 256},
    {325, 272},  {353, 288},  {354, 304},  {355, 768},  {41, 1056},  {42, 1120},  {40, 1184},  {357, 1280},
};

uint32_t xbox_KernelDataBlock(void) {
  const MemoryLayoutInfo *m = xbox_MemoryLayout();
  return m && m->kernel_data ? m->kernel_data : 0x740000;
}

uint32_t xbox_DataExportVa(uint32_t ordinal) {
  for (const DataExportRow &r : data_exports)
    if (r.ordinal == ordinal) return xbox_KernelDataBlock() + r.offset;
  return 0;
}

static void put_counted_string(uint32_t at, uint16_t length, uint16_t maximum, uint32_t text) {
  guest_write16(at, length);
  guest_write16(at + 2, maximum);
  guest_write32(at + 4, text);
}

static void put_text(uint32_t at, const char *text) {
  for (size_t i = 0; i <= strlen(text); i++) guest_write8(at + (uint32_t)i, (uint8_t)text[i]);
}

// The RECOMP_CMDLINE launch block: its guest address, or 0 when there is none.
static uint32_t command_line_block(void) {
  const char *line = getenv("RECOMP_CMDLINE");
  if (!line || !line[0]) return 0;
  uint32_t block = xbox_GuestAlloc(KERNEL_CMDLINE_BLOCK_BYTES, 4096);
  if (!block) return 0;
  guest_write32(block, 3);
  guest_write32(block + 4, 0x4D4C0117);
  size_t n = strlen(line);
  if (n > KERNEL_CMDLINE_MAX) n = KERNEL_CMDLINE_MAX;
  for (size_t i = 0; i < n; i++) guest_write8(block + 1024 + (uint32_t)i, (uint8_t)line[i]);
  guest_write8(block + 1024 + (uint32_t)n, 0);
  xbox_Print("  Launch data: type 3 at 0x%08X, command line %s\n", block, line);
  return block;
}

void xbox_InitKernelData(void) {
  uint32_t k = xbox_KernelDataBlock();
  void *host = guest_ptr(k, KERNEL_DATA_BYTES);
  if (!host) {
    xbox_Print("  Kernel data exports: Xbox VA 0x%08X is not guest memory; not initialized\n", k);
    return;
  }
  memset(host, 0, KERNEL_DATA_BYTES);
  guest_write32(k + 0, 0);
  guest_write8(k + 4, 0xA1);
  guest_write8(k + 5, 0xB1);
  guest_write16(k + 16, 1);
  guest_write16(k + 18, 0);
  guest_write16(k + 20, 5849);
  guest_write16(k + 22, 0);
  guest_write32(k + 32, (uint32_t)xbox_MsClock());
  guest_write32(k + 48, 0);
  guest_write32(k + 64, k + 64);
  guest_write32(k + 80, k + 80);
  put_counted_string(k + 96, 26, 27, k + 1200);
  for (uint32_t off : {144u, 160u, 176u, 192u}) guest_write32(k + off, k + off);
  guest_write32(k + 208, 10000);
  put_counted_string(k + 1056, 22, 23, k + 1072);
  put_text(k + 1072, "MERIDANTEX VIRTUAL HDD");
  put_counted_string(k + 1120, 12, 13, k + 1136);
  put_text(k + 1136, "MD0000000000");
  guest_write32(k + 1184, 3);
  put_text(k + 1200, "\\Device\\CdRom0\\default.xbe");
  guest_write32(k + 1320, k + 1320);
  guest_write32(k + 1324, k + 1320);
  guest_write32(k + 48, command_line_block());
  xbox_Print("  Kernel data exports: initialized at Xbox VA 0x%08X\n", k);
}

// ---- the import table ----

static uint32_t thunk_va = KERNEL_DEFAULT_THUNK_TABLE;
static uint32_t thunk_count = KERNEL_SLOT_COUNT;

void xbox_SetThunkTable(uint32_t va, uint32_t count) {
  if (!va) return;
  thunk_va = va;
  if (!count) return;
  if (count > KERNEL_SLOT_COUNT) {
    xbox_Print("  Kernel thunk bridge: XBE declares %u thunk slots, clamping to %d\n", count, KERNEL_SLOT_COUNT);
    count = KERNEL_SLOT_COUNT;
  }
  thunk_count = count;
}

void xbox_GetThunkTable(uint32_t *va, uint32_t *count) {
  if (va) *va = thunk_va;
  if (count) *count = thunk_count;
}

// Makes read-only pages of [va, va+size) writable; restores them afterwards.
struct WritableRange {
  uint32_t va, size;
  bool made_writable[8];
};

static bool open_range(WritableRange *r, uint32_t va, uint32_t size) {
  r->va = va & ~4095u;
  r->size = ((va + size + 4095) & ~4095u) - r->va;
  memset(r->made_writable, 0, sizeof r->made_writable);
  if (!guest_range_ok(va, size)) return false;
  for (uint32_t i = 0; i * 4096 < r->size && i < 8; i++) {
    uint8_t *page = guest_host_ptr(r->va + i * 4096);
    if (host_memory_query_protect(page) == HOST_PROTECT_READ)
      r->made_writable[i] = host_memory_protect(page, 4096, HOST_PROTECT_READWRITE);
  }
  return true;
}

static void close_range(const WritableRange *r) {
  for (uint32_t i = 0; i * 4096 < r->size && i < 8; i++)
    if (r->made_writable[i]) host_memory_protect(guest_host_ptr(r->va + i * 4096), 4096, HOST_PROTECT_READ);
}

struct BindCounts {
  int resolved, bridged, stub;
};

// Slot gets the function ordinal; the import entry at va its synthetic address.
static void bind_function(uint32_t slot, uint32_t ordinal, uint32_t va, BindCounts *c) {
  xbox_KernelSlotBind(slot, ordinal);
  guest_write32(va, KERNEL_THUNK_BASE + 4 * slot);
  if (xbox_KernelSlots()->bridge[slot]) {
    c->bridged++;
  } else {
    c->stub++;
    xbox_Print("  [KERNEL] unbridged function thunk: ordinal %lu (slot %u, VA 0x%08X)\n", (unsigned long)ordinal,
               slot, KERNEL_THUNK_BASE + 4 * slot);
  }
}

void xbox_BindKernelThunks(void) {
  xbox_GuestEnter();
  uint32_t table = 0, count = 0;
  xbox_GetThunkTable(&table, &count);
  xbox_Print("  Kernel thunk bridge: resolving %d entries at 0x%08X\n", (int)count, table);
  xbox_InitKernelData();
  xbox_KernelSlotsClear();
  BindCounts c = {};
  WritableRange main_range;
  if (!open_range(&main_range, table, count * 4)) {
    xbox_Print("  Kernel thunk bridge: table 0x%08X (%u entries) is not guest memory; nothing bound\n", table,
               count);
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    uint32_t va = table + 4 * i;
    uint32_t entry = guest_read32(va);
    if (!(entry & 0x80000000u)) continue;
    uint32_t ordinal = entry & 0x7FFFFFFF;
    c.resolved++;
    if (uint32_t datum = xbox_DataExportVa(ordinal)) {
      xbox_KernelSlotBind(i, ordinal);
      guest_write32(va, datum);
      c.bridged++;
    } else {
      bind_function(i, ordinal, va, &c);
    }
  }
  WritableRange extra_range;
  if (table >= KERNEL_EXTRA_THUNKS * 4 && open_range(&extra_range, table - KERNEL_EXTRA_THUNKS * 4, KERNEL_EXTRA_THUNKS * 4)) {
    for (uint32_t i = 1; i <= KERNEL_EXTRA_THUNKS; i++) {
      uint32_t va = table - 4 * i;
      uint32_t entry = guest_read32(va);
      if (!(entry & 0x80000000u)) {
        // Another list's words (names, other libraries' imports) and the zero that ends it.
        if (entry) xbox_Print("  [KERNEL] extra thunk scan: 0x%08X at 0x%08X left alone (not an ordinal)\n", entry, va);
        continue;
      }
      uint32_t slot = count + i;
      if (slot >= KERNEL_SLOT_COUNT) break;
      uint32_t ordinal = entry & 0x7FFFFFFF;
      if (ordinal < 1 || ordinal > KERNEL_SLOT_COUNT || xbox_DataExportVa(ordinal)) {
        xbox_Print("  [KERNEL] extra thunk scan: 0x%08X at 0x%08X left alone (%s)\n", entry, va,
                   ordinal < 1 || ordinal > KERNEL_SLOT_COUNT ? "no kernel ordinal" : "a data export");
        continue;
      }
      bind_function(slot, ordinal, va, &c);
      xbox_Print("  [KERNEL] extra thunk at 0x%08X: ordinal %u (slot %d)\n", va, ordinal, (int)slot);
      c.resolved++;
    }
    close_range(&extra_range);
  }
  close_range(&main_range);
  xbox_Print("  Kernel thunk bridge: %d/%d resolved (%d bridged, %d stub)\n", c.resolved, (int)count, c.bridged,
             c.stub);
  if (c.resolved > 0)
    xbox_Print("  Synthetic VA range: 0x%08X-0x%08X\n", KERNEL_THUNK_BASE, KERNEL_THUNK_BASE + 4 * c.resolved - 4);
  else
    xbox_Print("  Synthetic VA range: none\n");  // no entry: the range would end below its start
}
