// The guest address space and the executable loaded into it.
#include "kernel/memory/layout.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "guest/icall.h"
#include "host/memory.h"
#include "host/trap.h"
#include "kernel/diagnostics/debug_service.h"
#include "kernel/hardware/register_thread.h"
#include "kernel/kernel.h"
#include "kernel/kernel_log.h"
#include "kernel/memory/ext_vm.h"
#include "kernel/memory/heap.h"

constexpr uint32_t STACK_REGION_SIZE = 8u << 20;
constexpr uint32_t WINDOW_SIZE = 64u << 20;
constexpr uint32_t NV2A_APERTURE_SIZE = 16u << 20;
constexpr uint32_t MCPX_APERTURE_SIZE = 8u << 20;
constexpr uint32_t FLASH_APERTURE_SIZE = 1u << 20;
constexpr uint32_t TLS_LIMIT = 0x200;  // the TLS block must end before the pointer table at 0x770200
constexpr uint32_t THUNK_KEY_RETAIL = 0x5B6D40B6;
constexpr uint32_t THUNK_KEY_DEBUG = 0xEFB1F152;
constexpr uint32_t FIXED_BLOCKS_START = 0x760000;  // thread-block data the layout writes: 0x760000, 0x761000, 0x770000

static MemoryLayoutInfo layout;
static bool layout_ready;
static HostSection ram_section = {-1, 0}, window_section = {-1, 0};
static uint32_t tail_cursor;

static uint32_t read_u32(const uint8_t *image, size_t size, uint64_t offset) {
  if (offset + 4 > size) return 0;
  const uint8_t *p = image + offset;
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint8_t *host(uint32_t va) { return layout.host_base + va; }

static bool commit_window(uint32_t va, uint32_t size) {
  return host_memory_commit(host(va), size, HOST_PROTECT_READWRITE);
}

// Releases what exists so far of a layout that could not be finished.
static int fail_init(void) {
  if (layout.host_base) host_memory_release(layout.host_base, GUEST_RESERVATION_BYTES);
  host_section_close(&ram_section);
  host_section_close(&window_section);
  memset(&layout, 0, sizeof layout);
  return 0;
}

// Loads the sections; false when one would reach the kernel data block, the thread blocks, the
// stacks or the heap that the layout places above the image.
static bool load_sections(const uint8_t *image, size_t size, uint32_t base) {
  uint32_t count = read_u32(image, size, 0x11C);
  uint32_t headers = read_u32(image, size, 0x120) - base;
  if (count > 64) count = 64;
  xbox_Print("  XBE sections: %u (headers at file offset 0x%08X)\n", count, headers);
  int loaded = 0, errors = 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t h = (uint64_t)headers + 56ull * i;
    if (h + 56 > size) continue;
    uint32_t flags = read_u32(image, size, h), va = read_u32(image, size, h + 4);
    uint32_t vsize = read_u32(image, size, h + 8), raw = read_u32(image, size, h + 12);
    uint32_t rsize = read_u32(image, size, h + 16), name_va = read_u32(image, size, h + 20);
    char name[16] = "?";
    uint64_t name_off = (uint64_t)name_va - base;
    if (name_va >= base && name_off + 8 <= size) {
      size_t n = 0;
      while (n < sizeof name - 1 && name_off + n < size && image[name_off + n]) name[n] = (char)image[name_off + n], n++;
      name[n] = 0;
    }
    uint64_t end = (uint64_t)va + vsize;
    if (va <= 0xFFFF || end > GUEST_RAM_SIZE) continue;
    if (end > layout.kernel_data) {
      xbox_Print("xbox_MemoryLayoutInit: section %u (%s) at 0x%08X..0x%08X reaches the kernel data at 0x%08X; this "
                 "executable cannot be laid out\n",
                 i, name, va, (unsigned)end, layout.kernel_data);
      return false;
    }
    memset(host(va), 0, vsize);
    uint64_t copy = rsize < vsize ? rsize : vsize;
    if ((uint64_t)raw + copy <= size) {
      memcpy(host(va), image + raw, (size_t)copy);
    } else {
      xbox_Print("  WARNING: section %u (%s) raw data 0x%08X+%u runs past the %zu-byte image -- left zeroed\n", i,
                 name, raw, rsize, size);
      errors++;
    }
    if (!layout.image_start || va < layout.image_start) layout.image_start = va;
    if (end > layout.image_end) layout.image_end = (uint32_t)end;
    if (flags & 4) {
      if (!layout.code_start || va < layout.code_start) layout.code_start = va;
      if (end > layout.code_end) layout.code_end = (uint32_t)end;
    }
    loaded++;
    total += vsize;
    xbox_Print("  [%2u] %-12s VA=0x%08X vsize=%-8u raw=0x%08X rsize=%-8u%s\n", i, name, va, vsize, raw, rsize,
               rsize < vsize ? " (BSS)" : "");
  }
  xbox_Print("  Loaded %d/%u sections (%zu bytes total)\n", loaded, count, (size_t)total);
  if (errors)
    xbox_Print("  ERROR: %d section(s) had no data in the image -- the XBE is truncated or was read short; the title "
               "will not run\n",
               errors);
  return true;
}

