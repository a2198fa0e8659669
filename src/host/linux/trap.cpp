// Processor traps on Linux: SIGSEGV, SIGBUS, SIGTRAP, SIGILL, SIGFPE and SIGABRT delivered to
// ordered handlers, with the trap described in the guest system's exception codes.
#include "host/trap.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/ucontext.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

enum { TRAP_HANDLER_MAX = 16, TRAP_STACK_BYTES = 64 * 1024 };

struct TrapSlot {
  std::atomic<HostTrapHandler> handler;
  void *user;
  int order;
  int id;
};

static TrapSlot slots[TRAP_HANDLER_MAX];
static std::mutex slots_lock;
static bool installed;
static int next_id;
static const int trapped_signals[] = {SIGSEGV, SIGBUS, SIGTRAP, SIGILL, SIGFPE, SIGABRT};
enum { TRAPPED_SIGNAL_COUNT = sizeof(trapped_signals) / sizeof(trapped_signals[0]) };
static struct sigaction previous[TRAPPED_SIGNAL_COUNT];

// The calling thread's stack, noted by host_trap_thread_init (0 when unknown).
static thread_local uintptr_t stack_low;

static struct sigaction *previous_for(int sig) {
  for (int i = 0; i < TRAPPED_SIGNAL_COUNT; i++)
    if (trapped_signals[i] == sig) return &previous[i];
  return &previous[0];
}

// Hands the signal on to what was installed before us, or to the default action.
static void pass_on(int sig, siginfo_t *info, void *context) {
  struct sigaction *prev = previous_for(sig);
  if (prev->sa_flags & SA_SIGINFO) {
    if (prev->sa_sigaction) {
      prev->sa_sigaction(sig, info, context);
      return;
    }
  } else if (prev->sa_handler != SIG_DFL && prev->sa_handler != SIG_IGN) {
    prev->sa_handler(sig);
    return;
  }
  // Default action, raised again at once: a breakpoint or a sent signal would not recur by itself.
  signal(sig, SIG_DFL);
  raise(sig);
}

// An access below the thread's stack, within reach of its stack pointer: the stack ran out.
static bool hits_stack_guard(uintptr_t address, uintptr_t sp) {
  if (!stack_low || address >= stack_low + 4096 || address + (1u << 20) < stack_low) return false;
  return address + 65536 >= sp;
}

// Fills the trap record from the signal; the access kind comes from the page-fault error code
// (bit 1 a write, bit 4 an instruction fetch) or a fault at the instruction pointer itself.
static void describe(int sig, const siginfo_t *info, void *context, HostTrap *trap) {
  const ucontext_t *uc = (const ucontext_t *)context;
  trap->context = context;
  trap->signal = sig;
  trap->code = info->si_code;
  trap->pc = (void *)uc->uc_mcontext.gregs[REG_RIP];
  trap->sp = (void *)uc->uc_mcontext.gregs[REG_RSP];
  trap->error_bits = (uint64_t)uc->uc_mcontext.gregs[REG_ERR];
  trap->address = info->si_addr;
  switch (sig) {
    case SIGTRAP:
      trap->kind = HOST_TRAP_STEP;
      trap->exception = info->si_code == TRAP_TRACE ? HOST_EXCEPTION_SINGLE_STEP : HOST_EXCEPTION_BREAKPOINT;
      break;
    case SIGILL:
      trap->kind = HOST_TRAP_ILLEGAL;
      trap->exception = HOST_EXCEPTION_ILLEGAL_INSTRUCTION;
      break;
    case SIGABRT:
      trap->kind = HOST_TRAP_ABORT;
      trap->address = trap->pc;
      trap->exception = HOST_EXCEPTION_ABORT;
      break;
    case SIGFPE:
      trap->kind = HOST_TRAP_DIVIDE;
      trap->exception = info->si_code == FPE_INTDIV || info->si_code == FPE_INTOVF ? HOST_EXCEPTION_INTEGER_DIVIDE
                                                                                   : HOST_EXCEPTION_OTHER;
      break;
    default:
      trap->kind = HOST_TRAP_ACCESS;
      trap->is_write = (trap->error_bits & 2) != 0;
      trap->access = (trap->error_bits & 16) || trap->address == trap->pc ? HOST_TRAP_EXECUTE
                     : trap->is_write                                     ? HOST_TRAP_WRITE
                                                                          : HOST_TRAP_READ;
      if (trap->access == HOST_TRAP_EXECUTE) trap->is_write = false;
      trap->stack_guard = sig == SIGSEGV && hits_stack_guard((uintptr_t)trap->address, (uintptr_t)trap->sp);
      trap->exception = trap->stack_guard ? HOST_EXCEPTION_STACK_OVERFLOW : HOST_EXCEPTION_ACCESS_VIOLATION;
      break;
  }
}

