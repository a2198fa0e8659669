// Threads, semaphores and locks, with Windows semantics where the two differ.
// Creation functions return null on failure and leave the reason in SDL_GetError().
#pragma once
#include <cstdint>

struct HostThread;
struct HostSemaphore;
struct HostMutex;
struct HostFairLock;

typedef int (*HostThreadFunction)(void *user);

// ---- threads ----
// Starts fn(user) on a new thread carrying `name` (shown by debuggers and ps). Null on failure.
HostThread *host_thread_create(const char *name, HostThreadFunction fn, void *user);
// Waits for the thread to end, frees it and returns fn's result.
int host_thread_join(HostThread *thread);
uint64_t host_thread_current_id(void);  // the calling thread's system id
// Logical processor cores of the machine (at least 1).
int host_logical_core_count(void);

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
void host_mutex_unlock(HostMutex *mutex);
void host_mutex_destroy(HostMutex *mutex);

// ---- fair locks (first come, first served; not recursive) ----
// A thread that releases and at once asks again queues behind the threads already waiting.
HostFairLock *host_fair_lock_create(void);  // null on failure
void host_fair_lock_acquire(HostFairLock *lock);
void host_fair_lock_release(HostFairLock *lock);  // by the thread that holds it
void host_fair_lock_destroy(HostFairLock *lock);