static void find_kernel_thunks(const uint8_t *image, size_t size) {
  if (size <= 347) return;
  uint32_t raw = read_u32(image, size, 0x158);
  uint32_t va = raw ^ THUNK_KEY_RETAIL;
  if (va - 0x10000u >= 0x3FF0000u) va = raw ^ THUNK_KEY_DEBUG;
  if (va < 0x10000 || va > 0x3FFFFFF) {
    xbox_Print("  WARNING: kernel thunk VA 0x%08X out of range (raw=0x%08X)\n", va, raw);
    return;
  }
  uint32_t count = 0;
  while (count < 378 && (uint64_t)va + 4ull * (count + 1) <= GUEST_RAM_SIZE && guest_read32(va + 4 * count)) count++;
  layout.thunk_table = va;
  layout.thunk_count = count;
  xbox_Print("  Kernel thunks: %u entries at Xbox VA 0x%08X\n", count, va);
  xbox_SetThunkTable(va, count);
}

static void setup_thread_block(void) {
  uint32_t top = layout.stack_region + 0x7FFFF0;
  guest_state().esp = top;
  xbox_Print("  Stack: %u KB at Xbox VA 0x%08X (ESP = 0x%08X)\n", 8192u, layout.stack_region, top);
  guest_write32(GUEST_TIB_VA + 0, 0xFFFFFFFF);
  guest_write32(GUEST_TIB_VA + 4, top);
  guest_write32(GUEST_TIB_VA + 8, layout.stack_region);
  guest_write32(GUEST_TIB_VA + 24, GUEST_TIB_VA);
  guest_write32(GUEST_TIB_VA + 32, 0x761000);
  memset(host(0x761000), 0, 1024);
  guest_write32(GUEST_TIB_VA + 40, 0x760000);
  guest_write32(0x760028, 0x700000);
}

// The executable's TLS template at 0x770000; false when its guest sizes do not fit there.
static bool setup_tls(const uint8_t *image, size_t size, uint32_t base) {
  uint32_t directory = read_u32(image, size, 0x12C);
  if (!directory) return true;
  if (directory < 0x10000 || (uint64_t)directory + 20 > GUEST_RAM_SIZE) {
    xbox_Print("xbox_MemoryLayoutInit: TLS directory at 0x%08X is outside guest RAM\n", directory);
    return false;
  }
  uint32_t raw_start = guest_read32(directory), raw_end = guest_read32(directory + 4);
  uint32_t zero_fill = guest_read32(directory + 16);
  uint64_t data = raw_end > raw_start ? (uint64_t)raw_end - raw_start : 0;
  uint64_t block = ((zero_fill + data + 15) & ~15ull) + 4;
  if (block > TLS_LIMIT || (data && (uint64_t)raw_start + data > GUEST_RAM_SIZE)) {
    xbox_Print("xbox_MemoryLayoutInit: TLS of %u data and %u zero-fill bytes does not fit the %u bytes at 0x%08X\n",
               (unsigned)data, zero_fill, (unsigned)TLS_LIMIT, GUEST_TLS_VA);
    return false;
  }
  memset(host(GUEST_TLS_VA), 0, (size_t)block);
  memset(host(GUEST_TLS_VA + 0x200), 0, 64);
  memmove(host(GUEST_TLS_VA), host(raw_start), (size_t)data);
  guest_write32(GUEST_TLS_VA, GUEST_TLS_VA + 0x200);
  guest_write32(GUEST_TIB_VA + 4, GUEST_TLS_VA + (uint32_t)block);
  layout.tls_template = GUEST_TLS_VA;
  layout.tls_size = (uint32_t)block;
  xbox_Print("  TLS: %u-byte block at 0x%08X, fs:[4] = 0x%08X (index will be %d)\n", (unsigned)block,
             GUEST_TLS_VA, GUEST_TLS_VA + (uint32_t)block, -(int)(block / 4));
  return true;
}

