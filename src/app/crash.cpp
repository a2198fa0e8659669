// Crash report, thread dump and write watch.
//
// The report runs inside the trap on the crashed thread: it formats into buffers of its own and
// writes each line with one system call, allocates nothing, and shows the message box last.
#include "app/crash.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/startup.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "guest/icall.h"
#include "guest/program_table.h"
#include "host/console.h"
#include "host/memory.h"
#include "host/process.h"
#include "host/stack.h"
#include "host/thread.h"
#include "host/watch.h"
#include "kernel/memory_layout.h"

enum { CRASH_TRAP_ORDER = 1 << 30, LINE_BYTES = 768, GUEST_STACK_SCAN = 1024 };

// ---- host-to-guest table ----

static CrashGuestFunction table[CRASH_GUEST_FUNCTIONS_MAX];
static std::atomic<int> table_count{-1};  // -1 until built
static std::atomic<bool> table_building{false};

static bool by_host(const CrashGuestFunction &a, const CrashGuestFunction &b) { return a.host < b.host; }

static void publish_table(int count) {
  std::sort(table, table + count, by_host);
  table_count.store(count, std::memory_order_release);
}

void crash_guest_functions_register(const CrashGuestFunction *entries, int count) {
  if (count > CRASH_GUEST_FUNCTIONS_MAX) count = CRASH_GUEST_FUNCTIONS_MAX;
  if (count < 0) count = 0;
  table_building.store(true);
  memcpy(table, entries, sizeof(CrashGuestFunction) * (size_t)count);
  publish_table(count);
  table_building.store(false);
}

void crash_guest_functions_reset(void) { table_count.store(-1); }

// Built once from the current program's dispatch over the guest code range.
static int guest_table(void) {
  int count = table_count.load(std::memory_order_acquire);
  if (count >= 0) return count;
  if (table_building.exchange(true)) return 0;  // another thread is building it
  count = 0;
  for (uint64_t va = guest_code_start; va < guest_code_end && count < CRASH_GUEST_FUNCTIONS_MAX; va++) {
    GuestFn fn = program_host_function((uint32_t)va);
    if (fn) table[count++] = {(uint64_t)(uintptr_t)fn, (uint32_t)va};
  }
  publish_table(count);
  table_building.store(false);
  return count;
}

// Entries whose host address is at most address.
static int entries_at_or_below(uint64_t address, int count) {
  int lo = 0, hi = count;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (table[mid].host <= address)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

uint32_t crash_guest_function_at(uint64_t address, uint64_t *offset) {
  int count = guest_table();
  if (count <= 0) return 0;
  int lo = entries_at_or_below(address, count);
  if (lo == 0 || lo == count) return 0;
  *offset = address - table[lo - 1].host;
  return *offset < 0x10000 ? table[lo - 1].guest : 0;
}

// ---- addresses ----

// may_allocate: outside a trap, names are shown demangled.
static void print_address(const char *label, uint64_t address, bool after_call, bool may_allocate) {
  char line[LINE_BYTES];
  size_t n = 0;
  auto add = [&](const char *format, auto... args) {
    if (n >= sizeof line) return;
    int w = snprintf(line + n, sizeof line - n, format, args...);
    if (w > 0) n = std::min(sizeof line - 1, n + (size_t)w);
  };
  add("  %s 0x%016llx", label, (unsigned long long)address);
  HostSymbol symbol;
  host_symbol_describe((const void *)(uintptr_t)address, after_call, &symbol);
  if (symbol.name) {
    char *plain = nullptr;
    if (may_allocate) plain = host_symbol_demangle(symbol.name);
    add("  %.255s+0x%llx", plain ? plain : symbol.name, (unsigned long long)(address - symbol.symbol_address));
    free(plain);
    if (symbol.file) add("  (%s:%lu)", symbol.file, (unsigned long)symbol.line);
  } else if (symbol.module) {
    add("  %s+0x%llx", symbol.module, (unsigned long long)(address - symbol.module_base));
  }
  // Symbols of the program itself do not name the guest code a host address belongs to, so the
  // guest function is added whenever the address lies in the program's own executable.
  uint64_t offset = 0;
  uint32_t guest = symbol.main_module ? crash_guest_function_at(address, &offset) : 0;
  if (guest) add("  (near sub_%08X+0x%llx)", guest, (unsigned long long)offset);
  add("\n");
  host_write_stderr(line, n);
}

void crash_print_address(const char *label, uint64_t address) { print_address(label, address, false, false); }

int crash_unwind(const HostTrap *trap, void **frames) { return host_stack_from_trap(trap, frames, CRASH_UNWIND_FRAMES); }

// ---- guest state ----

void crash_dump_guest(void) {
  const GuestState &g = guest_state();
  host_write_stderrf("  guest eax %08X ebx %08X ecx %08X edx %08X\n        esi %08X edi %08X esp %08X\n", g.eax, g.ebx, g.ecx,
      g.edx, g.esi, g.edi, g.esp);
  char line[LINE_BYTES];
  size_t n = (size_t)snprintf(line, sizeof line, "  guest stack, code addresses:");
  int listed = 0;
  if (guest_mem_base && g.esp >= 4096 && g.esp < (uint32_t)GUEST_RAM_SIZE - (uint32_t)GUEST_STACK_SCAN) {
    uint32_t words[GUEST_STACK_SCAN / 4];
    if (host_memory_try_read(words, guest_host_ptr(g.esp), sizeof words)) {
      for (uint32_t w : words) {
        if (listed == CRASH_GUEST_STACK_WORDS) break;
        if (w < guest_code_start || w >= guest_code_end) continue;
        n += (size_t)snprintf(line + n, sizeof line - n, " %08X", w);
        listed++;
      }
    }
  }
  n += (size_t)snprintf(line + n, sizeof line - n, listed ? "\n" : " (none)\n");
  host_write_stderr(line, std::min(n, sizeof line - 1));
}

// ---- the report ----

static std::atomic<uint32_t> reporting_thread{0};
static std::atomic<bool> box_shown{false};

static const char *access_kind(HostTrapAccess access) {
  return access == HOST_TRAP_WRITE ? "write to" : access == HOST_TRAP_EXECUTE ? "execute at" : "read of";
}


static void tell_player(void) {
  const char *log = startup_log_path();
  if (!log || !log[0] || !host_can_show_message_box() || box_shown.exchange(true)) return;
  static char text[1280];
  snprintf(text, sizeof text, "Kavo Recomp crashed.\n\nThe details are in\n%s\n\nPlease attach that file when you report it.",
           log);
  SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Kavo Recomp", text, nullptr);
}

HostTrapResult crash_report_filter(const HostTrap *trap, void *) {
  uint32_t self = host_current_thread_id();
  uint32_t expected = 0;
  if (!reporting_thread.compare_exchange_strong(expected, self)) {
    // A fault inside the report ends the process at once; a second crashed thread waits for
    // the first report to be written.
    if (expected != self)
      for (int i = 0; i < 200 && reporting_thread.load(); i++) SDL_Delay(10);
    return HOST_TRAP_PASS;
  }
  char head[LINE_BYTES];
  int n = snprintf(head, sizeof head, "\n=== CRASH: exception 0x%08lX", (unsigned long)trap->exception);
  if (trap->exception == HOST_EXCEPTION_ACCESS_VIOLATION) {
    uint64_t host = (uint64_t)(uintptr_t)trap->address;
    n += snprintf(head + n, sizeof head - n, " (%s host 0x%llx, guest 0x%08llx)", access_kind(trap->access),
                  (unsigned long long)host, (unsigned long long)(host - guest_mem_base));
  }
  n += snprintf(head + n, sizeof head - n, " on thread %lu\n", (unsigned long)self);
  host_write_stderr(head, std::min((size_t)n, sizeof head - 1));
  void *frames[CRASH_REPORT_FRAMES];
  int count = host_stack_from_trap(trap, frames, CRASH_REPORT_FRAMES);
  print_address("at", (uint64_t)(uintptr_t)trap->pc, false, false);
  for (int i = 1; i < count; i++) print_address("from", (uint64_t)(uintptr_t)frames[i], true, false);
  crash_dump_guest();
  tell_player();
  return HOST_TRAP_PASS;
}

void crash_install(void) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  host_stack_init();
  host_trap_add(crash_report_filter, nullptr, CRASH_TRAP_ORDER);
}

