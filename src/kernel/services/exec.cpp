// Executive and hardware-abstraction services.
#include "kernel/services/exec.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "host/process.h"
#include "kernel/call/hooks.h"
#include "kernel/kernel_log.h"
#include "kernel/xbox_status.h"

// ---- settings, bus and encoder ----

struct NonVolatileSetting {
  uint32_t index, value;
};
static const NonVolatileSetting nv_settings[] = {
    {0x00, 0xFFFFFED4}, {0x07, 1}, {0x08, 3}, {0x09, 0}, {0x0A, 0}, {0x0C, 0}, {0x11, 0}, {0x12, 1},
};

static uint32_t game_region(void) {
  const char *text = getenv("XBOX_GAME_REGION");
  if (!text || !*text) return 1;
  return (uint32_t)strtol(text, nullptr, 0);
}

static bool nv_lookup(uint32_t index, uint32_t *value) {
  if (index == XBOX_SETTING_GAME_REGION) {
    *value = game_region();
    return true;
  }
  for (const NonVolatileSetting &s : nv_settings)
    if (s.index == index) {
      *value = s.value;
      return true;
    }
  return false;
}

uint32_t xbox_ExQueryNonVolatileSetting(uint32_t index, uint32_t *type, uint8_t *value, uint32_t length,
                                        uint32_t *result_length) {
  if (!value) return XBOX_STATUS_INVALID_PARAMETER;
  xbox_Log(KLOG_DEBUG, "XBOX", "ExQueryNonVolatileSetting: index=0x%02X len=%u", index, length);
  uint32_t answer;
  if (nv_lookup(index, &answer)) {
    if (length < 4) return 0;
    memcpy(value, &answer, 4);
    if (type) *type = XBOX_SETTING_TYPE_DWORD;
    if (result_length) *result_length = 4;
    return 0;
  }
  xbox_Log(KLOG_WARN, "XBOX", "ExQueryNonVolatileSetting: unhandled index 0x%02X", index);
  memset(value, 0, length);
  if (type) *type = XBOX_SETTING_TYPE_DWORD;
  if (result_length) *result_length = length;
  return 0;
}

struct SmbusAnswer {
  uint8_t slave, command;
  uint32_t value;
};
static const SmbusAnswer smc_answers[] = {
    {0x20, 0x01, 0x50}, {0x20, 0x03, 0x60}, {0x20, 0x04, 0x04}, {0x20, 0x09, 0x28}, {0x20, 0x0A, 0x23},
    {0x20, 0x0E, 0},    {0x20, 0x11, 0},    {0x20, 0x10, 0x32}, {0x98, 0x00, 0x23}, {0x98, 0x01, 0x28},
};

static uint32_t smbus_answer(uint8_t slave, uint8_t command) {
  for (const SmbusAnswer &a : smc_answers)
    if (a.slave == slave && a.command == command) return a.value;
  if (slave == 0x20) {
    xbox_Log(KLOG_DEBUG, "HAL", "HalReadSMBusValue: SMC unknown cmd=0x%02X", command);
    return 0;
  }
  if (slave == 0x98) return 0x1E;
  if (slave != 0xD4) xbox_Log(KLOG_DEBUG, "HAL", "HalReadSMBusValue: unknown slave=0x%02X cmd=0x%02X", slave, command);
  return 0;
}

uint32_t xbox_HalReadSMBusValue(uint32_t slave, uint32_t command, uint32_t word, uint32_t *value) {
  if (!value) return XBOX_STATUS_INVALID_PARAMETER;
  *value = 0;
  *value = smbus_answer((uint8_t)slave, (uint8_t)command);
  xbox_Log(KLOG_TRACE, "HAL", "HalReadSMBusValue: slave=0x%02X cmd=0x%02X word=%d -> 0x%X", slave & 0xFF,
           command & 0xFF, (int)word, *value);
  return 0;
}

static std::atomic<uint32_t> display_value{0}, stored_address{0}, stored_value{XBOX_DEFAULT_STORED_VALUE};

void xbox_AvSendTVEncoderOption(uint32_t option, uint32_t parameter, uint32_t *result) {
  xbox_Log(KLOG_DEBUG, "HAL", "AvSendTVEncoderOption: option=0x%02X param=0x%X", option, parameter);
  if (!result) return;
  switch (option) {
    case 1: *result = display_value; break;
    case 2: display_value = parameter; *result = 0; break;
    case 6: *result = 0x00400104; break;
    case 8: *result = 4; break;
    case 9: case 14: *result = 0x57; break;
    case 10: case 11: case 12: case 13: *result = 0; break;
    default:
      *result = 0;
      xbox_Log(KLOG_WARN, "HAL", "AvSendTVEncoderOption: unknown option 0x%02X", option);
  }
}

uint32_t xbox_DisplayFrameBuffer(uint32_t frame_buffer) {
  return frame_buffer >= 1 && frame_buffer <= 0x03FFFFFF ? 0x80000000u + frame_buffer : frame_buffer;
}

