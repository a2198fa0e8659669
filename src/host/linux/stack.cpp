// Stacks and symbols on Linux: the unwinder behind backtrace(), dladdr for modules, gcc's
// libbacktrace (when the build found it) for symbol names and source lines, and a real-time
// signal that makes each thread record its own stack for a thread dump.
#include "host/stack.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "host/memory.h"
#include "host/thread.h"
#include "host/trap.h"

#if defined(KVR_HAVE_LIBBACKTRACE) && !__has_include(<backtrace.h>)
#undef KVR_HAVE_LIBBACKTRACE
#endif
#ifdef KVR_HAVE_LIBBACKTRACE
#include <backtrace.h>
static backtrace_state *symbols;
#endif

enum { WALK_FRAMES_MAX = 128 };

static std::once_flag init_once;
static uintptr_t main_module_base;
static int dump_signal;

// ---- stacks ----

// The frames from the one equal to pc onwards (the walk began inside the handler). When the
// unwinder never reached pc (a jump to an address without code), pc and the return address at
// the stack pointer, continued from there when the walk holds it.
static int frames_from(void *const *walk, int count, void *pc, void *sp, void **pcs, int max) {
  int from = -1;
  for (int i = 0; i < count && from < 0; i++)
    if (walk[i] == pc) from = i;
  int n = 0;
  if (from < 0) {
    if (max < 1) return 0;
    pcs[n++] = pc;
    void *caller = nullptr;
    if (n >= max || !sp || !host_memory_try_read(&caller, sp, sizeof(caller)) || !caller) return n;
    for (int i = 0; i < count && from < 0; i++)
      if (walk[i] == caller) from = i;
    if (from < 0) {
      pcs[n++] = caller;
      return n;
    }
  }
  for (int i = from; i < count && n < max; i++) pcs[n++] = walk[i];
  // The unwinder stops at a pc without code (a jump to data): its caller is at the stack pointer.
  void *caller = nullptr;
  if (n == 1 && n < max && sp && host_memory_try_read(&caller, sp, sizeof(caller)) && caller) pcs[n++] = caller;
  return n;
}

int host_stack_capture(void **pcs, int max, int skip) {
  void *walk[WALK_FRAMES_MAX];
  int count = backtrace(walk, WALK_FRAMES_MAX);
  int n = 0;
  for (int i = skip + 1; i < count && n < max; i++) pcs[n++] = walk[i];
  return n;
}

int host_stack_from_trap(const HostTrap *trap, void **pcs, int max) {
  void *walk[WALK_FRAMES_MAX];
  int count = backtrace(walk, WALK_FRAMES_MAX);
  return frames_from(walk, count, trap->pc, trap->sp, pcs, max);
}

// ---- symbols ----

#ifdef KVR_HAVE_LIBBACKTRACE
static void ignore_error(void *, const char *, int) {}

static void take_symbol(void *data, uintptr_t, const char *name, uintptr_t value, uintptr_t) {
  HostSymbol *out = (HostSymbol *)data;
  if (!name) return;
  out->name = name;
  out->symbol_address = value;
}

static int take_line(void *data, uintptr_t, const char *file, int line, const char *) {
  HostSymbol *out = (HostSymbol *)data;
  if (!file) return 0;
  out->file = file;
  out->line = line;
  return 1;  // the innermost (inlined) frame's line is enough
}
#endif

char *host_symbol_demangle(const char *name) {
  int status = 0;
  return abi::__cxa_demangle(name, nullptr, nullptr, &status);
}

bool host_symbol_describe(const void *pc, bool after_call, HostSymbol *out) {
  *out = {};
  Dl_info info;
  if (dladdr(pc, &info) && info.dli_fbase) {
    const char *name = info.dli_fname && info.dli_fname[0] ? info.dli_fname : nullptr;
    const char *slash = name ? strrchr(name, '/') : nullptr;
    out->module = !name ? "?" : slash ? slash + 1 : name;
    out->module_base = (uintptr_t)info.dli_fbase;
    out->main_module = out->module_base == main_module_base;
    if (info.dli_sname && info.dli_saddr) {
      out->name = info.dli_sname;
      out->symbol_address = (uintptr_t)info.dli_saddr;
    }
  }
#ifdef KVR_HAVE_LIBBACKTRACE
  // The program's own static functions are only in its symbol table, which dladdr does not read.
  if (symbols && out->main_module) {
    backtrace_syminfo(symbols, (uintptr_t)pc, take_symbol, ignore_error, out);
    backtrace_pcinfo(symbols, (uintptr_t)pc - (after_call ? 1 : 0), take_line, ignore_error, out);
  }
#else
  (void)after_call;
#endif
  return out->module || out->name;
}

