// The host kernel layer: the Xbox kernel's exports as host functions, called through one gate.
//
// ---- index: the headers other layers, tools and benchmarks use ----
//   kernel/kernel.h                      the call path, import binding, callbacks, start and stop (here)
//   kernel/call/hooks.h                  calls out to start-up: firmware return, path observer, video
//   kernel/memory/layout.h               the guest address space and the executable loaded into it
//   kernel/memory/heap.h                 the guest heap, the contiguous arena and guest thread stacks
//   kernel/threads/cpu_lock.h            the guest CPU lock around translated code
//   kernel/sync/critical_sections.h      guest critical sections on recursive host locks
//   kernel/files/paths.h                 Xbox paths to host folders
//   kernel/files/symlinks.h              the I/O manager's symbolic-link table
//   kernel/files/files.h                 open files behind guest handles and the Nt file services
//   kernel/services/exec.h               the executive and hardware-abstraction services
//   kernel/services/format.h             the formatted print on guest arguments
//   kernel/services/crypto.h             SHA-1, HMAC-SHA1 and RC4 on the guest's records
//   kernel/hardware/register_thread.h    the register thread that keeps device registers looking alive
//   kernel/diagnostics/waits_watchdog.h  the guest-waits watchdog and its report
// The other headers are the layer's own, by area: call/ (gate, binding, handles), memory/, sync/,
// threads/, files/, services/ (run-time library, crypto, clocks, text), bridges/ (one table per
// topic), diagnostics/ (debug service, watchdog), hardware/; kernel_log.h holds the layer's log
// and its stderr writer, xbox_status.h the values handed to the guest.
//
// The kernel call path and the binding of the executable's kernel imports.
//
// After binding, every function import of the executable holds a synthetic guest address
// 0xFE000000 + 4 x slot. Translated code calls it indirectly; the resolve chain ends in
// xbox_KernelThunkResolve, which notes the slot for the calling thread and hands out
// xbox_KernelCallGate. The gate releases the guest CPU lock, pops the return address, runs the
// slot's bridge and pops the ordinal's stdcall argument bytes, as the Xbox kernel would.
//
// Bridge convention: a bridge is a GuestFn. When it runs the return address is already off the
// guest stack, so argument k is the u32 at guest [ESP + 4k]; it leaves its result in EAX (and EDX
// for 64-bit results) and never moves ESP: the dispatcher removes the argument bytes.
#pragma once
#include <cstdint>

#include "guest/guest_state.h"

enum : uint32_t {
  KERNEL_SLOT_COUNT = 378,             // the kernel's ordinals 1..378
  KERNEL_THUNK_BASE = 0xFE000000,      // guest address of slot 0
  KERNEL_THUNK_END = 0xFE0005E8,       // one past the last synthetic address
  KERNEL_DEFAULT_THUNK_TABLE = 0x36B7C0,
  KERNEL_EXTRA_THUNKS = 16,            // further import entries directly below the table
  KERNEL_DATA_BYTES = 1792,            // KernelDataBlock bytes in use
  KERNEL_DEFAULT_LOG_BUDGET = 200,
  KERNEL_SUMMARY_MS = 2000,
  KERNEL_SUMMARY_MIN_CALLS = 200,
  KERNEL_CMDLINE_BLOCK_BYTES = 7168,
  KERNEL_CMDLINE_MAX = 3071,
};

// ---- the slot tables (written by the binding, read by the gate) ----
struct KernelSlotTable {
  GuestFn bridge[KERNEL_SLOT_COUNT];      // null: the ordinal has no bridge
  uint32_t ordinal[KERNEL_SLOT_COUNT];    // 0: the slot is not bound
  uint32_t arg_bytes[KERNEL_SLOT_COUNT];  // stdcall argument bytes removed after the bridge
  uint8_t no_size[KERNEL_SLOT_COUNT];     // the ordinal has no argument size (arg_bytes is 0)
};
const KernelSlotTable *xbox_KernelSlots(void);
void xbox_KernelSlotBind(uint32_t slot, uint32_t ordinal);  // slot gets the ordinal's bridge and sizes (slot < 378)
// Slot served by a given bridge and argument size (tests' own bridges; no-size flag clear).
void xbox_KernelSlotSet(uint32_t slot, uint32_t ordinal, GuestFn bridge, uint32_t arg_bytes);
void xbox_KernelSlotsClear(void);                          // every slot unbound (tests, and before binding)

