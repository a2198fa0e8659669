// Processor traps on Linux: SIGSEGV, SIGBUS and SIGTRAP delivered to ordered handlers.
#include "host/trap.h"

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
};

static TrapSlot slots[TRAP_HANDLER_MAX];
static std::mutex slots_lock;
static bool installed;
static struct sigaction previous_segv, previous_bus, previous_trap;

static struct sigaction *previous_for(int sig) {
  return sig == SIGSEGV ? &previous_segv : sig == SIGBUS ? &previous_bus : &previous_trap;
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
  // Default action: uninstall and return, so the instruction faults again and ends the process.
  signal(sig, SIG_DFL);
}

static void on_signal(int sig, siginfo_t *info, void *context) {
  HostTrap trap = {};
  trap.context = context;
  if (sig == SIGTRAP) {
    trap.kind = HOST_TRAP_STEP;
  } else {
    trap.kind = HOST_TRAP_ACCESS;
    trap.address = info->si_addr;
    const ucontext_t *uc = (const ucontext_t *)context;
    trap.is_write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
  }
  // Slots are kept sorted by order; an empty slot ends the list.
  for (TrapSlot &slot : slots) {
    HostTrapHandler handler = slot.handler.load(std::memory_order_acquire);
    if (!handler) continue;
    if (handler(&trap, slot.user) == HOST_TRAP_HANDLED) return;
  }
  pass_on(sig, info, context);
}

bool host_trap_thread_init(void) {
  thread_local bool done;
  if (done) return true;
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return done = true;
  stack_t st = {};
  st.ss_sp = malloc(TRAP_STACK_BYTES);  // kept for the thread's life
  st.ss_size = TRAP_STACK_BYTES;
  if (!st.ss_sp || sigaltstack(&st, nullptr) != 0) return false;
  return done = true;
}

static void install(void) {
  struct sigaction sa = {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &previous_segv);
  sigaction(SIGBUS, &sa, &previous_bus);
  sigaction(SIGTRAP, &sa, &previous_trap);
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
    slots[at].handler.store(slots[at - 1].handler.load());
    at--;
  }
  slots[at].handler.store(nullptr);
  slots[at].user = user;
  slots[at].order = order;
  slots[at].handler.store(handler, std::memory_order_release);
  if (!installed) install();
  return order;
}

void host_trap_remove(int id) {
  std::lock_guard hold(slots_lock);
  for (int i = 0; i < TRAP_HANDLER_MAX; i++) {
    if (!slots[i].handler.load() || slots[i].order != id) continue;
    for (int j = i; j + 1 < TRAP_HANDLER_MAX; j++) {
      slots[j].user = slots[j + 1].user;
      slots[j].order = slots[j + 1].order;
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