static void map_contiguous_window(void) {
  if (host_section_create(WINDOW_SIZE, &window_section) &&
      host_section_map(&window_section, 0, WINDOW_SIZE, host(GUEST_WINDOW_BASE), HOST_PROTECT_READWRITE)) {
    layout.contiguous_window = true;
  } else if (commit_window(GUEST_WINDOW_BASE, WINDOW_SIZE)) {
    layout.contiguous_window = true;
  }
  if (layout.contiguous_window)
    xbox_Print("  Contiguous window: %u MB at Xbox VA 0x%08X\n", 64u, GUEST_WINDOW_BASE);
  else
    xbox_Print("  WARNING: contiguous window at 0x%08X failed (error %lu); pinned physical allocations will fault\n",
               GUEST_WINDOW_BASE, (unsigned long)errno);
}

struct Aperture {
  uint32_t va, size;
  const char *mapped, *failed;  // the log lines
};

static const Aperture apertures[3] = {
    {GUEST_NV2A_APERTURE, NV2A_APERTURE_SIZE,
     "  NV2A register aperture: %u MB at Xbox VA 0x%08X (zeroed, no register semantics)\n",
     "  WARNING: NV2A aperture at 0x%08X failed (error %lu); D3D register access will fault\n"},
    {GUEST_MCPX_APERTURE, MCPX_APERTURE_SIZE, "  MCPX device aperture: %u MB at Xbox VA 0x%08X (APU/AC97/USB/NIC, zeroed)\n",
     "  WARNING: MCPX aperture at 0x%08X failed (error %lu); USB/audio register access will fault\n"},
    {GUEST_FLASH_APERTURE, FLASH_APERTURE_SIZE, "  Flash ROM aperture: %u MB at Xbox VA 0x%08X (zeroed, not a real BIOS image)\n",
     "  WARNING: flash aperture at 0x%08X failed (error %lu); a title reading flash will fault\n"},
};

static void map_apertures(void) {
  for (uint32_t i = 0; i < 3; i++) {
    const Aperture &a = apertures[i];
    if (commit_window(a.va, a.size)) {
      layout.apertures |= 1u << i;
      xbox_Print(a.mapped, a.size >> 20, a.va);
    } else {
      xbox_Print(a.failed, a.va, (unsigned long)errno);
    }
  }
}

// ---- the audio codec's ready bit and its bus-master write trap (RECOMP_AC97_READY) ----

constexpr uint32_t AC97_PAGE = 0xFEC00000;
constexpr uint32_t AC97_CODEC_STATUS = 0xFEC00130;
constexpr uint32_t APU_TRAPPED_BYTES = 0x30000;

static int ac97_trap_id = -1;

// A write into the bus-master page goes through once, then the page is read-only again and every
// channel's reset bit (bit 1 of the control byte at 0x10B + 16 x channel) reads as done.
static HostTrapResult ac97_trap(const HostTrap *trap, void *) {
  uint8_t *page = host(AC97_PAGE);
  GuestState &g = guest_state();
  if (trap->kind == HOST_TRAP_ACCESS) {
    uint8_t *at = (uint8_t *)trap->address;
    if (!trap->is_write || at < page || at >= page + 4096) return HOST_TRAP_PASS;
    host_memory_protect(page, 4096, HOST_PROTECT_READWRITE);
    g.trap_reprotect = 1;
    host_trap_set_step(trap->context, true);
    return HOST_TRAP_HANDLED;
  }
  if (!g.trap_reprotect) return HOST_TRAP_PASS;
  g.trap_reprotect = 0;
  for (int channel = 0; channel < 8; channel++) page[0x10B + 16 * channel] &= (uint8_t)~2;
  host_memory_protect(page, 4096, HOST_PROTECT_READ);
  host_trap_set_step(trap->context, false);
  return HOST_TRAP_HANDLED;
}

