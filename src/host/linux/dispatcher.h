// The dispatcher behind waitable.h and thread.h on Linux: every object's state, every thread's wait
// and every suspension count are guarded by one process-wide mutex, so a wait for several objects
// sees and consumes them atomically. Each thread waits on a condition variable of its own; a
// signaller walks the object's waiters in arrival order, consumes for the first one it can satisfy
// and wakes exactly that thread, which is what makes auto-reset and pulse exact.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "host/thread.h"

struct DispatchThread;

// One entry of an object's waiter list: thread `thread` waits on `object`.
struct WaitLink {
  HostObject *object;
  DispatchThread *thread;
  WaitLink *prev, *next;
};

struct QueuedApc {
  HostApcFunction fn;  // null for an alert
  void *user;
  QueuedApc *next;
};

// What a thread object holds beyond the common header.
struct DispatchThread {
  HostObject *object;   // the thread object this state belongs to
  pthread_cond_t wake;  // signalled for this thread only (CLOCK_MONOTONIC)
  // the wait in progress (valid while waiting)
  HostObject *const *objects;
  uint32_t count;
  bool all, alertable, waiting;
  uint32_t result;  // WAIT_PENDING until the wait is decided
  WaitLink links[HOST_MAXIMUM_WAIT_OBJECTS];
  QueuedApc *apc_head, *apc_tail;
  std::atomic<int32_t> suspend_count;  // changed under the dispatcher lock, read anywhere
  int priority;
  uint32_t tid;
  uint32_t exit_code;
  bool ended;
  HostObject *owned;  // mutants this thread owns, linked through owned_next
  HostThreadFunction fn;
  void *user;
  char name[16];
};

struct HostObject {
  HostObjectKind kind;
  std::atomic<int32_t> refs;
  WaitLink *head, *tail;  // waiting threads, oldest first
  bool manual_reset;      // events and timers
  bool signalled;         // events, timers; threads once ended
  // mutant
  DispatchThread *owner;
  uint32_t recursion;
  bool abandoned;
  HostObject *owned_prev, *owned_next;
  // semaphore
  int32_t count, maximum;
  // timer
  bool armed;
  uint64_t due_ns, period_ns;
  // thread
  DispatchThread *thread;
};

constexpr uint32_t WAIT_PENDING = 0xFFFFFFF0u;

void dispatch_lock(void);
void dispatch_unlock(void);  // also signals the threads woken under the lock
// Wakes t's wait or safe point once the lock is given up. Lock held.
void dispatch_wake(DispatchThread *t);
// Sleeps on t's condition variable until woken or wake_ns (monotonic; UINT64_MAX: no limit). Lock
// held.
void dispatch_sleep_until(DispatchThread *t, uint64_t wake_ns);
// Wakes waiters of `object` that it can now satisfy, oldest first. Lock held.
void dispatch_release_waiters(HostObject *object);
// The calling thread's state, adopting a thread the host layer did not start.
DispatchThread *dispatch_self(void);
// The wait of host_wait and host_sleep (count 0: only the timeout and alerts). Arguments checked.
uint32_t dispatch_wait(uint32_t count, HostObject *const *objects, bool all, uint32_t timeout_ms,
                       bool alertable);
// Runs and frees the calling thread's queued callbacks. Lock not held.
void dispatch_run_apcs(DispatchThread *self);
// Makes an object of `kind` with one reference (a thread object with its state). Null with SDL's
// out-of-memory reason on failure.
HostObject *dispatch_new_object(HostObjectKind kind);
// True when object is a live pointer of that kind.
inline bool dispatch_is(const HostObject *object, HostObjectKind kind) {
  return object && object->kind == kind;
}
// Ends `t`: abandons its mutants, releases its waiters, drops its queued callbacks. Lock not held.
void dispatch_end_thread(DispatchThread *t, uint32_t code);
