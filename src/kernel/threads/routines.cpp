// Guest routine calls, worker threads, APCs, DPCs, interrupts and timers.
#include "kernel/threads/routines.h"

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <SDL2/SDL.h>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/report.h"
#include "kernel/kernel.h"
#include "kernel/kernel_log.h"
#include "kernel/memory/heap.h"
#include "kernel/memory/layout.h"
#include "kernel/services/time.h"
#include "kernel/sync/shadows.h"
#include "kernel/sync/sync.h"
#include "kernel/threads/cpu_lock.h"
#include "kernel/threads/threads.h"
#include "kernel/xbox_status.h"

// ---- guest routines on this thread ----

static void push32(GuestState &g, uint32_t v) {
  g.esp -= 4;
  guest_write32(g.esp, v);
}

// Calls fn with the words already pushed (last argument first) and a return address of 0, then
// puts ESP back where it was before the pushes.
static void call_pushed(GuestFn fn, uint32_t esp_before) {
  GuestState &g = guest_state();
  push32(g, 0);
  g.ebp_shadow = g.esp;
  fn();
  g.esp = esp_before;
}

void xbox_CallGuest3(GuestFn fn, uint32_t a1, uint32_t a2, uint32_t a3) {
  GuestState &g = guest_state();
  uint32_t esp = g.esp;
  push32(g, a3);
  push32(g, a2);
  push32(g, a1);
  call_pushed(fn, esp);
}

void xbox_CallGuest(GuestFn fn, uint32_t a1, uint32_t a2) {
  GuestState &g = guest_state();
  uint32_t esp = g.esp;
  push32(g, a2);
  push32(g, a1);
  call_pushed(fn, esp);
}

uint32_t xbox_NewTib(void) {
  const MemoryLayoutInfo *layout = xbox_MemoryLayout();
  uint32_t tls_size = layout && layout->tls_template ? layout->tls_size : 0;
  uint32_t block = xbox_GuestAlloc(TIB_HEAD_BYTES + tls_size + 64, 16);
  if (!block) return 0;
  if (guest_ptr(GUEST_TIB_VA, TIB_HEAD_BYTES))
    memcpy(guest_ptr(block, TIB_HEAD_BYTES), guest_ptr(GUEST_TIB_VA, TIB_HEAD_BYTES), TIB_HEAD_BYTES);
  uint32_t past_tls = block + TIB_HEAD_BYTES + tls_size;
  if (tls_size && guest_ptr(layout->tls_template, tls_size)) {
    memcpy(guest_ptr(block + TIB_HEAD_BYTES, tls_size), guest_ptr(layout->tls_template, tls_size), tls_size);
    guest_write32(block + TIB_HEAD_BYTES, past_tls);
  }
  guest_write32(block, 0xFFFFFFFF);  // end of the SEH chain
  guest_write32(block + 4, past_tls);
  return block;
}

// ---- worker threads ----

struct WorkerParameter {
  GuestFn routine;
  uint32_t context1, context2, stack_top, thread_record, tls_bytes;
};

// The worker's own TLS data, pointed to by its thread record's +40 (the boot thread's is at
// 0x700000): a zero-filled guest heap block of the size the title asked for, at least the
// executable's TLS block, 16-aligned; 0 when the heap is full (the record keeps the copied word).
static uint32_t worker_tls_data(uint32_t record, uint32_t asked) {
  if (!record || !guest_range_ok(record + THREAD_RECORD_TLS_OFFSET, 4)) return 0;
  const MemoryLayoutInfo *layout = xbox_MemoryLayout();
  uint32_t template_bytes = layout && layout->tls_template ? layout->tls_size : 0;
  uint64_t bytes = asked > template_bytes ? asked : template_bytes;
  bytes = (bytes + 15) & ~15ull;
  if (!bytes) bytes = 16;
  if (bytes > WORKER_TLS_LIMIT) return 0;
  uint32_t data = xbox_GuestAlloc((uint32_t)bytes, 16);
  if (data) guest_write32(record + THREAD_RECORD_TLS_OFFSET, data);
  return data;
}

struct WorkerExitJump {
  jmp_buf at;
  uint32_t status;
  bool armed;
};
static constinit thread_local WorkerExitJump worker_exit = {};

