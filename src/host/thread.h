// Threads, semaphores, locks and condition variables, with Windows semantics where the two differ. A thread is a
// waitable object (waitable.h): signalled when it ends, with its exit code, closed with
// host_object_close. Suspension is cooperative: a suspended thread stops at its next safe point
// (its start, a wait, a sleep, host_safepoint). Creation functions return null on failure and leave
// the reason in SDL_GetError().
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/waitable.h"

typedef HostObject HostThread;  // a HostObject of kind HOST_OBJECT_THREAD
struct HostSemaphore;
struct HostMutex;
struct HostCondition;
struct HostRwLock;

typedef int (*HostThreadFunction)(void *user);
typedef void (*HostApcFunction)(void *user);

constexpr uint32_t HOST_STILL_ACTIVE = 259;  // the exit code of a thread still running
constexpr int32_t HOST_MAXIMUM_SUSPEND_COUNT = 127;
constexpr int HOST_PRIORITY_ERROR = 0x7FFFFFFF;  // the priority of something not a thread

// ---- threads ----
// Starts fn(user) on a new thread carrying `name` (shown by debuggers and ps). Null on failure.
HostThread *host_thread_create(const char *name, HostThreadFunction fn, void *user);
// The same with a stack of stack_size bytes (0: the host default; raised to the host minimum),
// held before fn runs until resumed when suspended (suspend count 1).
HostThread *host_thread_create_ex(const char *name, HostThreadFunction fn, void *user,
                                  size_t stack_size, bool suspended);
// Waits for the thread to end, closes it and returns fn's result.
int host_thread_join(HostThread *thread);
// Ends the calling thread with `code` (unwinding its C++ frames); its waiters are released.
[[noreturn]] void host_thread_exit(uint32_t code);
// The calling thread's object (borrowed, not a new reference); made on first use for threads the
// host layer did not start, which end with exit code 0.
HostThread *host_thread_current(void);
uint32_t host_thread_id(HostThread *thread);  // the host's thread id; 0 for a non-thread
uint32_t host_current_thread_id(void);  // the calling thread's host id, without making its object (safe in a trap)
// True for a thread, with HOST_STILL_ACTIVE while it runs and its exit code once it ended.
bool host_thread_exit_code(HostThread *thread, uint32_t *code);
// Logical processor cores of the machine (at least 1).
int host_logical_core_count(void);

// ---- suspension (counts kept on the thread object) ----
// Raises the count and returns the previous one; -1 for a non-thread or a count at the maximum.
// Suspending the calling thread stops it at once until another thread resumes it.
int32_t host_thread_suspend(HostThread *thread);
// Lowers a count above 0 and returns the previous one (0: not suspended); -1 for a non-thread.
int32_t host_thread_resume(HostThread *thread);
int32_t host_thread_suspend_count(HostThread *thread);  // the current count; -1 for a non-thread
bool host_thread_suspend_pending(void);  // the calling thread's count is above 0 (one atomic read)
void host_safepoint(void);               // blocks the calling thread while its count is above 0

// ---- priorities (Windows levels: -15 idle, -2 to 2, 15 time critical) ----
// Stores the level and applies it to the host scheduler where the host allows (raising usually
// needs privileges there); false for another level or a non-thread.
bool host_thread_set_priority(HostThread *thread, int level);
// The stored level; HOST_PRIORITY_ERROR for a non-thread.
int host_thread_get_priority(HostThread *thread);

// ---- alerts, sleep and pauses ----
// Queues fn(user) to run on the thread in its next alertable wait or sleep, which then returns
// HOST_WAIT_IO_COMPLETION (QueueUserAPC). False for a non-thread or one that has ended.
bool host_thread_queue_apc(HostThread *thread, HostApcFunction fn, void *user);
// Queues an empty callback: ends the current or next alertable wait.
bool host_thread_alert(HostThread *thread);
// Sleeps ms (HOST_INFINITE: until alerted); 0 when it slept, HOST_WAIT_IO_COMPLETION when alertable
// and queued callbacks ran. 0 ms only gives up the time slice (and runs pending callbacks).
uint32_t host_sleep(uint32_t ms, bool alertable);
void host_yield(void);            // gives up the rest of the time slice
void host_stall_us(uint32_t us);  // busy-waits us microseconds without giving up the processor

