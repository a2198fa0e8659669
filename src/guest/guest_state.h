// The guest CPU state of one host thread and the per-thread block around it.
//
// Translated code, hooks, probes and kernel bridges take the calling thread's state once on entry
// (`GuestState &g = guest_state();`) and work on that thread's copy only; it is never handed
// between threads by pointer. The record is constant-initialised, so each access is a plain
// thread-local load or store with no initialisation wrapper call.
#pragma once
#include <cstdint>

// A guest host function: translated functions, hooks, probes and kernel bridges all have this
// form and work on guest_state() and guest memory alone.
typedef void (*GuestFn)(void);

// One guest xmm register: lane i is bytes 4i..4i+3, the low half is lanes 0-1, little-endian.
union Xmm128 {
  uint32_t u32[4];
  float f32[4];
  uint64_t u64[2];
};
static_assert(sizeof(Xmm128) == 16);

struct GuestState {
  uint32_t fs_base = 0x4000;    // guest address of the thread's guest thread block
  uint32_t esp = 0;
  uint32_t trap_reprotect = 0;  // the kernel's page-write trap flag; translated code never touches it
  uint32_t ebp_shadow = 0;      // EBP handed between guest host functions
  uint32_t edi = 0;
  uint32_t esi = 0;
  uint32_t ebx = 0;
  uint32_t ebp = 0;             // EBP as stored at fixed points; the live EBP is a local
  uint32_t edx = 0;
  uint32_t ecx = 0;
  uint32_t eax = 0;
  uint32_t fpu_cc = 0x4000;     // x87 condition bits in status-word positions (low 16 bits used)
  uint16_t fpu_cw = 0x037F;     // x87 control word
  uint32_t df = 0;              // direction flag: 0 forward, non-zero backward
  int32_t fpu_cmp = 0;          // last x87 compare: -1 less, 0 equal, 1 greater, 2 unordered
  uint32_t mxcsr = 0x1F80;      // SSE control and status word
  int32_t fpu_top = 0;          // x87 stack top, 0..7; ST(i) is fpu_st[(fpu_top + i) & 7]
  uint64_t mmx[8] = {};         // mm0..mm7, separate from the x87 registers
  Xmm128 xmm[8] = {};           // xmm0..xmm7
  double fpu_st[8] = {};        // x87 registers R0..R7 as host doubles
};

// The kernel emulation's per-thread words, kept beside the guest state.
struct GuestKernelWords {
  uint32_t import_slot = 0;     // import slot the call gate is about to serve
  uint32_t return_address = 0;  // guest return address the call gate popped
  int32_t holds_lock = 0;       // the thread holds the guest CPU lock
  int32_t in_guest = 0;         // the thread is running guest code
  int32_t call_depth = 0;       // nesting of kernel calls
};

// Everything a host thread that runs guest code keeps for itself.
struct GuestThreadBlock {
  GuestState state;
  GuestKernelWords kernel;
  int32_t gfx_fill_replay = 0;  // graphics recording fills the record being replayed (main thread, while rendering)
};

extern constinit thread_local GuestThreadBlock guest_thread;

// ---- access ----
inline GuestState &guest_state(void) { return guest_thread.state; }  // the calling thread's guest state
inline GuestKernelWords &guest_kernel_words(void) { return guest_thread.kernel; }  // the calling thread's kernel words