static int worker_start(void *user) {
  WorkerParameter p = *(WorkerParameter *)user;
  delete (WorkerParameter *)user;
  xbox_ThreadAttach();
  kernel_thread.worker = 1;
  kernel_thread.worker_stack_top = p.stack_top;
  GuestState &g = guest_state();
  g.esp = p.stack_top;
  uint32_t tib = xbox_NewTib();
  uint32_t tls_data = 0;
  if (tib) {
    g.fs_base = tib;
    if (p.thread_record) guest_write32(tib + TIB_RECORD_OFFSET, p.thread_record);
    tls_data = worker_tls_data(p.thread_record, p.tls_bytes);
  } else {
    xbox_Print("  [KERNEL] worker thread has no TIB of its own; it shares the main thread's\n");
  }
  uint32_t status = 0;
  worker_exit.armed = true;
  if (setjmp(worker_exit.at) == 0) {
    xbox_GuestEnter();
    xbox_CallGuest(p.routine, p.context1, p.context2);
    xbox_GuestLeave();
    xbox_Print("  [KERNEL] worker thread returned (eax=0x%08X)\n", g.eax);
    xbox_StackFree(kernel_thread.worker_stack_top);
    kernel_thread.worker_stack_top = 0;
  } else {
    status = worker_exit.status;  // xbox_WorkerExit freed the stack and dropped the lock
  }
  worker_exit.armed = false;
  kernel_thread.apc_count = 0;  // APCs still queued die with the thread
  if (tls_data) {
    guest_write32(p.thread_record + THREAD_RECORD_TLS_OFFSET, 0);  // the record outlives the thread
    xbox_GuestFree(tls_data);
  }
  if (tib) xbox_GuestFree(tib);
  xbox_ThreadDetach();
  return (int)status;
}

HostThread *xbox_WorkerCreateEx(GuestFn routine, uint32_t context1, uint32_t context2, uint32_t stack_top,
                                bool suspended) {
  WorkerParameter *p = new WorkerParameter{routine, context1, context2, stack_top,
                                           kernel_thread.pending_thread_record, kernel_thread.pending_tls_bytes};
  kernel_thread.pending_thread_record = 0;
  kernel_thread.pending_tls_bytes = 0;
  HostThread *t = host_thread_create_ex("guest worker", worker_start, p, WORKER_HOST_STACK, suspended);
  if (!t) delete p;
  return t;
}

HostThread *xbox_WorkerCreate(GuestFn routine, uint32_t context1, uint32_t context2, uint32_t stack_top) {
  return xbox_WorkerCreateEx(routine, context1, context2, stack_top, false);
}

bool xbox_IsWorker(void) { return kernel_thread.worker != 0 && worker_exit.armed; }

void xbox_WorkerExit(uint32_t status) {
  xbox_StackFree(kernel_thread.worker_stack_top);
  kernel_thread.worker_stack_top = 0;
  xbox_GuestLeave();
  guest_kernel_words().call_depth = 0;
  if (worker_exit.armed) {
    worker_exit.status = status;
    longjmp(worker_exit.at, 1);
  }
  xbox_ThreadDetach();
  host_thread_exit(status);
}

// ---- file-I/O APCs ----

void xbox_RunApc(uint32_t routine, uint32_t context, uint32_t io_status) {
  GuestFn fn = routine ? xbox_GuestRoutine(routine) : nullptr;
  if (!fn) {
    uint32_t offset = routine - KERNEL_THUNK_BASE;
    uint32_t ordinal = offset < KERNEL_THUNK_END - KERNEL_THUNK_BASE ? xbox_KernelSlots()->ordinal[offset >> 2] : 0;
    xbox_Print("  [KERNEL] file I/O APC 0x%08X unresolved (kernel ordinal %u)\n", routine, ordinal);
    return;
  }
  xbox_CallGuest3(fn, context, io_status, 0);
}

static void run_apc_locked(const KernelApcEntry &e) {
  int took = xbox_GuestLockTake();
  xbox_RunApc(e.routine, e.context, e.io_status);
  xbox_GuestLockGive(took);
}

void xbox_IoComplete(HostObject *event, uint32_t routine, uint32_t context, uint32_t io_status) {
  if (event) host_event_set(event);
  if (!routine) return;
  KernelThreadState &k = kernel_thread;
  if (k.apc_count >= KERNEL_APC_RING) {
    static ReportCounter reported;
    if (report_once(&reported)) xbox_Print("  [KERNEL] file I/O APC queue full; delivering inline\n");
    run_apc_locked({routine, context, io_status});
    return;
  }
  k.apc_ring[(k.apc_head + k.apc_count) % KERNEL_APC_RING] = {routine, context, io_status};
  k.apc_count++;
}

uint32_t xbox_ApcDrain(void) {
  KernelThreadState &k = kernel_thread;
  uint32_t n = k.apc_count, ran = 0;
  for (; ran < n && k.apc_count > 0; ran++) {
    KernelApcEntry e = k.apc_ring[k.apc_head];
    k.apc_head = (k.apc_head + 1) % KERNEL_APC_RING;
    k.apc_count--;
    run_apc_locked(e);
  }
  return ran;
}

