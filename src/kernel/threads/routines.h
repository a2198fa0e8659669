// Calls from the kernel into the title: guest routines on the calling thread, host threads that
// carry guest worker threads, the per-thread file-I/O APC ring, the DPC runner and drain, the
// interrupt table and its routines, and the timer table served by the kernel's timer thread.
#pragma once
#include <cstdint>

#include "guest/guest_state.h"
#include "host/thread.h"

enum : uint32_t {
  INTERRUPT_VECTORS = 32,
  TIMER_TABLE_INITIAL = 32,            // the timer table grows past this when full
  TIMER_TICK_MS = 10,
  WORKER_HOST_STACK = 16u << 20,       // translated code recurses with the guest: deep host stacks
  TIB_HEAD_BYTES = 64,
  TIB_RECORD_OFFSET = 40,              // the thread record in a thread block
  THREAD_RECORD_TLS_OFFSET = 40,       // the thread's TLS data in its thread record
  WORKER_TLS_LIMIT = 1u << 20,         // largest TLS data given to a worker
};

// ---- guest routines on this thread ----
// Pushes a2, a1 and a return address of 0, sets ebp_shadow, calls fn, then puts ESP back.
void xbox_CallGuest(GuestFn fn, uint32_t a1, uint32_t a2);
void xbox_CallGuest3(GuestFn fn, uint32_t a1, uint32_t a2, uint32_t a3);  // the same with three arguments
// A new thread block (64 bytes of the boot block, a TLS copy, 64 zero bytes) in the guest heap; 0 when full.
uint32_t xbox_NewTib(void);

// ---- worker threads ----
// Starts a host thread running routine(context1, context2) on the guest stack at stack_top, with
// the calling thread's pending thread record; null on failure. The stack is freed when it ends.
HostThread *xbox_WorkerCreate(GuestFn routine, uint32_t context1, uint32_t context2, uint32_t stack_top);
HostThread *xbox_WorkerCreateEx(GuestFn routine, uint32_t context1, uint32_t context2, uint32_t stack_top,
                                bool suspended);
bool xbox_IsWorker(void);  // the calling thread is a worker started here
// On a worker: frees its guest stack, drops the guest lock and kernel-call depth, and ends the
// host thread with status by returning to its start (no unwinding through translated frames).
[[noreturn]] void xbox_WorkerExit(uint32_t status);

// ---- file-I/O APCs (per thread) ----
void xbox_RunApc(uint32_t routine, uint32_t context, uint32_t io_status);  // routine(context, io_status, 0)
// Sets event (when given) and queues the routine on this thread's ring (inline when it is full).
void xbox_IoComplete(HostObject *event, uint32_t routine, uint32_t context, uint32_t io_status);
uint32_t xbox_ApcDrain(void);  // runs the APCs queued so far under the guest lock; the number run
// Alertable Ke waits and delays: drains a non-empty ring; true (EAX 0xC0) when an APC ran.
bool xbox_AlertableApcsRan(uint32_t alertable);

// ---- DPCs and interrupts ----
int xbox_RunDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2);  // 1 when the routine ran (IRQL 2)
void xbox_DpcDrain(void);                            // runs every queued DPC
void xbox_InterruptConnect(uint32_t vector, uint32_t interrupt);  // vectors above 31 are ignored
uint32_t xbox_InterruptForVector(uint32_t vector);   // the connected object, 0 for none or above 31
int xbox_RunIsr(uint32_t vector);  // -1 when nothing callable is connected, else EAX & 1 (IRQL 16)

// ---- timers ----
// Sets (or resets) timer: due in 100-ns units (negative relative, positive an absolute system
// time), period in ms (0 once), dpc run when it fires. 1 when it was set already; also in EAX.
int xbox_TimerSet(uint32_t timer, int64_t due, uint32_t period, uint32_t dpc);
int xbox_TimerCancel(uint32_t timer);  // 1 when it was set
void xbox_TimerTick(void);             // one pass of the timer thread: vblank, DPC drain, due timers
void xbox_RoutinesReset(void);         // stops the timer thread, empties every table (tests)
void xbox_SystemThreadsReset(void);    // the next thread creation is the first again (tests)