static void on_signal(int sig, siginfo_t *info, void *context) {
  HostTrap trap = {};
  describe(sig, info, context, &trap);
  // Slots are kept sorted by order; a slot being moved by an add or a remove can be empty for a
  // moment, so the walk goes past empty slots instead of stopping at the first.
  for (TrapSlot &slot : slots) {
    HostTrapHandler handler = slot.handler.load(std::memory_order_acquire);
    if (!handler) continue;
    if (handler(&trap, slot.user) == HOST_TRAP_HANDLED) return;
  }
  pass_on(sig, info, context);
}

static void note_stack(void) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void *low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0) stack_low = (uintptr_t)low;
  pthread_attr_destroy(&attr);
}

// The signal stack host_trap_thread_init gave the calling thread: taken down and freed when the
// thread ends, so threads that come and go leave no stacks behind.
struct SignalStack {
  void *memory = nullptr;
  ~SignalStack() {
    if (!memory) return;
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    if (sigaltstack(&off, nullptr) == 0) free(memory);
  }
};
static thread_local SignalStack signal_stack;

bool host_trap_thread_init(void) {
  thread_local bool done;
  if (done) return true;
  if (!stack_low) note_stack();
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return done = true;
  stack_t st = {};
  st.ss_sp = malloc(TRAP_STACK_BYTES);
  st.ss_size = TRAP_STACK_BYTES;
  if (!st.ss_sp) return false;
  if (sigaltstack(&st, nullptr) != 0) {
    free(st.ss_sp);
    return false;
  }
  signal_stack.memory = st.ss_sp;
  return done = true;
}

static void install(void) {
  struct sigaction sa = {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < TRAPPED_SIGNAL_COUNT; i++) sigaction(trapped_signals[i], &sa, &previous[i]);
  installed = true;
}

int host_trap_add(HostTrapHandler handler, void *user, int order) {
  std::lock_guard hold(slots_lock);
  host_trap_thread_init();
  int count = 0;
  while (count < TRAP_HANDLER_MAX && slots[count].handler.load()) count++;
  if (count == TRAP_HANDLER_MAX) return -1;
  // Insert in order, moving later handlers down; the new slot is published last.
  int at = count;
  while (at > 0 && slots[at - 1].order > order) {
    slots[at].user = slots[at - 1].user;
    slots[at].order = slots[at - 1].order;
    slots[at].id = slots[at - 1].id;
    slots[at].handler.store(slots[at - 1].handler.load());
    at--;
  }
  slots[at].handler.store(nullptr);
  slots[at].user = user;
  slots[at].order = order;
  slots[at].id = next_id++;
  slots[at].handler.store(handler, std::memory_order_release);
  if (!installed) install();
  return slots[at].id;
}

void host_trap_remove(int id) {
  std::lock_guard hold(slots_lock);
  for (int i = 0; i < TRAP_HANDLER_MAX; i++) {
    if (!slots[i].handler.load() || slots[i].id != id) continue;
    for (int j = i; j + 1 < TRAP_HANDLER_MAX; j++) {
      slots[j].user = slots[j + 1].user;
      slots[j].order = slots[j + 1].order;
      slots[j].id = slots[j + 1].id;
      slots[j].handler.store(slots[j + 1].handler.load());
    }
    slots[TRAP_HANDLER_MAX - 1].handler.store(nullptr);
    return;
  }
}

void host_trap_set_step(void *context, bool on) {
  ucontext_t *uc = (ucontext_t *)context;
  if (on)
    uc->uc_mcontext.gregs[REG_EFL] |= 0x100;
  else
    uc->uc_mcontext.gregs[REG_EFL] &= ~0x100ll;
}