// ---- thread dump ----

void crash_dump_threads(void) {
  static HostThreadStack threads[HOST_THREADS_MAX];
  static std::atomic<HostMutex *> dumping;
  HostMutex *lock = host_mutex_once(&dumping);
  host_mutex_lock(lock);
  fflush(stderr);
  int count = host_threads_capture(threads, HOST_THREADS_MAX);
  if (count > 0) {
    host_write_stderrf("\n=== THREADS: %d\n", count);
    for (int t = 0; t < count; t++) {
      host_write_stderrf("thread %lu%s\n", (unsigned long)threads[t].id, t == 0 ? " (this one: took the dump)" : "");
      for (int f = 0; f < threads[t].frame_count; f++)
        print_address(f == 0 ? "at" : "from", (uint64_t)(uintptr_t)threads[t].frames[f], f > 0 || t == 0, true);
    }
    host_write_stderrf("=== end of threads\n");
  }
  host_mutex_unlock(lock);
}

// ---- write watch ----

static std::atomic<bool> watch_armed{false};
static uint8_t *watch_start, *watch_end;
static std::atomic<uintptr_t> watch_writers[WATCH_WRITERS_MAX];
static std::atomic<int> watch_writer_count{0};

// Adds pc to the reported writers; false when it is there already or the list is full.
static bool new_writer(uintptr_t pc) {
  int count = watch_writer_count.load();
  for (int i = 0; i < count; i++)
    if (watch_writers[i].load() == pc) return false;
  while (count < WATCH_WRITERS_MAX) {
    if (watch_writer_count.compare_exchange_weak(count, count + 1)) {
      watch_writers[count].store(pc);
      return true;
    }
  }
  return false;
}

void watch_handler(void *, void *address, void *pc) {
  uint8_t *at = (uint8_t *)address;
  if (at < watch_start || at >= watch_end || !new_writer((uintptr_t)pc)) return;
  host_write_stderrf("watch: +0x%02X written\n", (uint32_t)(at - watch_start));
  print_address("by", (uint64_t)(uintptr_t)pc, false, false);
  int count = table_count.load(std::memory_order_acquire);
  int lo = count > 0 ? entries_at_or_below((uint64_t)(uintptr_t)pc, count) : 0;
  if (lo > 0)
    host_write_stderrf("  in or after sub_%08X (+0x%llx)\n", table[lo - 1].guest,
        (unsigned long long)((uint64_t)(uintptr_t)pc - table[lo - 1].host));
  crash_dump_guest();
}

void watch_arm(void *address, size_t size) {
  if (watch_armed.exchange(true)) return;
  watch_start = (uint8_t *)address;
  watch_end = watch_start + size;
  guest_table();
  host_stack_init();
  int error = 0;
  if (host_watch_add(address, watch_handler, nullptr, nullptr, &error) < 0) {
    host_write_stderrf("watch: could not protect the page (%lu)\n", (unsigned long)error);
    watch_armed.store(false);
    return;
  }
  host_write_stderrf("watch: writes to %p (%zu bytes) logged\n", address, size);
}
