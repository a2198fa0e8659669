// Bridges of the executive, hardware-abstraction and display exports, and of the exports that
// belong to no topic (fixed answers, cleared records, words in the kernel data block).
#include <cstdio>
#include <cstring>

#include "guest/guest_access.h"
#include "host/clock.h"
#include "kernel/bridges/bridge_table.h"
#include "kernel/call/hooks.h"
#include "kernel/diagnostics/debug_service.h"
#include "kernel/hardware/register_thread.h"
#include "kernel/kernel.h"
#include "kernel/kernel_log.h"
#include "kernel/services/exec.h"
#include "kernel/services/time.h"
#include "kernel/threads/routines.h"

enum : uint32_t {
  LAUNCH_PAGE_OFFSET = 48,   // KernelDataBlock word holding the launch data page's address
  EXIT_STACK_LINES = 200,
  FMV_WAIT_LIMIT_MS = 60000,
  FMV_WAIT_STEP_MS = 50,
};

static void bridge_StoredAddress(void) { xbox_Return(xbox_StoredAddress()); }

static void bridge_SetStoredAddress(void) {
  xbox_SetStoredAddress(xbox_Arg(0));
  xbox_Return(0);
}

static void bridge_AvSendTVEncoderOption(void) {
  xbox_AvSendTVEncoderOption(xbox_Arg(1), xbox_Arg(2), (uint32_t *)xbox_ArgPtr(3, 4));
  xbox_Return(0);
}

static void bridge_AvSetDisplayMode(void) {
  uint32_t step = xbox_Arg(1), mode = xbox_Arg(2), format = xbox_Arg(3), pitch = xbox_Arg(4), fb = xbox_Arg(5);
  xbox_Print("  [AV] SetDisplayMode mode=0x%08X format=0x%08X pitch=%u fb=0x%08X\n", mode, format, pitch, fb);
  uint32_t address = xbox_DisplayFrameBuffer(fb);
  if (kernel_video_framebuffer_hook) kernel_video_framebuffer_hook(address, pitch);
  xbox_SetFramebuffer(address, pitch);
  xbox_AvSetDisplayMode(step, mode, format, pitch, fb);
  xbox_Return(0);
}

static void bridge_TwoFixedAnswers(void) {
  xbox_ArgPut32(0, 16);
  xbox_ArgPut32(1, 0);
  xbox_Return(0);
}

static void clear_record(uint32_t bytes) {
  if (void *p = xbox_ArgPtr(0, bytes)) memset(p, 0, bytes);
  xbox_Return(0);
}
static void bridge_Clear24(void) { clear_record(24); }
static void bridge_Clear16(void) { clear_record(16); }
static void bridge_Clear128(void) { clear_record(128); }

static void bridge_InterlockedAdd64(void) {
  xbox_Return64(xbox_InterlockedAdd64(xbox_Arg(0), (uint64_t)xbox_Arg(2) << 32 | xbox_Arg(1)));
}

static void bridge_InterlockedAdd64Of32(void) {
  xbox_InterlockedAdd64(xbox_Arg(0), (uint64_t)(int64_t)(int32_t)xbox_Arg(1));
  xbox_Return(0);
}

static void bridge_InterlockedCompareExchange64(void) {
  uint64_t exchange = (uint64_t)xbox_Arg(2) << 32 | xbox_Arg(1);
  xbox_Return64(xbox_InterlockedCompareExchange64(xbox_Arg(0), exchange, xbox_Arg(3)));
}

static void bridge_ExQueryNonVolatileSetting(void) {
  uint32_t length = xbox_Arg(3);
  uint8_t *value = (uint8_t *)xbox_ArgPtr(2, length);
  xbox_Return(xbox_ExQueryNonVolatileSetting(xbox_Arg(0), (uint32_t *)xbox_ArgPtr(1, 4), value, length,
                                             (uint32_t *)xbox_ArgPtr(4, 4)));
}

static void bridge_ExSaveNonVolatileSetting(void) {
  xbox_Log(KLOG_INFO, "XBOX", "ExSaveNonVolatileSetting: index=0x%02X len=%u (ignored - read-only on PC)", xbox_Arg(0),
           xbox_Arg(3));
  xbox_Return(0);
}

static void bridge_ListInsertHead(void) { xbox_Return(xbox_ListInsertHead(xbox_Arg(1), xbox_Arg(0))); }
static void bridge_ListInsertTail(void) { xbox_Return(xbox_ListInsertTail(xbox_Arg(1), xbox_Arg(0))); }
static void bridge_ListRemoveHead(void) { xbox_Return(xbox_ListRemoveHead(xbox_Arg(0))); }

static void bridge_StoredValue(void) { xbox_Return(xbox_StoredValue()); }

static void bridge_SetStoredValue(void) {
  xbox_SetStoredValue(xbox_Arg(0));
  xbox_Return(0);
}

static void bridge_ByteStore(void) {
  uint32_t value = xbox_Arg(0);
  if (uint8_t *p = (uint8_t *)xbox_ArgPtr(1, 1)) *p = (uint8_t)value;
  xbox_Return(value);
}

