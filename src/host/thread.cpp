// The parts of thread.h that are the same on every platform: the processor count, busy waits, and
// the plain semaphores, mutexes and condition variables on SDL2's thread layer.
#include "host/thread.h"

#include <SDL2/SDL.h>

#include <new>
#include <shared_mutex>
#include <xmmintrin.h>

#include "host/clock.h"

namespace {

// The object in *slot, made by the first caller; a thread that loses the race to fill the slot
// destroys its own and takes the one there.
template <typename T>
T *made_once(std::atomic<T *> *slot, T *(*create)(void), void (*destroy)(T *)) {
  T *object = slot->load(std::memory_order_acquire);
  if (object) return object;
  T *made = create();
  if (slot->compare_exchange_strong(object, made, std::memory_order_acq_rel)) return made;
  destroy(made);
  return object;
}

}  // namespace

int host_logical_core_count(void) {
  int n = SDL_GetCPUCount();
  return n < 1 ? 1 : n;
}

void host_stall_us(uint32_t us) {
  uint64_t end = host_clock_ns() + us * 1000ull;
  while (host_clock_ns() < end) _mm_pause();
}

// ---- counting semaphores ----
HostSemaphore *host_semaphore_create(uint32_t initial) {
  return (HostSemaphore *)SDL_CreateSemaphore(initial);
}

void host_semaphore_release(HostSemaphore *semaphore, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) SDL_SemPost((SDL_sem *)semaphore);
}

void host_semaphore_wait(HostSemaphore *semaphore) { SDL_SemWait((SDL_sem *)semaphore); }

void host_semaphore_destroy(HostSemaphore *semaphore) {
  SDL_DestroySemaphore((SDL_sem *)semaphore);
}

HostMutex *host_mutex_create(void) { return (HostMutex *)SDL_CreateMutex(); }
void host_mutex_lock(HostMutex *mutex) { SDL_LockMutex((SDL_mutex *)mutex); }
bool host_mutex_try_lock(HostMutex *mutex) { return SDL_TryLockMutex((SDL_mutex *)mutex) == 0; }
void host_mutex_unlock(HostMutex *mutex) { SDL_UnlockMutex((SDL_mutex *)mutex); }
void host_mutex_destroy(HostMutex *mutex) { SDL_DestroyMutex((SDL_mutex *)mutex); }

HostMutex *host_mutex_once(std::atomic<HostMutex *> *slot) {
  return made_once(slot, host_mutex_create, host_mutex_destroy);
}

// ---- condition variables ----
HostCondition *host_condition_create(void) { return (HostCondition *)SDL_CreateCond(); }

void host_condition_wait(HostCondition *condition, HostMutex *mutex) {
  SDL_CondWait((SDL_cond *)condition, (SDL_mutex *)mutex);
}

bool host_condition_wait_ms(HostCondition *condition, HostMutex *mutex, uint32_t ms) {
  return SDL_CondWaitTimeout((SDL_cond *)condition, (SDL_mutex *)mutex, ms) == 0;
}

void host_condition_signal(HostCondition *condition) { SDL_CondSignal((SDL_cond *)condition); }
void host_condition_broadcast(HostCondition *condition) { SDL_CondBroadcast((SDL_cond *)condition); }
void host_condition_destroy(HostCondition *condition) { SDL_DestroyCond((SDL_cond *)condition); }

HostCondition *host_condition_once(std::atomic<HostCondition *> *slot) {
  return made_once(slot, host_condition_create, host_condition_destroy);
}

// ---- reader-writer locks ----
struct HostRwLock {
  std::shared_mutex lock;
};

HostRwLock *host_rwlock_create(void) { return new (std::nothrow) HostRwLock; }
void host_rwlock_lock_shared(HostRwLock *lock) { lock->lock.lock_shared(); }
void host_rwlock_unlock_shared(HostRwLock *lock) { lock->lock.unlock_shared(); }
void host_rwlock_lock(HostRwLock *lock) { lock->lock.lock(); }
void host_rwlock_unlock(HostRwLock *lock) { lock->lock.unlock(); }
void host_rwlock_destroy(HostRwLock *lock) { delete lock; }

HostRwLock *host_rwlock_once(std::atomic<HostRwLock *> *slot) {
  return made_once(slot, host_rwlock_create, host_rwlock_destroy);
}