bool xbox_AlertableApcsRan(uint32_t alertable) {
  if (!alertable || !kernel_thread.apc_count || !xbox_ApcDrain()) return false;
  guest_state().eax = XBOX_STATUS_USER_APC;
  return true;
}

// ---- DPCs and interrupts ----

// Runs fn with the pushed words at IRQL level under the guest lock; the routine's EAX.
static uint32_t run_raised(GuestFn fn, uint32_t esp, uint8_t level) {
  uint8_t previous = xbox_IrqlSwap(level);
  int took = xbox_GuestLockTake();
  call_pushed(fn, esp);
  xbox_GuestLockGive(took);
  xbox_IrqlSet(previous);
  return guest_state().eax;
}

int xbox_RunDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  if (!dpc || !guest_ptr(dpc, 28)) return 0;
  uint32_t routine = guest_read32(dpc + 12);
  if (!routine) return 0;
  GuestFn fn = xbox_GuestRoutine(routine);
  if (!fn) {
    xbox_Print("  [KERNEL] DPC routine 0x%08X not in dispatch\n", routine);
    return 0;
  }
  guest_write32(dpc + 20, argument1);
  guest_write32(dpc + 24, argument2);
  GuestState &g = guest_state();
  uint32_t esp = g.esp;
  push32(g, argument2);
  push32(g, argument1);
  push32(g, guest_read32(dpc + 16));
  push32(g, dpc);
  run_raised(fn, esp, 2);
  return 1;
}

void xbox_DpcDrain(void) {
  DpcEntry e;
  while (xbox_DpcTake(&e)) xbox_RunDpc(e.dpc, e.argument1, e.argument2);
}

static std::atomic<uint32_t> interrupts[INTERRUPT_VECTORS];

void xbox_InterruptConnect(uint32_t vector, uint32_t interrupt) {
  if (vector < INTERRUPT_VECTORS) interrupts[vector].store(interrupt);
}

uint32_t xbox_InterruptForVector(uint32_t vector) {
  return vector < INTERRUPT_VECTORS ? interrupts[vector].load() : 0;
}

int xbox_RunIsr(uint32_t vector) {
  uint32_t interrupt = xbox_InterruptForVector(vector);
  if (!interrupt || !guest_ptr(interrupt, 8)) return -1;
  uint32_t routine = guest_read32(interrupt);
  GuestFn fn = routine ? xbox_GuestRoutine(routine) : nullptr;
  if (!fn) return -1;
  GuestState &g = guest_state();
  uint32_t esp = g.esp;
  push32(g, guest_read32(interrupt + 4));
  push32(g, interrupt);
  return (int)(run_raised(fn, esp, 16) & 1);
}

// ---- timers ----

struct TimerEntry {
  uint32_t timer, dpc;
  uint64_t due_ms;
  uint32_t period;
};

static HostMutex *timer_lock(void) {
  static HostMutex *m = host_mutex_create();
  return m;
}
// Never destroyed: the timer thread runs until the process ends. Timer 0 marks a free entry.
static std::vector<TimerEntry> &timer_table = *new std::vector<TimerEntry>;
static std::atomic<bool> timers_started{false}, timer_stop{false};
static HostThread *timer_thread = nullptr;
static uint64_t vblank_last_ms = 0;
static ReportCounter vblank_reports;
static int vblank_switch = -1;  // RECOMP_VBLANK present; -1 until read

static void signal_timer_shadow(uint32_t timer, bool set) {
  HostObject *shadow = xbox_ShadowLookup(timer);
  if (!shadow) return;
  if (set) host_event_set(shadow);
  else host_event_reset(shadow);
  host_object_close(shadow);
}

static void vblank_tick(uint64_t now) {
  if (vblank_switch < 0) vblank_switch = getenv("RECOMP_VBLANK") != nullptr;
  if (!vblank_switch || now - vblank_last_ms < 16 || !xbox_InterruptForVector(3)) return;
  vblank_last_ms = now;
  if (guest_ptr(0xFD600100, 4)) guest_write32(0xFD600100, guest_read32(0xFD600100) | 1);
  if (guest_ptr(0xFD000100, 4)) guest_write32(0xFD000100, guest_read32(0xFD000100) | (1u << 24));
  int r = xbox_RunIsr(3);
  if (report_first(&vblank_reports, 3)) {
    xbox_Print("  [NV2A] vblank -> ISR %s\n", r < 0 ? "not callable" : r ? "claimed it" : "declined it");
  }
}

