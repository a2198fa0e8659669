// Processor traps (access faults, single steps, illegal instructions, integer division faults)
// and the process's own abort, delivered to handlers in order, so that the write watch, the kernel's page traps and the crash
// report share one dispatcher.
#pragma once
#include <cstdint>

enum HostTrapKind {
  HOST_TRAP_ACCESS,   // a load, store or instruction fetch at a page that forbids it
  HOST_TRAP_STEP,     // a single step or a breakpoint
  HOST_TRAP_ILLEGAL,  // an illegal instruction
  HOST_TRAP_DIVIDE,   // an arithmetic fault (integer division by zero or overflow)
  HOST_TRAP_ABORT,    // the process aborts itself (the C library's abort, a failed assertion)
};
enum HostTrapResult { HOST_TRAP_PASS, HOST_TRAP_HANDLED };
enum HostTrapAccess { HOST_TRAP_READ, HOST_TRAP_WRITE, HOST_TRAP_EXECUTE };

// Exception codes in the form of the guest's system, so reports read the same on every host.
enum : uint32_t {
  HOST_EXCEPTION_ACCESS_VIOLATION = 0xC0000005,
  HOST_EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D,
  HOST_EXCEPTION_INTEGER_DIVIDE = 0xC0000094,
  HOST_EXCEPTION_STACK_OVERFLOW = 0xC00000FD,
  HOST_EXCEPTION_BREAKPOINT = 0x80000003,
  HOST_EXCEPTION_SINGLE_STEP = 0x80000004,
  HOST_EXCEPTION_ABORT = 0x40000015,  // a fatal application exit
  HOST_EXCEPTION_OTHER = 0xC0000001,
};

struct HostTrap {
  HostTrapKind kind;
  void *address;          // the faulting data address (access faults); the instruction otherwise
  bool is_write;          // the access was a write
  HostTrapAccess access;  // read, write or execute (access faults)
  bool stack_guard;       // the access ran off the thread's stack into its guard
  int signal;             // the host signal number and its code
  int code;
  uint64_t error_bits;    // the processor's page-fault error code
  void *pc;               // the interrupted instruction
  void *sp;               // the interrupted stack pointer
  uint32_t exception;     // HOST_EXCEPTION_* for the trap
  void *context;          // the interrupted thread's machine context, for host_trap_set_step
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
// handlers, and notes the thread's stack bounds for stack_guard. Idempotent; host_thread_create's
// threads and the thread that adds the first handler get it.
bool host_trap_thread_init(void);