static void bridge_HalReadSMBusValue(void) {
  xbox_Return(xbox_HalReadSMBusValue(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2), (uint32_t *)xbox_ArgPtr(3, 4)));
}

static void bridge_HalReadWritePCISpace(void) {
  uint32_t length = xbox_Arg(4), write = xbox_Arg(5);
  if (!write)
    if (void *p = xbox_ArgPtr(3, length)) memset(p, 0, length);
  xbox_Log(KLOG_TRACE, "HAL", "HalReadWritePCISpace: bus=%u slot=%u reg=0x%X len=%u %s (stubbed)", xbox_Arg(0),
           xbox_Arg(1), xbox_Arg(2), length, write ? "WRITE" : "READ");
  xbox_Return(0);
}

static void bridge_HalWriteSMBusValue(void) {
  xbox_Log(KLOG_TRACE, "HAL", "HalWriteSMBusValue: slave=0x%02X cmd=0x%02X word=%d val=0x%X (ignored)",
           xbox_Arg(0) & 0xFF, xbox_Arg(1) & 0xFF, (int)xbox_Arg(2), xbox_Arg(3));
  xbox_Return(0);
}

// The launch data page, the guest stack from ESP, the peek, then a wait for a playing video.
static void firmware_exit_report(uint32_t routine) {
  uint32_t page = 0;
  uint32_t slot = xbox_KernelDataBlock() + LAUNCH_PAGE_OFFSET;
  if (guest_range_ok(slot, 4)) page = guest_read32(slot);
  if (page && guest_range_ok(page, 1056)) {
    char path[64];
    uint32_t n = 0;
    while (n < 63 && guest_read8(page + 8 + n)) path[n] = (char)guest_read8(page + 8 + n), n++;
    path[n] = 0;
    xbox_Print("  [KERNEL] launch data page 0x%08X: type=%u titleid=0x%08X path='%s'\n", page, guest_read32(page),
               guest_read32(page + 4), path);
    uint32_t w[8];
    for (uint32_t i = 0; i < 8; i++) w[i] = guest_read32(page + 1024 + 4 * i);
    xbox_Print("  [KERNEL]   launch data: %08X %08X %08X %08X %08X %08X %08X %08X\n", w[0], w[1], w[2], w[3], w[4],
               w[5], w[6], w[7]);
  } else {
    xbox_Print("  [KERNEL] no launch data page set\n");
  }
  uint32_t esp = guest_state().esp;
  xbox_Print("  [KERNEL] exit requested, guest esp=0x%08X:\n", esp);
  for (uint32_t i = 0; i < EXIT_STACK_LINES; i++) {
    uint64_t at = (uint64_t)esp + 4 * i;
    if (at < 0x10000 || at + 4 > 0x04000000 || !guest_range_ok((uint32_t)at, 4)) break;
    xbox_Print("    GS %08X %08X\n", (uint32_t)at, guest_read32((uint32_t)at));
  }
  xbox_Peek("exit peek");
  xbox_Print("  [KERNEL] HalReturnToFirmware: routine=%u - title is exiting\n", routine);
  int waited = 0;
  while (kernel_video_fmv_playing_hook && kernel_video_fmv_playing_hook() && waited < (int)FMV_WAIT_LIMIT_MS) {
    host_delay_ns((uint64_t)FMV_WAIT_STEP_MS * 1000000);
    waited += FMV_WAIT_STEP_MS;
  }
  if (waited) xbox_Print("  [KERNEL] waited %dms for the video to finish\n", waited);
}

static void bridge_HalReturnToFirmware(void) {
  uint32_t routine = xbox_Arg(0);
  firmware_exit_report(routine);
  xbox_HalReturnToFirmware(routine);
}

static void bridge_HalInitiateShutdown(void) { xbox_HalInitiateShutdown(); }

// Fastcall: ECX destination, EDX exchange, the comparand pushed by the caller and removed by the callee.
static void bridge_InterlockedCompareExchange(void) {
  xbox_Return(xbox_InterlockedCompareExchange(guest_state().ecx, guest_state().edx, xbox_Arg(0)));
}

static void bridge_InterlockedDecrement(void) {
  uint32_t at = guest_state().ecx;
  xbox_Return(guest_range_ok(at, 4) && at ? xbox_InterlockedAdd(at, 0xFFFFFFFFu) - 1 : 0);
}

static void bridge_InterlockedIncrement(void) {
  uint32_t at = guest_state().ecx;
  xbox_Return(guest_range_ok(at, 4) && at ? xbox_InterlockedAdd(at, 1) + 1 : 0);
}

static void bridge_InterlockedExchange(void) {
  xbox_Return(xbox_InterlockedExchange(guest_state().ecx, guest_state().edx));
}

static void bridge_InterlockedExchangeAdd(void) {
  xbox_Return(xbox_InterlockedAdd(guest_state().ecx, guest_state().edx));
}

