// Fork-join pool of kvr_vsh workers: a job's items are cut into chunks claimed by one atomic
// addition each; the calling thread works on chunks too and waits for the woken workers.
#include <SDL2/SDL.h>

#include <atomic>

#include "guest/vsh/vsh.h"
#include "host/thread.h"

namespace {

const int kMaxWorkers = 15;

struct VshPool {
  bool started;
  int thread_count;    // workers a job may wake
  int threads_running; // workers started
  int forced;          // -1: by the core count
  HostSemaphore *start;
  HostSemaphore *done;
  void *user;
  VshWorkFunction fn;
  uint32_t total;
  uint32_t chunk;
  std::atomic<uint32_t> next_chunk;
};

VshPool g_pool = {false, 0, 0, -1, nullptr, nullptr, nullptr, nullptr, 0, 0, {0}};

void vsh_run_chunks(void) {
  for (;;) {
    uint64_t first = (uint64_t)g_pool.next_chunk.fetch_add(1) * g_pool.chunk;
    if (first >= g_pool.total) return;
    uint64_t end = first + g_pool.chunk;
    g_pool.fn(g_pool.user, (uint32_t)first, (uint32_t)(end < g_pool.total ? end : g_pool.total));
  }
}

int vsh_worker(void *) {
  for (;;) {
    host_semaphore_wait(g_pool.start);
    vsh_run_chunks();
    host_semaphore_release(g_pool.done, 1);
  }
  return 0;
}

// Starts workers until `want` run; false when a thread could not be started.
bool start_workers(int want) {
  while (g_pool.threads_running < want) {
    if (!host_thread_create("kvr_vsh", vsh_worker, nullptr)) {
      SDL_Log("vsh: worker thread not started: %s", SDL_GetError());
      return false;
    }
    g_pool.threads_running++;
  }
  return true;
}

// Workers wanted now: the forced count, else the core-count rule.
int wanted_workers(void) {
  return g_pool.forced >= 0 ? g_pool.forced : vsh_worker_count_for_cores(host_logical_core_count());
}

void start_pool(void) {
  g_pool.started = true;
  int want = wanted_workers();
  g_pool.start = host_semaphore_create(0);
  g_pool.done = host_semaphore_create(0);
  if (!g_pool.start || !g_pool.done) {
    SDL_Log("vsh: no worker semaphores: %s", SDL_GetError());
    want = 0;
  }
  start_workers(want);
  g_pool.thread_count = g_pool.threads_running;
  SDL_Log("vsh: %d worker threads", g_pool.thread_count);
}

}  // namespace

int vsh_worker_count_for_cores(int cores) {
  int n = cores - 2;
  return n < 0 ? 0 : n > kMaxWorkers ? kMaxWorkers : n;
}

int vsh_pool_force_workers(int count) {
  g_pool.forced = count < 0 ? -1 : count > kMaxWorkers ? kMaxWorkers : count;
  if (!g_pool.started) return g_pool.forced;
  int want = wanted_workers();
  if (g_pool.start && g_pool.done) start_workers(want);
  // Surplus workers stay blocked on the start semaphore; only thread_count are ever woken.
  g_pool.thread_count = want < g_pool.threads_running ? want : g_pool.threads_running;
  return g_pool.thread_count;
}

int vsh_pool_worker_count(void) { return g_pool.started ? g_pool.thread_count : -1; }

void vsh_parallel_for(uint32_t total, uint32_t chunk, uint32_t minimum, VshWorkFunction fn, void *user) {
  // A chunk of 0 would never cover the range (and divides by zero below): run it whole.
  if (total < minimum || chunk == 0 || chunk >= total) {
    fn(user, 0, total);
    return;
  }
  if (!g_pool.started) start_pool();
  if (g_pool.thread_count == 0) {
    fn(user, 0, total);
    return;
  }
  g_pool.user = user;
  g_pool.fn = fn;
  g_pool.total = total;
  g_pool.chunk = chunk;
  g_pool.next_chunk.store(0);
  uint32_t chunks = (uint32_t)(((uint64_t)total + chunk - 1) / chunk);
  uint32_t w = chunks - 1 < (uint32_t)g_pool.thread_count ? chunks - 1 : (uint32_t)g_pool.thread_count;
  if (w < 1) {
    vsh_run_chunks();
    return;
  }
  host_semaphore_release(g_pool.start, w);
  vsh_run_chunks();
  for (uint32_t i = 0; i < w; i++) host_semaphore_wait(g_pool.done);
}

void vsh_run_parallel(uint32_t total, VshWorkFunction fn, void *user) { vsh_parallel_for(total, 64, 256, fn, user); }
