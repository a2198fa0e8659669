// Waitable objects and the one wait call. Their semantics are those of Win32's dispatcher objects
// on purpose, so a Windows implementation is a thin wrapper: events (CreateEvent, SetEvent,
// ResetEvent, PulseEvent), mutants (CreateMutex, ReleaseMutex), semaphores (CreateSemaphore,
// ReleaseSemaphore), waitable timers (SetWaitableTimer, CancelWaitableTimer), threads (signalled
// when they end, see thread.h) and WaitForMultipleObjectsEx. Objects are handle-like: opaque,
// reference-counted pointers, closed with host_object_close. Creation functions return null on
// failure and leave the reason in SDL_GetError(); the signalling calls return 0 or the Windows
// error number.
#pragma once
#include <cstdint>

struct HostObject;

// ---- results and limits ----
enum : uint32_t {
  HOST_WAIT_OBJECT_0 = 0,         // + index of the object that ended the wait
  HOST_WAIT_ABANDONED_0 = 128,    // + index of a mutant whose owner ended while holding it
  HOST_WAIT_IO_COMPLETION = 192,  // an alertable wait ended to run queued callbacks (thread.h)
  HOST_WAIT_TIMEOUT = 258,
  HOST_WAIT_FAILED = 0xFFFFFFFFu,  // bad arguments; the reason is in SDL_GetError()
};
constexpr uint32_t HOST_INFINITE = 0xFFFFFFFFu;      // a timeout that never ends
constexpr uint32_t HOST_LONGEST_WAIT = 0xFFFFFFFEu;  // the longest finite timeout, in ms
constexpr uint32_t HOST_MAXIMUM_WAIT_OBJECTS = 64;

typedef uint32_t HostStatus;  // 0 or one of the Windows error numbers below
enum : uint32_t {
  HOST_OK = 0,
  HOST_ERROR_INVALID_HANDLE = 6,  // null, or an object of another kind
  HOST_ERROR_INVALID_PARAMETER = 87,
  HOST_ERROR_NOT_OWNER = 288,       // releasing a mutant the calling thread does not own
  HOST_ERROR_TOO_MANY_POSTS = 298,  // a semaphore release beyond its maximum
};

enum HostObjectKind : uint32_t {
  HOST_OBJECT_NONE = 0,  // the kind of a null pointer
  HOST_OBJECT_EVENT,
  HOST_OBJECT_MUTANT,
  HOST_OBJECT_SEMAPHORE,
  HOST_OBJECT_TIMER,
  HOST_OBJECT_THREAD,
};

// ---- timeouts in the kernel's 100-ns units (pure functions) ----
// Milliseconds to wait for a timeout pointer: null = HOST_INFINITE, 0 polls, negative is relative
// (truncated, at least 1 ms), positive an absolute system time (0 once it has passed); finite
// results never wrap, they clamp to HOST_LONGEST_WAIT.
uint32_t host_timeout_ms_from_100ns(const int64_t *timeout, int64_t now_system_100ns);
// Monotonic deadline (ns, on now_ns's clock) of a due time: negative is relative to now, zero and
// positive an absolute system time (a past one gives now_ns). Saturates instead of wrapping.
uint64_t host_deadline_ns_from_100ns(int64_t due, uint64_t now_ns, int64_t now_system_100ns);

// ---- any object ----
HostObject *host_object_duplicate(HostObject *object);  // another reference to it; returns object
void host_object_close(HostObject *object);             // drops one reference; null is ignored
HostObjectKind host_object_kind(const HostObject *object);
uint32_t host_object_waiters(HostObject *object);  // threads waiting on it at this moment

// ---- events ----
HostObject *host_event_create(bool manual_reset, bool initially_set);
HostStatus host_event_set(HostObject *event);  // auto reset: releases one waiter or stays set
HostStatus host_event_reset(HostObject *event);
// Releases the threads waiting at this moment (all of them for manual reset, the first for auto
// reset) and leaves the event reset; with nobody waiting it only resets.
HostStatus host_event_pulse(HostObject *event);

// ---- mutants (the waitable, ownable mutex; host_mutex in thread.h is the plain lock) ----
// Owned by the calling thread (recursion 1) when initially_owned. Each satisfied wait by the owner
// adds one recursion; a thread that ends while owning it abandons it, and the next wait that
// acquires it returns HOST_WAIT_ABANDONED_0 + its index.
HostObject *host_mutant_create(bool initially_owned);
HostStatus host_mutant_release(HostObject *mutant);  // HOST_ERROR_NOT_OWNER from other threads

// ---- semaphores (the waitable one; HostSemaphore in thread.h is the plain counter) ----
// Null unless 0 <= initial <= maximum and maximum >= 1.
HostObject *host_semaphore_object_create(int32_t initial, int32_t maximum);
// Adds count >= 1, writing the count before to previous (may be null); beyond the maximum nothing
// changes (HOST_ERROR_TOO_MANY_POSTS).
HostStatus host_semaphore_object_release(HostObject *semaphore, int32_t count, int32_t *previous);

// ---- waitable timers ----
HostObject *host_timer_create(bool manual_reset);
// Resets the timer and arms it for due (100-ns units: negative relative, positive an absolute
// system time, honoured as such) and then every period_ms when period_ms > 0.
HostStatus host_timer_set(HostObject *timer, int64_t due_100ns, uint32_t period_ms);
// Disarms; true when it was armed and not yet due. The signal state stays.
bool host_timer_cancel(HostObject *timer);

// ---- waiting ----
// Waits until one of count (1..64) objects is signalled (the first in array order wins) or, with
// wait_all, until all are at once (taken atomically; duplicates are refused). Success consumes:
// auto-reset events and timers reset, a semaphore count goes, a mutant is owned (recursively).
// Returns HOST_WAIT_OBJECT_0 + i, HOST_WAIT_ABANDONED_0 + i, HOST_WAIT_TIMEOUT after timeout_ms on
// the monotonic clock (0 polls, HOST_INFINITE never ends), HOST_WAIT_IO_COMPLETION when alertable
// and callbacks were queued to the thread (they have run; a pending one ends the wait at once when
// no object is signalled), or HOST_WAIT_FAILED. A suspended thread is not released until resumed.
uint32_t host_wait(uint32_t count, HostObject *const *objects, bool wait_all, uint32_t timeout_ms,
                   bool alertable);
uint32_t host_wait_one(HostObject *object, uint32_t timeout_ms, bool alertable);