void xbox_AvSetDisplayMode(uint32_t step, uint32_t mode, uint32_t format, uint32_t pitch, uint32_t frame_buffer) {
  display_value = mode;
  xbox_Log(KLOG_INFO, "HAL", "AvSetDisplayMode: step=%u mode=0x%X format=0x%X pitch=%u fb=0x%X", step, mode, format,
           pitch, frame_buffer);
}

// ---- kept values ----

uint32_t xbox_StoredDisplayValue(void) { return display_value; }
uint32_t xbox_StoredAddress(void) { return stored_address; }
void xbox_SetStoredAddress(uint32_t value) { stored_address = value; }
uint32_t xbox_StoredValue(void) { return stored_value; }
void xbox_SetStoredValue(uint32_t value) { stored_value = value; }
void xbox_ExecStateReset(void) {
  display_value = 0;
  stored_address = 0;
  stored_value = XBOX_DEFAULT_STORED_VALUE;
}

// ---- interlocked operations ----
// The x86 lock prefix is atomic at any alignment, so the 32-bit operations serve unaligned words too.

static uint32_t *word_at(uint32_t va) { return va ? (uint32_t *)guest_ptr(va, 4) : nullptr; }
static uint64_t *quad_at(uint32_t va) { return va ? (uint64_t *)guest_ptr(va, 8) : nullptr; }

uint32_t xbox_InterlockedCompareExchange(uint32_t destination, uint32_t exchange, uint32_t comparand) {
  uint32_t *p = word_at(destination);
  if (!p) return 0;
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

uint32_t xbox_InterlockedAdd(uint32_t address, uint32_t value) {
  uint32_t *p = word_at(address);
  return p ? __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST) : 0;
}

uint32_t xbox_InterlockedExchange(uint32_t address, uint32_t value) {
  uint32_t *p = word_at(address);
  return p ? __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST) : 0;
}

// An unaligned target gets a plain read-add-write: a locked access split across cache lines
// stalls every core, and the kernel's own callers align their counters.
uint64_t xbox_InterlockedAdd64(uint32_t address, uint64_t value) {
  uint64_t *p = quad_at(address);
  if (!p) return 0;
  if ((uintptr_t)p & 7) {
    uint64_t previous;
    memcpy(&previous, p, 8);
    uint64_t sum = previous + value;
    memcpy(p, &sum, 8);
    return previous;
  }
  return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST);
}

uint64_t xbox_InterlockedCompareExchange64(uint32_t address, uint64_t exchange, uint64_t comparand) {
  uint64_t *p = quad_at(address);
  if (!p) return 0;
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// ---- lists ----

static std::atomic_flag list_lock = ATOMIC_FLAG_INIT;

struct ListHold {
  ListHold() {
    while (list_lock.test_and_set(std::memory_order_acquire))
      while (list_lock.test(std::memory_order_relaxed)) __builtin_ia32_pause();
  }
  ~ListHold() { list_lock.clear(std::memory_order_release); }
};

static bool links_ok(uint32_t va) { return va && guest_range_ok(va, 8); }

uint32_t xbox_ListInsertHead(uint32_t head, uint32_t entry) {
  if (!links_ok(head) || !links_ok(entry)) return 0;
  ListHold hold;
  uint32_t first = guest_read32(head);
  guest_write32(head, entry);
  guest_write32(entry, first);
  guest_write32(entry + 4, head);
  if (links_ok(first)) guest_write32(first + 4, entry);
  return first;
}

uint32_t xbox_ListInsertTail(uint32_t head, uint32_t entry) {
  if (!links_ok(head) || !links_ok(entry)) return 0;
  ListHold hold;
  uint32_t last = guest_read32(head + 4);
  guest_write32(head + 4, entry);
  guest_write32(entry, head);
  guest_write32(entry + 4, last);
  if (links_ok(last)) guest_write32(last, entry);
  return last;
}

uint32_t xbox_ListRemoveHead(uint32_t head) {
  if (!links_ok(head)) return 0;
  ListHold hold;
  uint32_t first = guest_read32(head);
  if (first == head || !links_ok(first)) return 0;
  uint32_t next = guest_read32(first);
  guest_write32(head, next);
  if (links_ok(next)) guest_write32(next + 4, head);
  return first;
}

// ---- the end of the process ----

void xbox_HalReturnToFirmware(uint32_t routine) {
  if (return_to_firmware_hook) return_to_firmware_hook(routine);
  xbox_Log(KLOG_INFO, "HAL", "HalReturnToFirmware: routine=%u (exiting)", routine);
  xbox_Print("[EXIT] HalReturnToFirmware routine=%u\n", routine);
  host_process_exit(0);
}

void xbox_HalInitiateShutdown(void) {
  xbox_Log(KLOG_INFO, "HAL", "HalInitiateShutdown (exiting)");
  xbox_Print("[EXIT] HalInitiateShutdown\n");
  host_process_exit(0);
}