static void arm_ac97(void) {
  if (!(layout.apertures & 2) || !getenv("RECOMP_AC97_READY")) return;
  host_memory_protect(host(GUEST_MCPX_APERTURE), APU_TRAPPED_BYTES, HOST_PROTECT_NONE);
  layout.apu_trapped = true;
  xbox_Print("  APU: 0x%08X..0x%08X trapped for MMIO (GP/EP DSP memory left as RAM)\n", GUEST_MCPX_APERTURE,
             GUEST_MCPX_APERTURE + APU_TRAPPED_BYTES);
  guest_write32(AC97_CODEC_STATUS, guest_read32(AC97_CODEC_STATUS) | 0x100);
  bool armed = host_memory_protect(host(AC97_PAGE), 4096, HOST_PROTECT_READ);
  if (armed) ac97_trap_id = host_trap_add(ac97_trap, nullptr, 10);
  if (armed && ac97_trap_id >= 0) {
    xbox_Print("  AC97: bus-master writes trapped at 0x%08X (channel reset completes on write)\n", AC97_PAGE);
  } else {
    host_memory_protect(host(AC97_PAGE), 4096, HOST_PROTECT_READWRITE);
    xbox_Print("  AC97: could not arm the bus-master write trap; a channel reset will spin\n");
  }
  xbox_Print("  AC97: codec reported ready at 0x%08X (DirectSound will initialise)\n", AC97_CODEC_STATUS);
}

static void map_tiled_alias(void) {
  if (!layout.contiguous_window || window_section.handle < 0 ||
      !host_section_map(&window_section, 0, WINDOW_SIZE, host(GUEST_TILED_BASE), HOST_PROTECT_READWRITE)) {
    xbox_Print("  WARNING: tiled aperture at 0x%08X failed (error %lu); rendering writes will fault\n",
               GUEST_TILED_BASE, (unsigned long)errno);
    return;
  }
  uint32_t saved = guest_read32(GUEST_WINDOW_BASE + 0x1000);
  guest_write32(GUEST_TILED_BASE + 0x1000, 0xA5C30F17);
  uint32_t seen = guest_read32(GUEST_WINDOW_BASE + 0x1000);
  guest_write32(GUEST_WINDOW_BASE + 0x1000, saved);
  layout.tiled_alias = seen == 0xA5C30F17;
  if (layout.tiled_alias)
    xbox_Print("  Tiled aperture alias verified (tiled 0x%08X == contiguous 0x%08X)\n", GUEST_TILED_BASE + 0x1000,
               GUEST_WINDOW_BASE + 0x1000);
  else
    xbox_Print("  WARNING: tiled aperture does NOT alias the contiguous window (wrote A5C30F17, read %08X) -- the GPU "
               "will sample empty textures\n",
               seen);
  xbox_Print("  Tiled aperture: %u MB at Xbox VA 0x%08X (aliases the contiguous window)\n", 64u, GUEST_TILED_BASE);
}

static void reserve_above_mirrors(void) {
  if (xbox_ExtVmaInit(layout.host_base, GUEST_RAM_SIZE, (GUEST_MIRROR_COUNT + 1) * GUEST_RAM_SIZE)) {
    xbox_OverflowSetup(false);
    return;
  }
  bool ok = commit_window(GUEST_OVERFLOW_BASE, GUEST_OVERFLOW_SIZE);
  layout.overflow_area = ok;
  xbox_OverflowSetup(ok);
  if (ok)
    xbox_Print("  Heap overflow area: %u MB at Xbox VA 0x%08X\n", 128u, GUEST_OVERFLOW_BASE);
  else
    xbox_Print("  Heap overflow area: host range at %p taken (error %lu); a fragmented heap can refuse large "
               "requests\n",
               (void *)host(GUEST_OVERFLOW_BASE), (unsigned long)errno);
}

// Tells the checked guest accessors which guest ranges exist.
static void register_windows(bool kernel_header) {
  guest_windows_clear();
  uint32_t ram_start = getenv("RECOMP_TRAP_NULL") && host_page_size() <= 0x4000 ? 4096 : 0;
  guest_window_add(ram_start, (uint64_t)GUEST_RAM_SIZE * (layout.mirrors_mapped == GUEST_MIRROR_COUNT ? 29 : 1) - ram_start,
                   nullptr);
  if (xbox_ExtVmaOn())
    guest_window_add(GUEST_OVERFLOW_BASE, (uint64_t)EXT_VMA_LIMIT - (uint64_t)GUEST_OVERFLOW_BASE, xbox_ExtVmaCommitted);
  else if (layout.overflow_area)
    guest_window_add(GUEST_OVERFLOW_BASE, GUEST_OVERFLOW_SIZE, nullptr);
  if (layout.contiguous_window) guest_window_add(GUEST_WINDOW_BASE, WINDOW_SIZE, nullptr);
  else if (kernel_header) guest_window_add(GUEST_KERNEL_HEADER_VA, 4096, nullptr);
  if (layout.tiled_alias) guest_window_add(GUEST_TILED_BASE, WINDOW_SIZE, nullptr);
  for (uint32_t i = 0; i < 3; i++) {
    if (!(layout.apertures & (1u << i))) continue;
    uint32_t skip = i == 1 && layout.apu_trapped ? APU_TRAPPED_BYTES : 0;  // the trapped audio registers
    guest_window_add(apertures[i].va + skip, apertures[i].size - skip, nullptr);
  }
}