// ---- every thread ----

enum SlotState { SLOT_IDLE, SLOT_WAITING, SLOT_FILLING, SLOT_FULL };

// The one thread asked at a time; its handler fills the slot and posts the semaphore.
static std::mutex dump_lock;
static std::atomic<int> slot_state{SLOT_IDLE};
static std::atomic<pid_t> slot_thread{0};
static HostThreadStack slot;
static sem_t slot_done;

static void on_dump_signal(int, siginfo_t *, void *context) {
  if (slot_thread.load() != (pid_t)host_current_thread_id()) return;
  int expected = SLOT_WAITING;
  if (!slot_state.compare_exchange_strong(expected, SLOT_FILLING)) return;
  const ucontext_t *uc = (const ucontext_t *)context;
  void *walk[WALK_FRAMES_MAX];
  int count = backtrace(walk, WALK_FRAMES_MAX);
  slot.frame_count = frames_from(walk, count, (void *)uc->uc_mcontext.gregs[REG_RIP],
                                 (void *)uc->uc_mcontext.gregs[REG_RSP], slot.frames, HOST_THREAD_FRAMES_MAX);
  slot.captured = true;
  slot_state.store(SLOT_FULL);
  sem_post(&slot_done);
}

// The highest real-time signal nobody has a handler for: the dump's own.
static int reserve_dump_signal(void) {
  for (int sig = SIGRTMAX; sig >= SIGRTMIN + 2; sig--) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0) continue;
    bool free_slot = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
    if (!free_slot) continue;
    struct sigaction sa = {};
    sa.sa_sigaction = on_dump_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) == 0) return sig;
  }
  return 0;
}

void host_stack_init(void) {
  std::call_once(init_once, [] {
    // The first backtrace() loads the unwinder, which allocates: never let that happen in a trap.
    void *warm[4];
    backtrace(warm, 4);
    Dl_info info;
    if (dladdr((void *)host_stack_init, &info)) main_module_base = (uintptr_t)info.dli_fbase;
#ifdef KVR_HAVE_LIBBACKTRACE
    symbols = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
#endif
    sem_init(&slot_done, 0, 0);
    dump_signal = reserve_dump_signal();
    host_trap_thread_init();
  });
}

// Asks one thread for its stack; false when it cannot be signalled (it has ended).
static bool ask_thread(pid_t tid, HostThreadStack *out) {
  slot = {};
  slot.id = (uint32_t)tid;
  slot_thread.store(tid);
  slot_state.store(SLOT_WAITING);
  if (syscall(SYS_tgkill, getpid(), tid, dump_signal) != 0) {
    slot_state.store(SLOT_IDLE);
    return false;
  }
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_nsec += 200 * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (sem_timedwait(&slot_done, &until) != 0) {
    int expected = SLOT_WAITING;
    if (errno == ETIMEDOUT && slot_state.compare_exchange_strong(expected, SLOT_IDLE)) break;
    if (errno == ETIMEDOUT) until.tv_sec += 1;  // the thread is writing its slot: let it finish
  }
  *out = slot;
  out->id = (uint32_t)tid;
  slot_state.store(SLOT_IDLE);
  slot_thread.store(0);
  return true;
}

int host_threads_capture(HostThreadStack *out, int max) {
  host_stack_init();
  if (max > HOST_THREADS_MAX) max = HOST_THREADS_MAX;
  if (max < 1) return 0;
  std::lock_guard hold(dump_lock);
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return 0;
  pid_t self = (pid_t)host_current_thread_id();
  int n = 0;
  out[n] = {};
  out[n].id = (uint32_t)self;
  out[n].captured = true;
  out[n].frame_count = host_stack_capture(out[n].frames, HOST_THREAD_FRAMES_MAX, 1);
  n++;
  while (n < max) {
    dirent *entry = readdir(dir);
    if (!entry) break;
    pid_t tid = (pid_t)atoi(entry->d_name);
    if (tid <= 0 || tid == self) continue;
    if (!dump_signal) {
      out[n] = {};
      out[n++].id = (uint32_t)tid;
      continue;
    }
    if (ask_thread(tid, &out[n])) n++;
  }
  closedir(dir);
  return n;
}
