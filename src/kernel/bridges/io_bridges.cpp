// Bridges of the I/O-manager and object exports. There is no driver stack: device objects are
// plain guest records, request packets zeroed guest memory nothing processes, and the request
// exports succeed without effect. Symbolic links are real (files/symlinks.h).
#include <cstdio>
#include <cstring>
#include <string>

#include "guest/guest_access.h"
#include "kernel/bridges/bridge_table.h"
#include "kernel/files/files.h"
#include "kernel/files/symlinks.h"
#include "kernel/kernel_log.h"
#include "kernel/memory/heap.h"
#include "kernel/sync/sync.h"
#include "kernel/xbox_status.h"

enum : uint32_t {
  DEVICE_RECORD_BYTES = 56,
  IRP_BYTES = 40,
  IRP_STACK_BYTES = 32,
};

// A guest counted string {u16 length, u16 maximum, u32 characters}; false for a missing string.
static bool counted_string(uint32_t va, std::string *out) {
  out->clear();
  if (!va || !guest_ptr(va, 8)) return false;
  uint32_t length = guest_read16(va), text = guest_read32(va + 4);
  if (text && length && guest_ptr(text, length)) out->assign((const char *)guest_host_ptr(text), length);
  out->resize(strnlen(out->c_str(), out->size()));
  return true;
}

// Zeroed guest heap memory of size bytes (computed without 32-bit overflow); 0 when it cannot be had.
static uint32_t zeroed_block(uint64_t size) {
  return size > 0xFFFFFFFFull ? 0 : xbox_GuestAlloc((uint32_t)size, 16);  // heap blocks come zero-filled
}

static void bridge_IoAllocateIrp(void) {
  uint64_t size = IRP_BYTES + (uint64_t)IRP_STACK_BYTES * xbox_Arg(0);
  uint32_t va = zeroed_block(size);
  if (!va) {
    xbox_Print("  [KERNEL] IoAllocateIrp: %llu bytes REFUSED\n", (unsigned long long)size);
  }
  xbox_Return(va);
}

static void clear_status_block(uint32_t va) {
  if (va && guest_ptr(va, 8)) {
    guest_write32(va, 0);
    guest_write32(va + 4, 0);
  }
}

static void bridge_IoStatusClear(void) {
  clear_status_block(xbox_Arg(8));
  xbox_Return(0);
}

static void bridge_IoBuildSynchronousFsdRequest(void) {
  clear_status_block(xbox_Arg(6));
  xbox_Log(KLOG_WARN, "IO", "IoBuildSynchronousFsdRequest: major=%u len=%u - no driver stack, returning NULL",
           xbox_Arg(0), xbox_Arg(3));
  xbox_Return(0);
}

static void bridge_IoCreateDevice(void) {
  uint32_t out = xbox_Arg(5), extension = xbox_Arg(1);
  if (!out || !guest_ptr(out, 4)) return xbox_Return(XBOX_STATUS_INVALID_PARAMETER);
  uint32_t va = zeroed_block((uint64_t)DEVICE_RECORD_BYTES + extension);
  if (!va) return xbox_Return(XBOX_STATUS_INSUFFICIENT_RESOURCES);
  guest_write16(va + 2, DEVICE_RECORD_BYTES);
  guest_write32(va + 4, 1);
  guest_write32(va + 8, xbox_Arg(0));
  guest_write32(va + 24, extension ? va + DEVICE_RECORD_BYTES : 0);
  guest_write8(va + 28, (uint8_t)xbox_Arg(3));
  guest_write8(va + 29, 1);
  guest_write32(out, va);
  xbox_Return(0);
}

static void bridge_IoCreateSymbolicLink(void) {
  std::string link, target;
  if (!counted_string(xbox_Arg(0), &link)) return xbox_Return(XBOX_STATUS_INVALID_PARAMETER);
  counted_string(xbox_Arg(1), &target);
  xbox_Return(xbox_IoCreateSymbolicLink(link, target));
}

static void bridge_IoDeleteSymbolicLink(void) {
  std::string link;
  if (!counted_string(xbox_Arg(0), &link)) return xbox_Return(XBOX_STATUS_INVALID_PARAMETER);
  xbox_Return(xbox_IoDeleteSymbolicLink(link));
}