int xbox_MemoryLayoutInit(const uint8_t *image, size_t size) {
  if (layout_ready) {
    xbox_Print("xbox_MemoryLayoutInit: already initialized\n");
    return 0;
  }
  memset(&layout, 0, sizeof layout);
  if (!host_section_create(GUEST_RAM_SIZE, &ram_section)) {
    xbox_Print("xbox_MemoryLayoutInit: CreateFileMapping failed (error %lu)\n", (unsigned long)errno);
    return 0;
  }
  // One reservation holds the whole guest space and its guard, so every guest address stays inside it.
  layout.host_base = (uint8_t *)host_memory_reserve(GUEST_RESERVATION_BYTES, nullptr);
  if (!layout.host_base || !host_section_map(&ram_section, 0, GUEST_RAM_SIZE, layout.host_base, HOST_PROTECT_READWRITE)) {
    xbox_Print("xbox_MemoryLayoutInit: failed to map base view (%zu KB)\n", (size_t)GUEST_RAM_SIZE / 1024);
    return fail_init();
  }
  layout.ram_size = GUEST_RAM_SIZE;
  guest_mem_base = (uint64_t)(uintptr_t)layout.host_base;

  if (getenv("RECOMP_TRAP_NULL")) {
    if (host_page_size() > 0x4000) {
      xbox_Print("  RECOMP_TRAP_NULL: not available -- the host page is %ld bytes, so trapping guest page zero would "
                 "also trap the TIB at 0x%08X\n",
                 (long)host_page_size(), GUEST_TIB_VA);
    } else {
      host_memory_protect(layout.host_base, 4096, HOST_PROTECT_NONE);
      xbox_Print("  guest page 0 is PAGE_NOACCESS (null dereferences fault)\n");
    }
  }
  xbox_Print("xbox_MemoryLayoutInit: mapped %zu KB at 0x%llx (offset %+td from Xbox base)\n",
             (size_t)GUEST_RAM_SIZE / 1024, (unsigned long long)(uintptr_t)layout.host_base,
             (ptrdiff_t)(uintptr_t)layout.host_base);

  // The header.
  uint32_t header_size = size >= 268 ? read_u32(image, size, 0x108) : 0;
  uint32_t copy = header_size >= 1 && header_size <= 0x10000 ? header_size : 4096;
  if (copy > size) copy = (uint32_t)size;
  memcpy(host(GUEST_HEADER_VA), image, copy);
  xbox_Print("  XBE header: %u bytes at %p (Xbox VA 0x%08X)\n", copy, (void *)host(GUEST_HEADER_VA),
             GUEST_HEADER_VA);

  // Placement by the image end.
  uint32_t base = read_u32(image, size, 0x104);
  uint64_t image_size = size >= 272 ? read_u32(image, size, 0x10C) : 0;
  uint64_t image_end = ((uint64_t)base + image_size + 0xFFFF) & ~0xFFFFull;
  if (image_end >= FIXED_BLOCKS_START) {
    xbox_Print("xbox_MemoryLayoutInit: the image ends at 0x%08llX, so its kernel data would cover the thread blocks at "
               "0x%08X; this executable cannot be laid out\n",
               (unsigned long long)image_end, FIXED_BLOCKS_START);
    return fail_init();
  }
  if (image_end < 0x750000) {
    layout.kernel_data = 0x740000;
    layout.stack_region = 0x780000;
  } else {
    layout.kernel_data = (uint32_t)image_end;
    layout.stack_region = (uint32_t)image_end + 0x40000;
  }
  layout.heap_start = layout.stack_region + STACK_REGION_SIZE;
  xbox_Print("  image ends 0x%08X: kernel data 0x%08X, stack 0x%08X, heap 0x%08X\n", (unsigned)image_end,
             layout.kernel_data, layout.stack_region, layout.heap_start);

  if (!load_sections(image, size, base)) return fail_init();
  find_kernel_thunks(image, size);
  guest_code_start = layout.code_start;
  guest_code_end = layout.code_end;
  setup_thread_block();
  if (!setup_tls(image, size, base)) return fail_init();
  xbox_Print("  TIB: fake TIB at VA 0x%X, TLS at 0x%08X, RW data at 0x%08X\n", GUEST_TIB_VA, 0x760000u, 0x700000u);

  map_contiguous_window();
  map_apertures();
  arm_ac97();
  bool header_ok = layout.contiguous_window || commit_window(GUEST_KERNEL_HEADER_VA, 4096);
  if (header_ok) {
    memset(host(GUEST_KERNEL_HEADER_VA), 0, 4096);
    guest_write32(GUEST_KERNEL_HEADER_VA + 60, 128);
    xbox_Print("  Kernel: fake PE header at Xbox VA 0x%08X (native %p)\n", GUEST_KERNEL_HEADER_VA,
               (void *)host(GUEST_KERNEL_HEADER_VA));
  } else {
    xbox_Print("  WARNING: could not map Xbox kernel VA 0x%08X\n", GUEST_KERNEL_HEADER_VA);
  }

  xbox_HeapSetup(layout.heap_start, GUEST_RAM_SIZE, getenv("RECOMP_HEAP_RECLAIM") != nullptr);
  xbox_Print("  Heap: %u MB at Xbox VA 0x%08X-0x%08X\n", (GUEST_RAM_SIZE - layout.heap_start) >> 20,
             layout.heap_start, GUEST_RAM_SIZE);

  for (uint32_t k = 1; k <= GUEST_MIRROR_COUNT; k++) {
    if (host_section_map(&ram_section, 0, GUEST_RAM_SIZE, host(GUEST_RAM_SIZE * k), HOST_PROTECT_READWRITE))
      layout.mirrors_mapped++;
    else
      xbox_Print("  Mirror %d: FAILED at %p (error %lu)\n", (int)k, (void *)host(GUEST_RAM_SIZE * k),
                 (unsigned long)errno);
  }
  xbox_Print("  RAM mirror: %d/%d views mapped (covers %d MB)\n", layout.mirrors_mapped, (int)GUEST_MIRROR_COUNT,
             (layout.mirrors_mapped + 1) * 64);

  reserve_above_mirrors();
  map_tiled_alias();
  register_windows(header_ok);
  tail_cursor = GUEST_RAM_SIZE;
  layout_ready = true;
  xbox_Print("xbox_MemoryLayoutInit: complete\n");
  xbox_WatchStart();
  return 1;
}

