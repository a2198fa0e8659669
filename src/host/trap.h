// Processor traps (access faults and single steps) delivered to handlers in order, so that the
// kernel's page traps, the write watch and the crash report share one dispatcher.
#pragma once

enum HostTrapKind { HOST_TRAP_ACCESS, HOST_TRAP_STEP };
enum HostTrapResult { HOST_TRAP_PASS, HOST_TRAP_HANDLED };

struct HostTrap {
  HostTrapKind kind;
  void *address;   // the faulting data address (access faults)
  bool is_write;   // the access was a write
  void *context;   // the interrupted thread's machine context, for host_trap_set_step
};

typedef HostTrapResult (*HostTrapHandler)(const HostTrap *trap, void *user);

// ---- handlers ----
// Adds a handler; lower order runs first. Returns an id for host_trap_remove, or -1 when full.
// Handlers run inside the trap on the faulting thread: they may only touch memory protection,
// atomics and their own preallocated state. A trap no handler takes ends the process as it would
// have without the dispatcher.
int host_trap_add(HostTrapHandler handler, void *user, int order);
void host_trap_remove(int id);

// ---- inside a handler ----
void host_trap_set_step(void *context, bool on);  // single-step the thread after it resumes

// ---- threads ----
// Gives the calling thread its own signal stack, so a trap on an exhausted stack still reaches the
// handlers. Idempotent; the dispatcher does it for the thread that adds the first handler.
bool host_trap_thread_init(void);
