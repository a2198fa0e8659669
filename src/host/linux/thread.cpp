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
