// The crash report, thread dumps and the write watch of a few bytes of memory: diagnostics that
// name each host address by its symbol, its module and the nearest translated guest function.
//
// All output goes to stderr (the log file once one is open), one system call per line.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/trap.h"

enum {
  CRASH_GUEST_FUNCTIONS_MAX = 32768,  // host-to-guest table entries
  CRASH_REPORT_FRAMES = 12,           // host frames in a crash report, the faulting one included
  CRASH_UNWIND_FRAMES = 24,           // host frames per thread in a thread dump
  CRASH_GUEST_STACK_WORDS = 16,       // code addresses listed from the guest stack
  WATCH_WRITERS_MAX = 64,             // distinct writing instructions a watch reports
};

// One translated function: its host entry and its guest address.
struct CrashGuestFunction {
  uint64_t host;
  uint32_t guest;
};

// ---- the crash report ----
void crash_install(void);  // the report becomes the last handler of every trap; before this, default handling only
// The report of one trap nobody else took; always passes it on, so the process then ends.
HostTrapResult crash_report_filter(const HostTrap *trap, void *user);
void crash_dump_guest(void);    // the calling thread's guest registers and the code addresses on its guest stack
void crash_dump_threads(void);  // every thread's host stack (any thread; each is stopped only while it records)

// ---- addresses ----
void crash_print_address(const char *label, uint64_t address);  // one line: symbol and line, or module+offset and guest function
int crash_unwind(const HostTrap *trap, void **frames);           // up to CRASH_UNWIND_FRAMES frames of the trapped thread

// ---- host-to-guest table ----
// Takes the program's table of translated functions (copied and sorted, at most
// CRASH_GUEST_FUNCTIONS_MAX entries); without one, the first look-up builds it from the
// current program's dispatch over the guest code range.
void crash_guest_functions_register(const CrashGuestFunction *entries, int count);
void crash_guest_functions_reset(void);  // forgets the table (tests)
// The guest function whose host code holds address and the offset into it; 0 below the first
// entry, at or after the last entry's start, or 0x10000 or more past the nearest start.
uint32_t crash_guest_function_at(uint64_t address, uint64_t *offset);

// ---- write watch ----
// Reports every instruction that writes into [address, address+size) (the first 64 distinct
// writers), with the guest registers at the write. One watch per process; later calls do nothing.
void watch_arm(void *address, size_t size);
void watch_handler(void *user, void *address, void *pc);  // the watch's trap callback: one write into the page