static void bridge_GuestFree(void) {
  xbox_GuestFree(xbox_Arg(0));
  xbox_Return(0);
}

static void bridge_IoClearPacket(void) {
  uint32_t va = xbox_Arg(0), size = xbox_Arg(1) & 0xFFFF;
  if (va && size)
    if (void *p = guest_ptr(va, size)) memset(p, 0, size);
  xbox_Return(0);
}

static void bridge_Refused(void) { xbox_Return(XBOX_STATUS_INVALID_DEVICE_REQUEST); }
static void bridge_InvalidParameter(void) { xbox_Return(XBOX_STATUS_INVALID_PARAMETER); }
static void bridge_Unchanged(void) {}

static void bridge_IoSetIoCompletion(void) {
  xbox_Log(KLOG_TRACE, "IO", "IoSetIoCompletion: completion=%p status=0x%08X (stubbed)",
           (void *)(uintptr_t)xbox_Arg(0), xbox_Arg(3));
  xbox_Return(0);
}

static void bridge_IoSynchronousDeviceIoControlRequest(void) {
  xbox_ArgPut32(6, 0);
  xbox_Log(KLOG_TRACE, "IO", "IoSynchronousDeviceIoControlRequest: ioctl=0x%08X device=%p (stubbed)", xbox_Arg(0),
           (void *)(uintptr_t)xbox_Arg(1));
  xbox_Return(0);
}

static void bridge_IoSynchronousFsdRequest(void) {
  xbox_Log(KLOG_TRACE, "IO", "IoSynchronousFsdRequest: major=%u device=%p (stubbed)", xbox_Arg(0),
           (void *)(uintptr_t)xbox_Arg(1));
  xbox_Return(0);
}

static void bridge_IofCallDriver(void) {
  xbox_Log(KLOG_TRACE, "IO", "IofCallDriver: device=%p irp=%p (stubbed)", (void *)(uintptr_t)guest_state().ecx,
           (void *)(uintptr_t)guest_state().edx);
  xbox_Return(0);
}

static void bridge_ObReferenceObjectByName(void) {
  uint32_t out = xbox_Arg(4);
  if (!out || !guest_ptr(out, 4)) return xbox_Return(XBOX_STATUS_INVALID_PARAMETER);
  guest_write32(out, 0);
  std::string name;
  bool named = counted_string(xbox_Arg(0), &name);
  xbox_Log(KLOG_WARN, "OB", "ObReferenceObjectByName: '%.*s' (not found - stubbed)", named ? (int)name.size() : 0,
           named ? name.c_str() : "<null>");
  xbox_Return(XBOX_STATUS_OBJECT_NAME_NOT_FOUND);
}

static const KernelBridgeRow io_rows[] = {
    {59, bridge_IoAllocateIrp},
    {60, xbox_BridgeNothing},
    {61, bridge_IoStatusClear},
    {62, bridge_IoBuildSynchronousFsdRequest},
    {63, xbox_BridgeNothing},
    {65, bridge_IoCreateDevice},
    {67, bridge_IoCreateSymbolicLink},
    {68, bridge_GuestFree},
    {69, bridge_IoDeleteSymbolicLink},
    {72, bridge_GuestFree},
    {73, bridge_IoClearPacket},
    {74, bridge_Refused},
    {75, bridge_InvalidParameter},
    {76, bridge_InvalidParameter},
    {77, xbox_BridgeNothing},
    {78, bridge_Unchanged},
    {79, bridge_IoSetIoCompletion},
    {80, bridge_Unchanged},
    {81, xbox_BridgeNothing},
    {82, xbox_BridgeNothing},
    {83, xbox_BridgeNothing},
    {84, bridge_IoSynchronousDeviceIoControlRequest},
    {85, bridge_IoSynchronousFsdRequest},
    {86, bridge_IofCallDriver},
    {87, xbox_BridgeNothing},
    {88, xbox_BridgeNothing},
    {89, xbox_BridgeOne},
    {90, xbox_BridgeNothing},
    {91, xbox_BridgeNothing},
    {92, xbox_BridgeNothing},
    {247, bridge_ObReferenceObjectByName},
    {359, xbox_BridgeNothing},
};
const KernelBridgeTable kernel_bridges_io = {io_rows, sizeof io_rows / sizeof io_rows[0]};