// ---- counting semaphores ----
// A semaphore holding `initial` counts. Null on failure.
HostSemaphore *host_semaphore_create(uint32_t initial);
// Adds `count` counts, waking up to that many waiters (ReleaseSemaphore).
void host_semaphore_release(HostSemaphore *semaphore, uint32_t count);
// Blocks until a count is available and takes it.
void host_semaphore_wait(HostSemaphore *semaphore);
void host_semaphore_destroy(HostSemaphore *semaphore);

// ---- mutexes (recursive, like a critical section) ----
HostMutex *host_mutex_create(void);  // null on failure
void host_mutex_lock(HostMutex *mutex);
bool host_mutex_try_lock(HostMutex *mutex);  // true when taken (also again by its holder) without waiting
void host_mutex_unlock(HostMutex *mutex);
void host_mutex_destroy(HostMutex *mutex);
// The mutex in *slot, made on first use (also when several threads get there at once) and kept
// for the life of the process: the form for a lock held in a static. Null only when it cannot be
// made.
HostMutex *host_mutex_once(std::atomic<HostMutex *> *slot);

// ---- condition variables (used with a host mutex) ----
HostCondition *host_condition_create(void);  // null on failure
// Gives up the mutex, which the caller holds once, sleeps until signalled and takes it again.
// May also return without a signal: the caller waits in a loop on its own condition.
void host_condition_wait(HostCondition *condition, HostMutex *mutex);
// The same for at most ms milliseconds; false when the time ran out.
bool host_condition_wait_ms(HostCondition *condition, HostMutex *mutex, uint32_t ms);
void host_condition_signal(HostCondition *condition);     // wakes one waiter, if any
void host_condition_broadcast(HostCondition *condition);  // wakes every waiter
void host_condition_destroy(HostCondition *condition);
// The condition variable in *slot, made on first use like host_mutex_once.
HostCondition *host_condition_once(std::atomic<HostCondition *> *slot);

// ---- reader-writer locks (not recursive, like a slim reader-writer lock) ----
HostRwLock *host_rwlock_create(void);  // null on failure
void host_rwlock_lock_shared(HostRwLock *lock);  // with other shared holders, never with an exclusive one
void host_rwlock_unlock_shared(HostRwLock *lock);
void host_rwlock_lock(HostRwLock *lock);  // exclusive
void host_rwlock_unlock(HostRwLock *lock);
void host_rwlock_destroy(HostRwLock *lock);
// The reader-writer lock in *slot, made on first use like host_mutex_once.
HostRwLock *host_rwlock_once(std::atomic<HostRwLock *> *slot);

// ---- scoped holds: the lock is taken for the life of the hold ----
struct HostMutexHold {
  explicit HostMutexHold(HostMutex *m) : mutex(m) { host_mutex_lock(mutex); }
  ~HostMutexHold() { host_mutex_unlock(mutex); }
  HostMutexHold(const HostMutexHold &) = delete;
  HostMutexHold &operator=(const HostMutexHold &) = delete;
  HostMutex *mutex;
};
struct HostRwHold {  // exclusive
  explicit HostRwHold(HostRwLock *l) : lock(l) { host_rwlock_lock(lock); }
  ~HostRwHold() { host_rwlock_unlock(lock); }
  HostRwHold(const HostRwHold &) = delete;
  HostRwHold &operator=(const HostRwHold &) = delete;
  HostRwLock *lock;
};
struct HostRwSharedHold {
  explicit HostRwSharedHold(HostRwLock *l) : lock(l) { host_rwlock_lock_shared(lock); }
  ~HostRwSharedHold() { host_rwlock_unlock_shared(lock); }
  HostRwSharedHold(const HostRwSharedHold &) = delete;
  HostRwSharedHold &operator=(const HostRwSharedHold &) = delete;
  HostRwLock *lock;
};