void xbox_TimerTick(void) {
  vblank_tick(xbox_MsClock());
  xbox_DpcDrain();
  uint64_t now = xbox_MsClock();
  host_mutex_lock(timer_lock());
  size_t n = timer_table.size();
  host_mutex_unlock(timer_lock());
  for (size_t i = 0; i < n; i++) {
    host_mutex_lock(timer_lock());
    TimerEntry e = timer_table[i];
    bool due = e.timer && e.due_ms <= now;
    if (due) {
      if (e.period < 1) timer_table[i].timer = 0;
      else timer_table[i].due_ms = now + e.period;
    }
    host_mutex_unlock(timer_lock());
    if (!due) continue;
    if (e.dpc) xbox_RunDpc(e.dpc, 0, 0);
    // The signal state first, so a thread woken by the event already reads it set.
    if (guest_ptr(e.timer + 4, 4)) guest_write32(e.timer + 4, 1);
    signal_timer_shadow(e.timer, true);
  }
}

static int timer_thread_main(void *) {
  xbox_ThreadAttach();
  // Its guest stack comes from the guest heap, apart from the main stack's region, so a deep main
  // stack can never run into it.
  uint32_t stack = xbox_StackAlloc(64u << 10);
  if (!stack) {
    xbox_Print("  [KERNEL] timer thread has no worker stack; timer DPCs will not run\n");
    xbox_ThreadDetach();
    return 0;
  }
  uint32_t tib = xbox_NewTib();
  if (!tib) {
    xbox_Print("  [KERNEL] timer thread has no TIB; timer DPCs will not run\n");
    xbox_StackFree(stack);
    xbox_ThreadDetach();
    return 0;
  }
  guest_state().esp = stack;
  guest_state().fs_base = tib;
  while (!timer_stop.load()) {
    host_sleep(TIMER_TICK_MS, false);
    xbox_TimerTick();
  }
  xbox_GuestFree(tib);
  xbox_StackFree(stack);
  xbox_ThreadDetach();
  return 0;
}

static void timers_start(void) {
  bool expected = false;
  if (!timers_started.compare_exchange_strong(expected, true)) return;
  timer_stop.store(false);
  timer_thread = host_thread_create_ex("kernel timers", timer_thread_main, nullptr, WORKER_HOST_STACK, false);
  if (!timer_thread) xbox_Print("  [KERNEL] timer thread could not start: %s\n", SDL_GetError());
}

static uint64_t due_ms_for(int64_t due, uint64_t now) {
  if (due < 0) return now + (uint64_t)(-(due / 10000));
  if (due == 0) return now;
  uint64_t system = 0;
  xbox_SystemTimeNow(&system);
  return (uint64_t)due > system ? now + ((uint64_t)due - system) / 10000 : now;
}

int xbox_TimerSet(uint32_t timer, int64_t due, uint32_t period, uint32_t dpc) {
  timers_start();
  uint64_t now = xbox_MsClock();
  TimerEntry entry = {timer, dpc, due_ms_for(due, now), period};
  int was = 0;
  host_mutex_lock(timer_lock());
  if (timer_table.empty()) timer_table.resize(TIMER_TABLE_INITIAL);
  size_t free_at = timer_table.size();
  for (size_t i = 0; i < timer_table.size(); i++) {
    if (timer_table[i].timer == timer) {
      timer_table[i] = entry;
      was = 1;
      break;
    }
    if (!timer_table[i].timer && free_at == timer_table.size()) free_at = i;
  }
  if (!was) {
    if (free_at == timer_table.size()) {
      xbox_Log(KLOG_WARN, "SYNC", "timer table full at %u entries; growing it", (unsigned)timer_table.size());
      timer_table.resize(timer_table.size() * 2);
    }
    timer_table[free_at] = entry;
  }
  host_mutex_unlock(timer_lock());
  signal_timer_shadow(timer, false);
  guest_state().eax = (uint32_t)was;
  return was;
}

int xbox_TimerCancel(uint32_t timer) {
  if (!timers_started.load() || !timer) return 0;
  int found = 0;
  host_mutex_lock(timer_lock());
  for (TimerEntry &e : timer_table)
    if (e.timer == timer) {
      e.timer = 0;
      found = 1;
    }
  host_mutex_unlock(timer_lock());
  return found;
}

void xbox_RoutinesReset(void) {
  if (timers_started.load()) {
    timer_stop.store(true);
    if (timer_thread) host_thread_join(timer_thread);
    timer_thread = nullptr;
    timers_started.store(false);
  }
  host_mutex_lock(timer_lock());
  timer_table.clear();
  host_mutex_unlock(timer_lock());
  for (std::atomic<uint32_t> &v : interrupts) v.store(0);
  vblank_last_ms = 0;
  report_reset(&vblank_reports);
  vblank_switch = -1;
  kernel_thread.apc_count = kernel_thread.apc_head = 0;
}
