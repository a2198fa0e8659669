// The guest-waits watchdog: one set of tables per guest program, the logic shared.
#include "kernel/diagnostics/waits_watchdog.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/program_table.h"
#include "host/clock.h"
#include "host/thread.h"

// ---- the clock ----

static std::atomic<WaitsClock> waits_clock{nullptr};

void waits_set_clock(WaitsClock clock) { waits_clock.store(clock); }

uint64_t waits_now_ns(void) {
  WaitsClock c = waits_clock.load();
  return c ? c() : host_clock_ns();
}

// ---- records ----

// A thread's record index in one program's tables: -1 none yet, -2 none left for it.
struct WaitsSlot {
  int32_t index = -1;
  uint32_t generation = 0;
};

static WaitRecord *record_of(WaitsTables *t, WaitsSlot *slot) {
  uint32_t generation = t->generation.load();
  if (slot->generation != generation) *slot = WaitsSlot{-1, generation};
  if (slot->index == -1) {
    uint32_t i = t->handed_out.fetch_add(1);
    if (i >= WAITS_RECORDS) {
      slot->index = -2;
      t->handed_out.store(WAITS_RECORDS);  // keeps the counter from ever wrapping
      return nullptr;
    }
    t->records[i].thread_id = host_current_thread_id();
    slot->index = (int32_t)i;
  }
  return slot->index >= 0 ? &t->records[slot->index] : nullptr;
}

static uint32_t records_handed_out(const WaitsTables *t) {
  uint32_t n = t->handed_out.load();
  return n < WAITS_RECORDS ? n : WAITS_RECORDS;
}

// The wait kind is written last when a wait begins and read first by the report, so a record
// that shows a wait shows that wait's handles and start.
static void set_kind(WaitRecord *r, uint32_t kind) { __atomic_store_n(&r->kind, kind, __ATOMIC_RELEASE); }
static uint32_t kind_of(const WaitRecord *r) { return __atomic_load_n(&r->kind, __ATOMIC_ACQUIRE); }

static uint32_t stack_arg(uint32_t offset) { return guest_read32(guest_state().esp + offset); }

// Runs the hooked function's translation. Without one bound the call still returns as stdcall
// (the return address and argument bytes popped) with the function's failure value, so the
// guest stack stays balanced.
static void call_translation(GuestFn fn, uint32_t arg_bytes, uint32_t failure) {
  if (fn) return fn();
  GuestState &g = guest_state();
  g.eax = failure;
  g.esp += 4 + arg_bytes;
}

// ---- hooks and probes ----

static void wait_single(WaitsTables *t, WaitRecord *r) {
  if (r) {
    r->handle_count = 1;
    r->handles[0] = stack_arg(4);
    r->timeout = stack_arg(8);
    r->wait_all = 0;
    r->return_address = stack_arg(0);
    r->start_ns = waits_now_ns();
    set_kind(r, 1);
  }
  call_translation(t->translations.wait_single, 12, 0xFFFFFFFF);
  if (r) set_kind(r, 0);
}

static void wait_multiple(WaitsTables *t, WaitRecord *r) {
  if (r) {
    uint32_t count = stack_arg(4), array = stack_arg(8);
    uint32_t kept = count < WAITS_HANDLES ? count : WAITS_HANDLES;
    // The handle array is the title's pointer: read only when it lies in guest memory.
    const uint8_t *handles = array ? (const uint8_t *)guest_ptr(array, kept * 4) : nullptr;
    for (uint32_t i = 0; i < WAITS_HANDLES; i++) {
      uint32_t h = 0;
      if (handles && i < kept) memcpy(&h, handles + 4 * i, 4);
      r->handles[i] = h;
    }
    r->handle_count = count;
    r->wait_all = stack_arg(12);
    r->timeout = stack_arg(16);
    r->return_address = stack_arg(0);
    r->start_ns = waits_now_ns();
    set_kind(r, 2);
  }
  call_translation(t->translations.wait_multiple, 20, 0xFFFFFFFF);
  if (r) set_kind(r, 0);
}

static void create_thread(WaitsTables *t) {
  uint32_t routine = stack_arg(12), parameter = stack_arg(16);
  call_translation(t->translations.create_thread, 24, 0);
  uint32_t handle = guest_state().eax;
  if (!handle) return;
  uint32_t i = t->created.fetch_add(1) % WAITS_RING;
  t->ring[i] = WaitsCreateEntry{handle, routine, parameter};
}

static void thread_start(WaitRecord *r) {
  if (!r) return;
  r->routine = stack_arg(4);
  r->argument = stack_arg(8);
}

static uint32_t ring_filled(const WaitsTables *t) {
  uint32_t n = t->created.load();
  return n < WAITS_RING ? n : WAITS_RING;
}

static void handle_close(WaitsTables *t) {
  uint32_t handle = stack_arg(4);
  if (!handle) return;
  for (uint32_t i = 0, n = ring_filled(t); i < n; i++)
    if (t->ring[i].handle == handle) t->ring[i].handle = 0;
}

static int find_created(const WaitsTables *t, uint32_t handle) {
  if (!handle) return -1;  // 0 marks a cleared entry
  for (int i = (int)ring_filled(t) - 1; i >= 0; i--)
    if (t->ring[i].handle == handle) return i;
  return -1;
}

// ---- the report ----

