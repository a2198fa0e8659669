// The guest-waits watchdog: hooks on the title's WaitForSingleObjectEx, WaitForMultipleObjectsEx
// and CreateThread and probes at its thread start, thread exit and handle close record what each
// guest thread waits on and which threads the title made; waits_report lists the waits that have
// lasted over 2 s and, for each handle, the created thread it belongs to and what that thread does.
//
// There is one watchdog per guest program (the template argument, 0 "kavo", 1 "ts1"), each with
// its own tables and its own program's guest addresses; only the current program's is called.
// Hooks and probes are guest host functions: they run on the calling guest thread with the guest
// stack as the translated call left it ([ESP] the return address, arguments from [ESP+4]).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "guest/guest_state.h"

enum : uint32_t {
  WAITS_RECORDS = 4096,
  WAITS_RING = 512,
  WAITS_HANDLES = 8,  // handles kept of one wait
};
constexpr uint64_t WAITS_LONG_NS = 2000000000ull;  // a wait this old is reported

struct WaitRecord {
  uint64_t thread_id;
  uint32_t routine, argument;
  uint32_t exited;
  uint32_t kind;          // 0 no wait, 1 single, 2 multiple
  uint32_t handle_count;  // as the title passed it
  uint32_t handles[WAITS_HANDLES];
  uint32_t timeout;       // ms
  uint32_t wait_all;
  uint32_t return_address;
  uint64_t start_ns;
};
static_assert(sizeof(WaitRecord) == 80);

struct WaitsCreateEntry {
  uint32_t handle, routine, parameter;  // handle 0: cleared
};

// The guest addresses of the hooked and probed functions in one program.
struct WaitsAddresses {
  uint32_t wait_single, wait_multiple, create_thread;  // hooked: their dispatch rows point to the hooks
  uint32_t thread_start, thread_exit, handle_close;    // probed: their translations call the probes first
};
inline constexpr WaitsAddresses waits_addresses[2] = {
    {0x22D1E2, 0x22D226, 0x22D67E, 0x22D5E6, 0x22D4F1, 0x22D6F9},
    {0x1A3B7E, 0x1A3BC2, 0x1A74C4, 0x1A742C, 0x1A7337, 0x1A5DCC},
};

// The hooked functions' own translations, supplied by the program's dispatch.
struct WaitsTranslations {
  GuestFn wait_single, wait_multiple, create_thread;
};

// One program's tables.
struct WaitsTables {
  WaitRecord records[WAITS_RECORDS];
  std::atomic<uint32_t> handed_out;  // records taken (may pass 4,096; only that many exist)
  WaitsCreateEntry ring[WAITS_RING];
  std::atomic<uint32_t> created;     // ring entries written
  std::atomic<uint32_t> generation;  // bumped by waits_reset: every thread's slot is stale then
  WaitsTranslations translations;
};

// ---- shared by both programs ----
typedef uint64_t (*WaitsClock)(void);
void waits_set_clock(WaitsClock clock);  // nanosecond clock of the start times and the report; null: the host's
uint64_t waits_now_ns(void);
// The record's line (without a line end) into out; its length as snprintf gives it.
int waits_format_record(const WaitRecord *record, uint64_t now, char *out, size_t size);
void waits_print_record(const WaitRecord *record, uint64_t now);  // logs the record's line

// ---- one program's watchdog ----
template <int Program>
WaitsTables &waits_tables(void);
// Binds the program's translations and its report to the program table.
template <int Program>
void waits_install(const WaitsTranslations *translations);
template <int Program>
void waits_reset(void);  // empties the tables; every thread starts without a record (tests)

// The calling thread's record, taken on first use; null once 4,096 are handed out.
template <int Program>
WaitRecord *waits_thread_record(void);
template <int Program>
void waits_hook_wait_single(void);
template <int Program>
void waits_hook_wait_multiple(void);
template <int Program>
void waits_hook_create_thread(void);
template <int Program>
void waits_note_thread_start(void);
template <int Program>
void waits_note_thread_exit(void);
template <int Program>
void waits_note_handle_close(void);
template <int Program>
int waits_find_created(uint32_t handle);  // ring index of the newest entry with the handle, or -1
template <int Program>
void waits_report(void);