bool xbox_MemoryLayoutStartRegisterThread(void) {
  if (!layout_ready || !(layout.apertures & 1)) return false;
  bool trace = getenv("RECOMP_NV2A_TRACE") || getenv("RECOMP_PB_SCAN") || getenv("RECOMP_PB_EXEC");
  return xbox_RegisterThreadStart(trace);
}

void xbox_MemoryLayoutShutdown(void) {
  if (!layout_ready) return;
  xbox_RegisterThreadStop();
  xbox_WatchStop();
  xbox_ExtVmaShutdown();
  guest_windows_clear();
  if (ac97_trap_id >= 0) host_trap_remove(ac97_trap_id);
  ac97_trap_id = -1;
  host_memory_release(layout.host_base, GUEST_RESERVATION_BYTES);
  host_section_close(&ram_section);
  host_section_close(&window_section);
  if (guest_mem_base == (uint64_t)(uintptr_t)layout.host_base) guest_mem_base = 0;
  guest_code_start = guest_code_end = 0;
  memset(&layout, 0, sizeof layout);
  layout_ready = false;
  xbox_Print("xbox_MemoryLayoutShutdown: released\n");
}

const MemoryLayoutInfo *xbox_MemoryLayout(void) { return layout_ready ? &layout : nullptr; }

uint8_t *xbox_GuestMemoryBase(void) { return layout_ready ? layout.host_base : nullptr; }

uint32_t xbox_TailAlloc(uint32_t size, uint32_t alignment) {
  // The mapped RAM is exactly the emulated RAM, so there is never a tail to hand out.
  uint32_t mapped = layout.ram_size;
  if (layout.ram_size >= mapped || size == 0) return 0;
  uint64_t align = alignment ? alignment : 4096;
  uint64_t result = (tail_cursor + align - 1) / align * align;
  if (result + size > mapped) return 0;
  tail_cursor = (uint32_t)(result + size);
  return (uint32_t)result;
}
