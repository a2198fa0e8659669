// Bridges of the run-time library, the Xc crypto services, the Xe sections and the Nt, Ob and
// Rtl members that only take their arguments or answer with fixed words.
#include "guest/guest_access.h"
#include "kernel/bridges/bridge_table.h"
#include "kernel/kernel.h"
#include "kernel/kernel_log.h"
#include "kernel/memory/heap.h"
#include "kernel/services/crypto.h"
#include "kernel/services/format.h"
#include "kernel/services/rtl.h"
#include "kernel/services/time.h"
#include "kernel/xbox_status.h"

#include <atomic>
#include <cstdio>

// ---- run-time library and crypto: arguments in order, the service's EAX (EDX:EAX) ----

static void bridge_RtlAnsiStringToUnicodeString(void) { xbox_Return(xbox_RtlAnsiStringToUnicodeString(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlUnicodeStringToAnsiString(void) { xbox_Return(xbox_RtlUnicodeStringToAnsiString(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlAppendStringToString(void) { xbox_Return(xbox_RtlAppendStringToString(xbox_Arg(0), xbox_Arg(1))); }
static void bridge_RtlAppendUnicodeStringToString(void) { xbox_Return(xbox_RtlAppendUnicodeStringToString(xbox_Arg(0), xbox_Arg(1))); }
static void bridge_RtlAppendUnicodeToString(void) { xbox_Return(xbox_RtlAppendUnicodeToString(xbox_Arg(0), xbox_Arg(1))); }
static void bridge_RtlCopyString(void) { xbox_Return(xbox_RtlCopyString(xbox_Arg(0), xbox_Arg(1))); }
static void bridge_RtlCopyUnicodeString(void) { xbox_Return(xbox_RtlCopyUnicodeString(xbox_Arg(0), xbox_Arg(1))); }
static void bridge_RtlUpperString(void) { xbox_Return(xbox_RtlUpperString(xbox_Arg(0), xbox_Arg(1))); }
static void bridge_RtlDowncaseUnicodeString(void) { xbox_Return(xbox_RtlDowncaseUnicodeString(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlUpcaseUnicodeString(void) { xbox_Return(xbox_RtlUpcaseUnicodeString(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlCompareString(void) { xbox_Return(xbox_RtlCompareString(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlCompareUnicodeString(void) { xbox_Return(xbox_RtlCompareUnicodeString(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlEqualString(void) { xbox_Return(xbox_RtlEqualString(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlEqualUnicodeString(void) { xbox_Return(xbox_RtlEqualUnicodeString(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlInitAnsiString(void) { xbox_Return(xbox_RtlInitAnsiString(xbox_Arg(0), xbox_Arg(1))); }
static void bridge_RtlInitUnicodeString(void) { xbox_Return(xbox_RtlInitUnicodeString(xbox_Arg(0), xbox_Arg(1))); }
static void bridge_RtlCreateUnicodeString(void) { xbox_Return(xbox_RtlCreateUnicodeString(xbox_Arg(0), xbox_Arg(1))); }
static void bridge_RtlFreeAnsiString(void) { xbox_Return(xbox_RtlFreeAnsiString(xbox_Arg(0))); }
static void bridge_RtlFreeUnicodeString(void) { xbox_Return(xbox_RtlFreeUnicodeString(xbox_Arg(0))); }
static void bridge_RtlMultiByteToUnicodeN(void) { xbox_Return(xbox_RtlMultiByteToUnicodeN(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2), xbox_Arg(3), xbox_Arg(4))); }
static void bridge_RtlMultiByteToUnicodeSize(void) { xbox_Return(xbox_RtlMultiByteToUnicodeSize(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlUnicodeToMultiByteN(void) { xbox_Return(xbox_RtlUnicodeToMultiByteN(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2), xbox_Arg(3), xbox_Arg(4))); }
static void bridge_RtlUnicodeToMultiByteSize(void) { xbox_Return(xbox_RtlUnicodeToMultiByteSize(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlUpcaseUnicodeToMultiByteN(void) { xbox_Return(xbox_RtlUpcaseUnicodeToMultiByteN(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2), xbox_Arg(3), xbox_Arg(4))); }
static void bridge_RtlDowncaseUnicodeChar(void) { xbox_Return(xbox_RtlDowncaseUnicodeChar(xbox_Arg(0))); }
static void bridge_RtlUpcaseUnicodeChar(void) { xbox_Return(xbox_RtlUpcaseUnicodeChar(xbox_Arg(0))); }
static void bridge_RtlLowerChar(void) { xbox_Return(xbox_RtlLowerChar(xbox_Arg(0))); }
static void bridge_RtlUpperChar(void) { xbox_Return(xbox_RtlUpperChar(xbox_Arg(0))); }
static void bridge_RtlCharToInteger(void) { xbox_Return(xbox_RtlCharToInteger(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlUnicodeStringToInteger(void) { xbox_Return(xbox_RtlUnicodeStringToInteger(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlIntegerToChar(void) { xbox_Return(xbox_RtlIntegerToChar(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2), xbox_Arg(3))); }
static void bridge_RtlIntegerToUnicodeString(void) { xbox_Return(xbox_RtlIntegerToUnicodeString(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlCompareMemory(void) { xbox_Return(xbox_RtlCompareMemory(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlCompareMemoryUlong(void) { xbox_Return(xbox_RtlCompareMemoryUlong(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlFillMemory(void) { xbox_Return(xbox_RtlFillMemory(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlZeroMemory(void) { xbox_Return(xbox_RtlZeroMemory(xbox_Arg(0), xbox_Arg(1))); }
static void bridge_RtlMoveMemory(void) { xbox_Return(xbox_RtlMoveMemory(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_READ_PORT_BUFFER_UCHAR(void) { xbox_Return(xbox_READ_PORT_BUFFER_UCHAR(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_READ_PORT_BUFFER_USHORT(void) { xbox_Return(xbox_READ_PORT_BUFFER_USHORT(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_READ_PORT_BUFFER_ULONG(void) { xbox_Return(xbox_READ_PORT_BUFFER_ULONG(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlExtendedIntegerMultiply(void) { xbox_Return64(xbox_RtlExtendedIntegerMultiply(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlExtendedLargeIntegerDivide(void) { xbox_Return64(xbox_RtlExtendedLargeIntegerDivide(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2), xbox_Arg(3))); }
static void bridge_RtlExtendedMagicDivide(void) { xbox_Return64(xbox_RtlExtendedMagicDivide(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2), xbox_Arg(3))); }
static void bridge_RtlUlongByteSwap(void) { xbox_Return(xbox_RtlUlongByteSwap(xbox_Arg(0))); }
static void bridge_RtlUshortByteSwap(void) { xbox_Return(xbox_RtlUshortByteSwap(xbox_Arg(0))); }
static void bridge_RtlTimeFieldsToTime(void) { xbox_Return(xbox_RtlTimeFieldsToTime(xbox_Arg(0), xbox_Arg(1))); }
static void bridge_RtlTimeToTimeFields(void) { xbox_Return(xbox_RtlTimeToTimeFields(xbox_Arg(0), xbox_Arg(1))); }
static void bridge_RtlNtStatusToDosError(void) { xbox_Return(xbox_RtlNtStatusToDosError(xbox_Arg(0))); }
static void bridge_RtlAssert(void) { xbox_Return(xbox_RtlAssert(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlRipGuest(void) { xbox_Return(xbox_RtlRipGuest(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_RtlRaiseException(void) { xbox_Return(xbox_RtlRaiseException(xbox_Arg(0))); }
static void bridge_RtlRaiseStatus(void) { xbox_Return(xbox_RtlRaiseStatus(xbox_Arg(0))); }
static void bridge_RtlCaptureContext(void) { xbox_Return(xbox_RtlCaptureContext(xbox_Arg(0))); }
static void bridge_XcSHAInit(void) { xbox_Return(xbox_XcSHAInit(xbox_Arg(0))); }
static void bridge_XcSHAUpdate(void) { xbox_Return(xbox_XcSHAUpdate(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_XcSHAFinal(void) { xbox_Return(xbox_XcSHAFinal(xbox_Arg(0), xbox_Arg(1))); }
static void bridge_XcRC4Key(void) { xbox_Return(xbox_XcRC4Key(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_XcRC4Crypt(void) { xbox_Return(xbox_XcRC4Crypt(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_XcHMAC(void) { xbox_Return(xbox_XcHMAC(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2), xbox_Arg(3), xbox_Arg(4), xbox_Arg(5), xbox_Arg(6))); }
static void bridge_XcPKEncPublic(void) { xbox_Return(xbox_XcPKEncPublic(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_XcPKDecPrivate(void) { xbox_Return(xbox_XcPKDecPrivate(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_XcPKGetKeySize(void) { xbox_Return(xbox_XcPKGetKeySize(xbox_Arg(0))); }
static void bridge_XcVerifyPKCS1Signature(void) { xbox_Return(xbox_XcVerifyPKCS1Signature(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }
static void bridge_XcModExp(void) { xbox_Return(xbox_XcModExp(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2), xbox_Arg(3), xbox_Arg(4))); }
static void bridge_XcFurtherService(void) { xbox_Return(xbox_XcFurtherService()); }

static void bridge_RtlFillMemoryUlong(void) { xbox_RtlFillMemoryUlong(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2)); }
static void bridge_RtlUnwind(void) { xbox_RtlUnwind(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2), xbox_Arg(3)); }

// The variadic prints read their arguments where the caller pushed them, after the fixed ones.
static void bridge_RtlSnprintf(void) {
  xbox_Return(xbox_RtlSnprintf(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2), guest_state().esp + 12));
}
static void bridge_RtlSprintf(void) { xbox_Return(xbox_RtlSprintf(xbox_Arg(0), xbox_Arg(1), guest_state().esp + 8)); }
static void bridge_RtlVsnprintf(void) {
  xbox_Return(xbox_RtlVsnprintf(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2), xbox_Arg(3)));
}
static void bridge_RtlVsprintf(void) { xbox_Return(xbox_RtlVsprintf(xbox_Arg(0), xbox_Arg(1), xbox_Arg(2))); }

static void bridge_ClearTwoWords(void) {
  for (uint32_t k = 0; k < 2; k++)
    xbox_ArgPut32(k, 0);
  xbox_Return(0);
}

static std::atomic<uint32_t> shared_zero_block{0};

static void bridge_SharedZeroBlock(void) {
  uint32_t va = shared_zero_block.load();
  if (!va) {
    va = xbox_GuestAlloc(16, 16);
    uint32_t none = 0;
    if (va && !shared_zero_block.compare_exchange_strong(none, va)) {
      xbox_GuestFree(va);
      va = none;
    }
  }
  xbox_Return(va);
}

// ---- Nt and Ob members with fixed answers ----

static void store_placeholder(uint32_t value) {
  xbox_ArgPut32(0, value);
  xbox_Return(0);
}
static void bridge_CreatePlaceholder(void) { store_placeholder(0xBEEF0010); }
static void bridge_OpenPlaceholder(void) { store_placeholder(0xDEAD0001); }

static void bridge_NtSetSystemTime(void) {
  const uint64_t *new_time = (const uint64_t *)xbox_ArgPtr(0, 8);
  uint64_t previous = 0;
  uint32_t status = xbox_NtSetSystemTime(new_time ? *new_time : 0, &previous);
  if (uint64_t *out = (uint64_t *)xbox_ArgPtr(1, 8)) *out = previous;
  xbox_Return(status);
}

static void object_word(uint32_t offset) {
  uint32_t at = xbox_KernelDataBlock() + offset;
  if (guest_range_ok(at, 4)) guest_write32(at, at);
  xbox_Return(at);
}
static void bridge_ObjectWord1344(void) { object_word(1344); }
static void bridge_ObjectWord1352(void) { object_word(1352); }
static void bridge_ObjectWord1360(void) { object_word(1360); }

// ---- Xe sections: the reference count at +24 of the section header ----

static void section_reference(bool load) {
  uint32_t header = xbox_Arg(0);
  if (!header) return xbox_Return(XBOX_STATUS_INVALID_PARAMETER);
  uint8_t *record = (uint8_t *)guest_ptr(header, 28);
  if (!record) return xbox_Return(XBOX_STATUS_INVALID_PARAMETER);
  uint32_t *count = (uint32_t *)(record + 24);
  uint32_t n = __atomic_load_n(count, __ATOMIC_SEQ_CST);
  if (load) n = __atomic_add_fetch(count, 1, __ATOMIC_SEQ_CST);
  else
    while (n > 0 && !__atomic_compare_exchange_n(count, &n, n - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
  if (!load && n > 0) n--;
  if (xbox_KernelLogBudgetLasts()) {
    xbox_Print("  [XBE] Xe%sSection(0x%08X) refcount=%u\n", load ? "Load" : "Unload", header, n);
  }
  xbox_Return(0);
}
static void bridge_XeLoadSection(void) { section_reference(true); }
static void bridge_XeUnloadSection(void) { section_reference(false); }

static const KernelBridgeRow rtl_rows[] = {
    {188, bridge_CreatePlaceholder},
    {191, xbox_BridgeNothing},
    {201, xbox_BridgeNothing},
    {203, bridge_OpenPlaceholder},
    {206, xbox_BridgeNothing},
    {208, xbox_BridgeNothing},
    {209, xbox_BridgeNothing},
    {212, xbox_BridgeNothing},
    {213, xbox_BridgeNothing},
    {214, xbox_BridgeNothing},
    {216, xbox_BridgeNothing},
    {220, xbox_BridgeNothing},
    {223, xbox_BridgeNothing},
    {227, xbox_BridgeNothing},
    {228, bridge_NtSetSystemTime},
    {229, xbox_BridgeNothing},
    {230, xbox_BridgeNothing},
    {237, xbox_BridgeNothing},
    {239, xbox_BridgeNothing},
    {240, bridge_ObjectWord1344},
    {241, xbox_BridgeNothing},
    {242, xbox_BridgeNothing},
    {243, xbox_BridgeNothing},
    {244, xbox_BridgeNothing},
    {245, bridge_ObjectWord1352},
    {248, xbox_BridgeNothing},
    {249, bridge_ObjectWord1360},
    {250, xbox_BridgeNothing},
    {251, xbox_BridgeNothing},
    {252, xbox_BridgeOne},
    {253, xbox_BridgeNothing},
    {257, xbox_BridgeNothing},
    {260, bridge_RtlAnsiStringToUnicodeString},
    {261, bridge_RtlAppendStringToString},
    {262, bridge_RtlAppendUnicodeStringToString},
    {263, bridge_RtlAppendUnicodeToString},
    {264, bridge_RtlAssert},
    {265, bridge_RtlCaptureContext},
    {266, xbox_BridgeNothing},
    {267, bridge_RtlCharToInteger},
    {268, bridge_RtlCompareMemory},
    {269, bridge_RtlCompareMemoryUlong},
    {270, bridge_RtlCompareString},
    {271, bridge_RtlCompareUnicodeString},
    {272, bridge_RtlCopyString},
    {273, bridge_RtlCopyUnicodeString},
    {274, bridge_RtlCreateUnicodeString},
    {275, bridge_RtlDowncaseUnicodeChar},
    {276, bridge_RtlDowncaseUnicodeString},
    {279, bridge_RtlEqualString},
    {280, bridge_RtlEqualUnicodeString},
    {281, bridge_RtlExtendedIntegerMultiply},
    {282, bridge_RtlExtendedLargeIntegerDivide},
    {283, bridge_RtlExtendedMagicDivide},
    {284, bridge_RtlFillMemory},
    {285, bridge_RtlFillMemoryUlong},
    {286, bridge_RtlFreeAnsiString},
    {287, bridge_RtlFreeUnicodeString},
    {288, bridge_ClearTwoWords},
    {289, bridge_RtlInitAnsiString},
    {290, bridge_RtlInitUnicodeString},
    {292, bridge_RtlIntegerToChar},
    {293, bridge_RtlIntegerToUnicodeString},
    {296, bridge_RtlLowerChar},
    {297, xbox_BridgeNothing},
    {298, bridge_RtlMoveMemory},
    {299, bridge_RtlMultiByteToUnicodeN},
    {300, bridge_RtlMultiByteToUnicodeSize},
    {301, bridge_RtlNtStatusToDosError},
    {302, bridge_RtlRaiseException},
    {303, bridge_RtlRaiseStatus},
    {304, bridge_RtlTimeFieldsToTime},
    {305, bridge_RtlTimeToTimeFields},
    {307, bridge_RtlUlongByteSwap},
    {308, bridge_RtlUnicodeStringToAnsiString},
    {309, bridge_RtlUnicodeStringToInteger},
    {310, bridge_RtlUnicodeToMultiByteN},
    {311, bridge_RtlUnicodeToMultiByteSize},
    {312, bridge_RtlUnwind},
    {313, bridge_RtlUpcaseUnicodeChar},
    {314, bridge_RtlUpcaseUnicodeString},
    {315, bridge_RtlUpcaseUnicodeToMultiByteN},
    {316, bridge_RtlUpperChar},
    {317, bridge_RtlUpperString},
    {318, bridge_RtlUshortByteSwap},
    {319, xbox_BridgeNothing},
    {320, bridge_RtlZeroMemory},
    {321, bridge_SharedZeroBlock},
    {327, bridge_XeLoadSection},
    {328, bridge_XeUnloadSection},
    {329, bridge_READ_PORT_BUFFER_UCHAR},
    {330, bridge_READ_PORT_BUFFER_USHORT},
    {331, bridge_READ_PORT_BUFFER_ULONG},
    {332, xbox_BridgeNothing},
    {333, xbox_BridgeNothing},
    {334, xbox_BridgeNothing},
    {335, bridge_XcSHAInit},
    {336, bridge_XcSHAUpdate},
    {337, bridge_XcSHAFinal},
    {338, bridge_XcRC4Key},
    {339, bridge_XcRC4Crypt},
    {340, bridge_XcHMAC},
    {341, bridge_XcPKEncPublic},
    {342, bridge_XcPKDecPrivate},
    {343, bridge_XcPKGetKeySize},
    {344, bridge_XcVerifyPKCS1Signature},
    {345, bridge_XcModExp},
    {346, bridge_XcFurtherService},
    {347, bridge_XcFurtherService},
    {348, bridge_XcFurtherService},
    {349, bridge_XcFurtherService},
    {350, bridge_XcFurtherService},
    {351, bridge_XcFurtherService},
    {352, bridge_RtlRipGuest},
    {361, bridge_RtlSnprintf},
    {362, bridge_RtlSprintf},
    {363, bridge_RtlVsnprintf},
    {364, bridge_RtlVsprintf},
};

const KernelBridgeTable kernel_bridges_rtl = {rtl_rows, sizeof rtl_rows / sizeof rtl_rows[0]};
