// Host call stacks for diagnostics: the calling thread's, an interrupted thread's inside a trap,
// every thread's of the process, and symbols for a program counter.
//
// Everything but host_threads_capture and host_symbol_demangle may run inside a trap handler: no
// allocation, no locks after host_stack_init has run once.
#pragma once
#include <cstdint>

struct HostTrap;

enum { HOST_THREADS_MAX = 64, HOST_THREAD_FRAMES_MAX = 24 };

// What is known about one program counter; absent parts are null or 0.
struct HostSymbol {
  const char *module;      // file name of the module without its folder, "?" when unreadable; null: no module
  uintptr_t module_base;
  bool main_module;        // the module is the program's own executable
  const char *name;        // the symbol holding the address (as stored: C++ names are mangled)
  uintptr_t symbol_address;
  const char *file;        // source file and line of the address
  int line;
};

// One thread of a thread dump.
struct HostThreadStack {
  uint32_t id;             // the system's thread identifier
  bool captured;           // the thread answered; false: listed without frames
  int frame_count;
  void *frames[HOST_THREAD_FRAMES_MAX];  // frames[0] is where the thread was
};

// ---- set-up ----
// Loads what the walks and the symbol look-ups need (the unwinder, the symbol tables) while
// allocation is still safe, and reserves the thread-dump signal. Call once before any trap.
void host_stack_init(void);

// ---- stacks ----
int host_stack_capture(void **pcs, int max, int skip);  // the caller's return addresses, skip frames left out; the count
// Inside a trap handler: the interrupted thread's frames, pcs[0] the trapping instruction; the count.
int host_stack_from_trap(const HostTrap *trap, void **pcs, int max);

// ---- symbols ----
// Describes pc (a return address when after_call: the line is the call's); false when nothing is known.
bool host_symbol_describe(const void *pc, bool after_call, HostSymbol *out);
// The readable form of a stored C++ symbol name, freed with free(); null when name is not a mangled
// name or memory ran out. Allocates: not inside a trap handler.
char *host_symbol_demangle(const char *name);

// ---- every thread ----
// The calling thread first, then the process's other threads (at most max, up to HOST_THREADS_MAX),
// each stopped only while it records its own stack; a thread that does not answer within 200 ms is
// listed without frames. The count; 0 when the threads cannot be listed.
int host_threads_capture(HostThreadStack *out, int max);