int waits_format_record(const WaitRecord *r, uint64_t now, char *out, size_t size) {
  uint32_t kind = kind_of(r);
  uint32_t shown = r->handle_count < WAITS_HANDLES ? r->handle_count : WAITS_HANDLES;
  char handles[WAITS_HANDLES * 11 + 1] = "";
  size_t used = 0;
  for (uint32_t i = 0; i < shown; i++)
    used += (size_t)snprintf(handles + used, sizeof handles - used, "%s0x%08x", i ? " " : "", r->handles[i]);
  const char *mode = kind == 2 ? (r->wait_all ? " all" : " any") : "";
  double seconds = now > r->start_ns ? (double)(now - r->start_ns) / 1e9 : 0.0;
  return snprintf(out, size, "  thread %llu (routine 0x%08x, argument 0x%08x): %s [%s]%s, timeout %d ms, from 0x%08x, %.1f s",
                  (unsigned long long)r->thread_id, r->routine, r->argument,
                  kind == 1 ? "WaitForSingleObjectEx" : "WaitForMultipleObjectsEx", handles, mode, (int)r->timeout,
                  r->return_address, seconds);
}

void waits_print_record(const WaitRecord *r, uint64_t now) {
  char line[256];
  waits_format_record(r, now, line, sizeof line);
  SDL_Log("%s", line);
}

// For a handle of a created thread: which recorded threads run its routine with its argument.
static void report_created(const WaitsTables *t, const WaitsCreateEntry &entry, uint32_t handle, uint64_t now) {
  SDL_Log("    0x%08x is the thread created for routine 0x%08x, argument 0x%08x", handle, entry.routine,
          entry.parameter);
  bool matched = false;
  for (uint32_t k = 0, n = records_handed_out(t); k < n; k++) {
    const WaitRecord &other = t->records[k];
    if (other.exited || other.routine != entry.routine || other.argument != entry.parameter) continue;
    matched = true;
    if (kind_of(&other)) {
      SDL_Log("    it is still running, waiting itself:");
      waits_print_record(&other, now);
    } else {
      SDL_Log("    it is still running, not in a wait");
    }
  }
  if (!matched) SDL_Log("    no thread with that routine and argument is running: it ended, and its handle was not signalled");
}

static void report(const WaitsTables *t) {
  uint64_t now = waits_now_ns();
  SDL_Log("guest waits lasting over 2 s:");
  for (uint32_t i = 0, n = records_handed_out(t); i < n; i++) {
    const WaitRecord &r = t->records[i];
    if (!kind_of(&r) || now < r.start_ns || now - r.start_ns < WAITS_LONG_NS) continue;
    waits_print_record(&r, now);
    uint32_t shown = r.handle_count < WAITS_HANDLES ? r.handle_count : WAITS_HANDLES;
    for (uint32_t h = 0; h < shown; h++) {
      int at = find_created(t, r.handles[h]);
      if (at >= 0) report_created(t, t->ring[at], r.handles[h], now);
    }
  }
}

// ---- one program's watchdog ----

template <int Program>
static WaitsTables program_tables;

template <int Program>
static constinit thread_local WaitsSlot program_slot;

template <int Program>
WaitsTables &waits_tables(void) {
  return program_tables<Program>;
}

template <int Program>
void waits_install(const WaitsTranslations *translations) {
  program_tables<Program>.translations = translations ? *translations : WaitsTranslations{};
  program_set_waits_report(Program, waits_report<Program>);
}

template <int Program>
void waits_reset(void) {
  WaitsTables &t = program_tables<Program>;
  memset(t.records, 0, sizeof t.records);
  memset(t.ring, 0, sizeof t.ring);
  t.handed_out.store(0);
  t.created.store(0);
  t.generation.fetch_add(1);
}

template <int Program>
WaitRecord *waits_thread_record(void) {
  return record_of(&program_tables<Program>, &program_slot<Program>);
}

template <int Program>
void waits_hook_wait_single(void) {
  wait_single(&program_tables<Program>, waits_thread_record<Program>());
}

template <int Program>
void waits_hook_wait_multiple(void) {
  wait_multiple(&program_tables<Program>, waits_thread_record<Program>());
}

template <int Program>
void waits_hook_create_thread(void) {
  create_thread(&program_tables<Program>);
}

template <int Program>
void waits_note_thread_start(void) {
  thread_start(waits_thread_record<Program>());
}

template <int Program>
void waits_note_thread_exit(void) {
  if (WaitRecord *r = waits_thread_record<Program>()) r->exited = 1;
}

template <int Program>
void waits_note_handle_close(void) {
  handle_close(&program_tables<Program>);
}

template <int Program>
int waits_find_created(uint32_t handle) {
  return find_created(&program_tables<Program>, handle);
}

template <int Program>
void waits_report(void) {
  report(&program_tables<Program>);
}

// Both programs' copies.
#define WAITS_INSTANTIATE(P)                                           \
  template WaitsTables &waits_tables<P>(void);                         \
  template void waits_install<P>(const WaitsTranslations *);           \
  template void waits_reset<P>(void);                                  \
  template WaitRecord *waits_thread_record<P>(void);                   \
  template void waits_hook_wait_single<P>(void);                       \
  template void waits_hook_wait_multiple<P>(void);                     \
  template void waits_hook_create_thread<P>(void);                     \
  template void waits_note_thread_start<P>(void);                      \
  template void waits_note_thread_exit<P>(void);                       \
  template void waits_note_handle_close<P>(void);                      \
  template int waits_find_created<P>(uint32_t);                        \
  template void waits_report<P>(void);
WAITS_INSTANTIATE(0)
WAITS_INSTANTIATE(1)