// ---- per-thread kernel state ----
// The gate's words (return address, lock held, in guest, call depth) are the thread's
// GuestKernelWords beside its GuestState; the rest lives here.
struct KernelApcEntry {
  uint32_t routine, context, io_status;
};
enum : uint32_t { KERNEL_APC_RING = 64, KERNEL_OBJECT_NAME_BYTES = 65536 };
struct KernelThreadState {
  uint32_t worker_stack_top = 0;       // top of the guest stack a worker thread owns (0 = none)
  uint32_t worker = 0;                 // 1 on a host thread started for a guest thread after the first
  int32_t kernel_slot = -1;            // import slot of the call being resolved
  uint32_t apc_count = 0;              // entries waiting in the file-I/O APC ring
  uint32_t pending_thread_record = 0;  // thread record prepared for the next worker this thread starts
  uint32_t pending_tls_bytes = 0;      // the TLS data size the title asked for that worker
  uint32_t apc_head = 0;               // oldest entry of the APC ring
  KernelApcEntry apc_ring[KERNEL_APC_RING] = {};
  char object_name[KERNEL_OBJECT_NAME_BYTES] = {};  // the last guest object name a bridge read
};
extern constinit thread_local KernelThreadState kernel_thread;

// ---- the call path ----
GuestFn xbox_KernelThunkResolve(uint32_t target);  // 0xFE000000..0xFE0005E7: notes the slot, gives the gate; else null
void xbox_KernelCallGate(void);    // the host function of every kernel import
void xbox_KernelDispatch(void);    // the gate's body for the noted slot; called only by the gate
bool xbox_KernelLogBudgetLasts(void);  // the total of kernel calls is still within the per-call log budget
bool xbox_KernelLogHalfBudgetLasts(void);  // the total is still within half of it
uint64_t xbox_KernelCallCount(uint32_t ordinal);  // calls of one ordinal so far (0 for 378 and above)
uint64_t xbox_KernelCallTotal(void);
void xbox_KernelCallStateReset(void);  // counters, warnings, summary and the environment read afresh (tests)

// ---- outward calls (registered once by boot; the kernel never names the layers above it) ----
struct KernelCallbacks {
  GuestFn (*host_function)(uint32_t va);   // the current program's translation at va, or null
  GuestFn (*icall_override)(uint32_t va);  // the current program's replacement for va, or null
  void (*waits_report)(void);              // the current program's report of long guest waits
  const char *(*data_folder)(void);        // the data folder, ending with a separator
};
void xbox_KernelSetCallbacks(const KernelCallbacks *callbacks);  // kept, not copied; null removes them
const KernelCallbacks *xbox_KernelGetCallbacks(void);            // never null (empty record when none)
GuestFn xbox_GuestRoutine(uint32_t va);  // host_function, then icall_override, then the kernel's thunks; null when none

// ---- import binding and kernel data ----
void xbox_SetThunkTable(uint32_t va, uint32_t count);  // 0 address ignored; 0 count keeps the old; clamped to 378
void xbox_GetThunkTable(uint32_t *va, uint32_t *count);  // either pointer may be null
void xbox_BindKernelThunks(void);  // rewrites the import table in guest memory; enters guest code on this thread
void xbox_InitKernelData(void);    // fills KernelDataBlock (and the RECOMP_CMDLINE launch block)
uint32_t xbox_KernelDataBlock(void);            // guest address of KernelDataBlock
uint32_t xbox_DataExportVa(uint32_t ordinal);   // the datum's guest address, 0 for a function ordinal
GuestFn xbox_BridgeForOrdinal(uint32_t ordinal);  // null for data exports and ordinals not bridged yet
int stdcall_args_for_ordinal(uint32_t ordinal);   // argument bytes, -1 when the ordinal has no size

// ---- life cycle of the host kernel layer ----
void xbox_KernelInit(void);      // opens xbox_kernel.log, reads XBOX_LOG_LEVEL, registers the guest link
void xbox_KernelShutdown(void);  // closes the log; later lines go to stderr
void xbox_KernelSetDataFolder(const char *folder);  // the log's fallback folder when no callbacks give one
