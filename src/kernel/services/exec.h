// The executive and hardware-abstraction services: non-volatile settings, the system-management
// bus, the video encoder and display mode, the interlocked and list operations on guest memory,
// the kept values, and the end of the process (shutdown and the return to the firmware).
#pragma once
#include <cstdint>

enum : uint32_t {
  XBOX_SETTING_TYPE_DWORD = 4,
  XBOX_SETTING_GAME_REGION = 0x104,
  XBOX_DEFAULT_STORED_VALUE = 16,  // ordinals 35 and 37
};

// ---- settings, bus and encoder (host pointers into guest memory; null where not given) ----
uint32_t xbox_ExQueryNonVolatileSetting(uint32_t index, uint32_t *type, uint8_t *value, uint32_t length,
                                        uint32_t *result_length);  // status
uint32_t xbox_HalReadSMBusValue(uint32_t slave, uint32_t command, uint32_t word, uint32_t *value);  // status
void xbox_AvSendTVEncoderOption(uint32_t option, uint32_t parameter, uint32_t *result);
void xbox_AvSetDisplayMode(uint32_t step, uint32_t mode, uint32_t format, uint32_t pitch, uint32_t frame_buffer);
uint32_t xbox_DisplayFrameBuffer(uint32_t frame_buffer);  // a physical address (1..0x03FFFFFF) as its window address

// ---- kept values ----
uint32_t xbox_StoredDisplayValue(void);
uint32_t xbox_StoredAddress(void);
void xbox_SetStoredAddress(uint32_t value);
uint32_t xbox_StoredValue(void);
void xbox_SetStoredValue(uint32_t value);
void xbox_ExecStateReset(void);  // kept values back to their initial words (tests)

// ---- interlocked operations on guest memory (guest addresses; 0 or an unmapped one touches nothing) ----
uint32_t xbox_InterlockedCompareExchange(uint32_t destination, uint32_t exchange, uint32_t comparand);  // previous
uint32_t xbox_InterlockedAdd(uint32_t address, uint32_t value);        // previous value
uint32_t xbox_InterlockedExchange(uint32_t address, uint32_t value);   // previous value
uint64_t xbox_InterlockedAdd64(uint32_t address, uint64_t value);      // previous value; atomic when 8-aligned
uint64_t xbox_InterlockedCompareExchange64(uint32_t address, uint64_t exchange, uint64_t comparand);  // previous

// ---- doubly linked lists (forward link at 0, backward at 4; an empty head points at itself) ----
// One spinlock serialises every list operation, so entries never tear between threads.
uint32_t xbox_ListInsertHead(uint32_t head, uint32_t entry);  // previous first entry, or 0
uint32_t xbox_ListInsertTail(uint32_t head, uint32_t entry);  // previous last entry, or 0
uint32_t xbox_ListRemoveHead(uint32_t head);                  // removed entry, or 0 when empty

// ---- the end of the process ----
// Calls return_to_firmware_hook with the routine, logs, then ends the process with exit code 0.
[[noreturn]] void xbox_HalReturnToFirmware(uint32_t routine);
[[noreturn]] void xbox_HalInitiateShutdown(void);
