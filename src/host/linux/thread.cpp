// Threads, semaphores and mutexes on SDL2's thread layer (pthreads underneath).
#include "host/thread.h"

#include <SDL2/SDL.h>

struct HostThread {
  SDL_Thread *thread;
};

HostThread *host_thread_create(const char *name, HostThreadFunction fn, void *user) {
  HostThread *t = (HostThread *)SDL_malloc(sizeof(HostThread));
  if (!t) {
    SDL_OutOfMemory();
    return nullptr;
  }
  t->thread = SDL_CreateThread(fn, name, user);
  if (!t->thread) {
    SDL_free(t);
    return nullptr;
  }
  return t;
}

int host_thread_join(HostThread *thread) {
  int result = 0;
  SDL_WaitThread(thread->thread, &result);
  SDL_free(thread);
  return result;
}

uint64_t host_thread_current_id(void) { return (uint64_t)SDL_ThreadID(); }

int host_logical_core_count(void) {
  int n = SDL_GetCPUCount();
  return n < 1 ? 1 : n;
}

HostSemaphore *host_semaphore_create(uint32_t initial) {
  return (HostSemaphore *)SDL_CreateSemaphore(initial);
}

void host_semaphore_release(HostSemaphore *semaphore, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) SDL_SemPost((SDL_sem *)semaphore);
}

void host_semaphore_wait(HostSemaphore *semaphore) {
  SDL_SemWait((SDL_sem *)semaphore);
}

void host_semaphore_destroy(HostSemaphore *semaphore) {
  SDL_DestroySemaphore((SDL_sem *)semaphore);
}

HostMutex *host_mutex_create(void) { return (HostMutex *)SDL_CreateMutex(); }
void host_mutex_lock(HostMutex *mutex) { SDL_LockMutex((SDL_mutex *)mutex); }
void host_mutex_unlock(HostMutex *mutex) { SDL_UnlockMutex((SDL_mutex *)mutex); }
void host_mutex_destroy(HostMutex *mutex) { SDL_DestroyMutex((SDL_mutex *)mutex); }

// A ticket lock: each acquirer draws the next ticket and waits until it is served.
struct HostFairLock {
  SDL_mutex *mutex;
  SDL_cond *turn;
  uint64_t next_ticket;
  uint64_t serving;
};

HostFairLock *host_fair_lock_create(void) {
  HostFairLock *l = (HostFairLock *)SDL_calloc(1, sizeof(HostFairLock));
  if (!l) {
    SDL_OutOfMemory();
    return nullptr;
  }
  l->mutex = SDL_CreateMutex();
  l->turn = SDL_CreateCond();
  if (!l->mutex || !l->turn) {
    if (l->mutex) SDL_DestroyMutex(l->mutex);
    if (l->turn) SDL_DestroyCond(l->turn);
    SDL_free(l);
    return nullptr;
  }
  return l;
}

void host_fair_lock_acquire(HostFairLock *lock) {
  SDL_LockMutex(lock->mutex);
  uint64_t ticket = lock->next_ticket++;
  while (lock->serving != ticket) SDL_CondWait(lock->turn, lock->mutex);
  SDL_UnlockMutex(lock->mutex);
}

void host_fair_lock_release(HostFairLock *lock) {
  SDL_LockMutex(lock->mutex);
  lock->serving++;
  bool waiters = lock->next_ticket != lock->serving;
  SDL_UnlockMutex(lock->mutex);
  if (waiters) SDL_CondBroadcast(lock->turn);
}

void host_fair_lock_destroy(HostFairLock *lock) {
  if (!lock) return;
  SDL_DestroyCond(lock->turn);
  SDL_DestroyMutex(lock->mutex);
  SDL_free(lock);
}