static const KernelBridgeRow exec_rows[] = {
    {1, bridge_StoredAddress},
    {2, bridge_AvSendTVEncoderOption},
    {3, bridge_AvSetDisplayMode},
    {4, bridge_SetStoredAddress},
    {9, bridge_TwoFixedAnswers},
    {18, bridge_Clear24},
    {19, bridge_InterlockedAdd64},
    {20, bridge_InterlockedAdd64Of32},
    {21, bridge_InterlockedCompareExchange64},
    {24, bridge_ExQueryNonVolatileSetting},
    {29, bridge_ExSaveNonVolatileSetting},
    {32, bridge_ListInsertHead},
    {33, bridge_ListInsertTail},
    {34, bridge_ListRemoveHead},
    {35, bridge_StoredValue},
    {36, xbox_BridgeNothing},
    {37, bridge_SetStoredValue},
    {38, xbox_BridgeNothing},
    {39, xbox_BridgeNothing},
    {43, xbox_BridgeNothing},
    {44, bridge_ByteStore},
    {45, bridge_HalReadSMBusValue},
    {46, bridge_HalReadWritePCISpace},
    {47, xbox_BridgeNothing},
    {48, xbox_BridgeNothing},
    {49, bridge_HalReturnToFirmware},
    {50, bridge_HalWriteSMBusValue},
    {51, bridge_InterlockedCompareExchange},
    {52, bridge_InterlockedDecrement},
    {53, bridge_InterlockedIncrement},
    {54, bridge_InterlockedExchange},
    {55, bridge_InterlockedExchangeAdd},
    {56, xbox_BridgeNothing},
    {57, xbox_BridgeNothing},
    {58, xbox_BridgeNothing},
    {358, xbox_BridgeNothing},
    {360, bridge_HalInitiateShutdown},
    {365, xbox_BridgeNothing},
    {366, xbox_BridgeNothing},
};

const KernelBridgeTable kernel_bridges_exec = {exec_rows, sizeof exec_rows / sizeof exec_rows[0]};

// ---- the bridges of no topic ----

enum : uint32_t {
  KDB_DISK_CHANNEL = 1280,
  KDB_SELF_WORD = 1296,
  KDB_TICKS_WORD = 1312,
  KDB_SYSTEM_TIME_WORD = 1328,
};

static void bridge_SelfAddressWord(void) {
  uint32_t at = xbox_KernelDataBlock() + KDB_SELF_WORD;
  if (guest_range_ok(at, 4)) guest_write32(at, at);
  xbox_Return(at);
}

static void bridge_TicksWord(void) {
  uint32_t at = xbox_KernelDataBlock() + KDB_TICKS_WORD;
  if (guest_range_ok(at, 8)) guest_write64(at, xbox_Ticks100ns());
  xbox_Return(at);
}

static void bridge_SystemTimeWord(void) {
  uint32_t at = xbox_KernelDataBlock() + KDB_SYSTEM_TIME_WORD;
  uint64_t now;
  xbox_SystemTimeNow(&now);
  if (guest_range_ok(at, 8)) guest_write64(at, now);
  xbox_Return(at);
}

static void bridge_DiskChannel(void) { xbox_Return(xbox_KernelDataBlock() + KDB_DISK_CHANNEL); }

// The calling thread's thread record: the word at +40 of its thread block (0 when that block is
// not guest memory).
static void bridge_KeGetCurrentThread(void) {
  uint32_t at = guest_state().fs_base + TIB_RECORD_OFFSET;
  xbox_Return(guest_range_ok(at, 4) ? guest_read32(at) : 0);
}

static const KernelBridgeRow misc_rows[] = {
    {7, xbox_BridgeNothing},   {10, xbox_BridgeNothing},  {11, xbox_BridgeNothing},  {12, xbox_BridgeNothing},
    {13, xbox_BridgeNothing},  {25, xbox_BridgeNothing},  {26, xbox_BridgeNothing},  {27, xbox_BridgeNothing},
    {28, xbox_BridgeNothing},  {94, xbox_BridgeNothing},  {101, xbox_BridgeNothing}, {102, bridge_SelfAddressWord},
    {103, xbox_BridgeNothing}, {104, bridge_KeGetCurrentThread}, {105, bridge_Clear24},     {106, bridge_Clear16},
    {114, xbox_BridgeNothing}, {115, xbox_BridgeNothing}, {116, xbox_BridgeNothing}, {117, xbox_BridgeNothing},
    {118, xbox_BridgeOne},     {120, bridge_TicksWord},   {121, xbox_BridgeNothing}, {122, xbox_BridgeNothing},
    {130, xbox_BridgeNothing}, {133, xbox_BridgeNothing}, {134, xbox_BridgeNothing}, {135, xbox_BridgeNothing},
    {136, xbox_BridgeNothing}, {139, xbox_BridgeNothing}, {141, xbox_BridgeNothing}, {142, xbox_BridgeNothing},
    {144, xbox_BridgeNothing}, {147, xbox_BridgeNothing}, {148, xbox_BridgeNothing}, {154, bridge_SystemTimeWord},
    {155, xbox_BridgeNothing}, {162, bridge_DiskChannel}, {163, xbox_BridgeNothing}, {256, bridge_Clear128},
};

const KernelBridgeTable kernel_bridges_misc = {misc_rows, sizeof misc_rows / sizeof misc_rows[0]};
