// The guest address space: emulated RAM and its mirrors, the contiguous window and its tiled
// alias, the device apertures and the fixed blocks, all inside one host reservation of the whole
// 4 GiB guest space, and the executable loaded into it.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
  GUEST_RAM_SIZE = 64u << 20,
  GUEST_HEADER_VA = 0x10000,
  GUEST_TIB_VA = 0x4000,
  GUEST_TLS_VA = 0x770000,
  GUEST_TILED_BASE = 0xF0000000,
  GUEST_NV2A_APERTURE = 0xFD000000,
  GUEST_MCPX_APERTURE = 0xFE800000,
  GUEST_FLASH_APERTURE = 0xFF000000,
  GUEST_KERNEL_HEADER_VA = 0x80010000,
  GUEST_MIRROR_COUNT = 28,
};

// What the layout decided, read by the kernel and boot.
struct MemoryLayoutInfo {
  uint8_t *host_base;            // host address of guest 0
  uint32_t ram_size;
  uint32_t code_start, code_end;     // executable sections
  uint32_t image_start, image_end;   // every loaded section
  uint32_t kernel_data;          // KernelDataBlock
  uint32_t stack_region;         // 8 MiB; the boot stack at its top
  uint32_t heap_start;
  uint32_t tls_template, tls_size;   // 0 when the executable has no TLS
  uint32_t thunk_table, thunk_count; // kernel import table found in the image (0 when none)
  int mirrors_mapped;
  bool contiguous_window, tiled_alias, overflow_area;
  bool apu_trapped;              // the audio processor's registers are kept inaccessible
  uint32_t apertures;            // bit 0 graphics, 1 media processor, 2 flash: mapped
};

// ---- life cycle ----
// Builds the address space and loads the executable image; 1 on success, 0 on failure (with the
// reason on stderr). Publishes guest_mem_base, guest_code_start and guest_code_end.
int xbox_MemoryLayoutInit(const uint8_t *image, size_t size);
// Starts the register thread over the graphics aperture (false without one, or when it runs
// already). Called once guest memory, guest_mem_base and the kernel data block are written, since
// the thread reads and writes them from then on.
bool xbox_MemoryLayoutStartRegisterThread(void);
void xbox_MemoryLayoutShutdown(void);  // releases everything the layout made (the register thread included)
const MemoryLayoutInfo *xbox_MemoryLayout(void);  // null before initialisation

// ---- accessors ----
uint8_t *xbox_GuestMemoryBase(void);  // host address of guest 0, null before initialisation
// Guest addresses between the RAM size and the mapped size; with both 64 MiB always 0.
uint32_t xbox_TailAlloc(uint32_t size, uint32_t alignment);
