// Threads on pthreads, as waitable objects of the dispatcher (dispatcher.h).
#include "host/thread.h"

#include <SDL2/SDL.h>
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <semaphore.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>

#include "host/clock.h"
#include "host/linux/dispatcher.h"
#include "host/memory.h"
#include "host/trap.h"

namespace {

// The calling thread's state. Threads the host layer did not start are adopted on first use and
// end (abandoning their mutants, releasing their waiters) when the thread's storage goes.
struct CurrentThread {
  DispatchThread *self = nullptr;
  bool adopted = false;
  ~CurrentThread() {
    if (!adopted || !self) return;
    DispatchThread *t = self;
    self = nullptr;
    dispatch_end_thread(t, t->exit_code);
    host_object_close(t->object);
  }
};
thread_local CurrentThread tl_current;

struct PriorityNice {
  int level;  // Windows thread priority
  int nice;   // Linux nice value of the thread
};
const PriorityNice kPriorityNice[] = {
    {-15, 19}, {-2, 10}, {-1, 5}, {0, 0}, {1, -5}, {2, -10}, {15, -20},
};

const PriorityNice *priority_row(int level) {
  for (const PriorityNice &row : kPriorityNice)
    if (row.level == level) return &row;
  return nullptr;
}

// Best effort: raising a thread above nice 0 needs privileges the process usually lacks.
void apply_priority(uint32_t tid, int level) {
  static bool refused_logged = false;
  const PriorityNice *row = priority_row(level);
  if (!row || tid == 0) return;
  if (setpriority(PRIO_PROCESS, (id_t)tid, row->nice) != 0 && !refused_logged) {
    refused_logged = true;  // written under the dispatcher lock
    SDL_Log("host: thread priority %d kept but not applied (nice %d: %s)", level, row->nice,
            strerror(errno));
  }
}

DispatchThread *thread_of(HostObject *object) {
  return dispatch_is(object, HOST_OBJECT_THREAD) ? object->thread : nullptr;
}

struct StartGate {
  DispatchThread *thread;
  sem_t started;  // posted once the new thread has its id and name
};

// Ends a started thread however it leaves: by returning or through host_thread_exit's unwinding.
struct ThreadEnd {
  DispatchThread *t;
  ~ThreadEnd() {
    tl_current.self = nullptr;
    dispatch_end_thread(t, t->exit_code);
    host_object_close(t->object);
  }
};

void *thread_start(void *user) {
  StartGate *gate = (StartGate *)user;
  DispatchThread *t = gate->thread;
  host_trap_thread_init();  // its own signal stack, so a trap on this thread always reaches the handlers
  pthread_setname_np(pthread_self(), t->name);
  dispatch_lock();
  t->tid = (uint32_t)gettid();
  if (t->priority != 0) apply_priority(t->tid, t->priority);
  dispatch_unlock();
  tl_current.self = t;
  sem_post(&gate->started);  // the gate belongs to the creator from here on
  ThreadEnd end{t};
  host_safepoint();  // a thread created suspended stays here until resumed
  int code = t->fn(t->user);
  dispatch_lock();
  t->exit_code = (uint32_t)code;
  dispatch_unlock();
  return nullptr;
}

}  // namespace

DispatchThread *dispatch_self(void) {
  if (tl_current.self) return tl_current.self;
  HostObject *o = dispatch_new_object(HOST_OBJECT_THREAD);
  if (!o) return nullptr;
  o->thread->tid = (uint32_t)gettid();
  tl_current.self = o->thread;
  tl_current.adopted = true;
  return o->thread;
}

void dispatch_run_apcs(DispatchThread *self) {
  for (;;) {
    dispatch_lock();
    QueuedApc *apc = self->apc_head;
    if (apc) {
      self->apc_head = apc->next;
      if (!self->apc_head) self->apc_tail = nullptr;
    }
    dispatch_unlock();
    if (!apc) return;
    if (apc->fn) apc->fn(apc->user);
    delete apc;
  }
}

// ---- threads ----
HostThread *host_thread_create(const char *name, HostThreadFunction fn, void *user) {
  return host_thread_create_ex(name, fn, user, 0, false);
}

HostThread *host_thread_create_ex(const char *name, HostThreadFunction fn, void *user,
                                  size_t stack_size, bool suspended) {
  if (!fn) {
    SDL_SetError("host: thread \"%s\" has no function to run", name ? name : "");
    return nullptr;
  }
  HostObject *o = dispatch_new_object(HOST_OBJECT_THREAD);
  if (!o) return nullptr;
  DispatchThread *t = o->thread;
  t->fn = fn;
  t->user = user;
  t->suspend_count.store(suspended ? 1 : 0, std::memory_order_relaxed);
  SDL_strlcpy(t->name, name ? name : "", sizeof t->name);  // the host keeps 15 characters
  o->refs.store(2, std::memory_order_relaxed);             // the caller's and the running thread's

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0) {
    size_t page = host_page_size();
    size_t size = stack_size < (size_t)PTHREAD_STACK_MIN ? (size_t)PTHREAD_STACK_MIN : stack_size;
    pthread_attr_setstacksize(&attr, (size + page - 1) / page * page);
  }
  StartGate gate;
  gate.thread = t;
  sem_init(&gate.started, 0, 0);
  pthread_t handle;
  int err = pthread_create(&handle, &attr, thread_start, &gate);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    sem_destroy(&gate.started);
    SDL_SetError("host: thread \"%s\" not started: %s", t->name, strerror(err));
    o->refs.store(1, std::memory_order_relaxed);
    host_object_close(o);
    return nullptr;
  }
  while (sem_wait(&gate.started) != 0 && errno == EINTR) {
  }
  sem_destroy(&gate.started);
  return o;
}

int host_thread_join(HostThread *thread) {
  uint32_t code = 0;
  if (!thread_of(thread)) return 0;
  host_wait_one(thread, HOST_INFINITE, false);
  host_thread_exit_code(thread, &code);
  host_object_close(thread);
  return (int)code;
}

void host_thread_exit(uint32_t code) {
  if (DispatchThread *t = dispatch_self()) {
    dispatch_lock();
    t->exit_code = code;
    dispatch_unlock();
  }
  pthread_exit(nullptr);
}

HostThread *host_thread_current(void) {
  DispatchThread *t = dispatch_self();
  return t ? t->object : nullptr;
}

uint32_t host_current_thread_id(void) { return (uint32_t)gettid(); }

uint32_t host_thread_id(HostThread *thread) {
  DispatchThread *t = thread_of(thread);
  if (!t) return 0;
  dispatch_lock();
  uint32_t tid = t->tid;
  dispatch_unlock();
  return tid;
}

bool host_thread_exit_code(HostThread *thread, uint32_t *code) {
  DispatchThread *t = thread_of(thread);
  if (!t) return false;
  dispatch_lock();
  uint32_t c = t->ended ? t->exit_code : HOST_STILL_ACTIVE;
  dispatch_unlock();
  if (code) *code = c;
  return true;
}

// ---- suspension ----
int32_t host_thread_suspend(HostThread *thread) {
  DispatchThread *t = thread_of(thread);
  if (!t) return -1;
  dispatch_lock();
  int32_t previous = t->suspend_count.load(std::memory_order_relaxed);
  bool refused = t->ended || previous >= HOST_MAXIMUM_SUSPEND_COUNT;
  if (!refused) t->suspend_count.store(previous + 1, std::memory_order_release);
  dispatch_unlock();
  if (refused) return -1;
  if (t == tl_current.self) host_safepoint();
  return previous;
}

int32_t host_thread_resume(HostThread *thread) {
  DispatchThread *t = thread_of(thread);
  if (!t) return -1;
  dispatch_lock();
  int32_t previous = t->suspend_count.load(std::memory_order_relaxed);
  if (previous > 0) t->suspend_count.store(previous - 1, std::memory_order_release);
  if (previous == 1) dispatch_wake(t);  // parked at a safe point or in a wait
  dispatch_unlock();
  return previous;
}

int32_t host_thread_suspend_count(HostThread *thread) {
  DispatchThread *t = thread_of(thread);
  return t ? t->suspend_count.load(std::memory_order_acquire) : -1;
}

bool host_thread_suspend_pending(void) {
  DispatchThread *t = tl_current.self;
  return t && t->suspend_count.load(std::memory_order_acquire) > 0;
}

void host_safepoint(void) {
  DispatchThread *t = tl_current.self;
  if (!t || t->suspend_count.load(std::memory_order_acquire) == 0) return;
  dispatch_lock();
  while (t->suspend_count.load(std::memory_order_relaxed) > 0) dispatch_sleep_until(t, UINT64_MAX);
  dispatch_unlock();
}

// ---- priorities ----
bool host_thread_set_priority(HostThread *thread, int level) {
  DispatchThread *t = thread_of(thread);
  if (!t || !priority_row(level)) return false;
  dispatch_lock();
  t->priority = level;
  if (!t->ended) apply_priority(t->tid, level);
  dispatch_unlock();
  return true;
}

int host_thread_get_priority(HostThread *thread) {
  DispatchThread *t = thread_of(thread);
  if (!t) return HOST_PRIORITY_ERROR;
  dispatch_lock();
  int level = t->priority;
  dispatch_unlock();
  return level;
}

// ---- alerts, sleep and pauses ----
bool host_thread_queue_apc(HostThread *thread, HostApcFunction fn, void *user) {
  DispatchThread *t = thread_of(thread);
  if (!t) return false;
  QueuedApc *apc = new (std::nothrow) QueuedApc{fn, user, nullptr};
  if (!apc) return false;
  dispatch_lock();
  bool ended = t->ended;
  if (!ended) {
    if (t->apc_tail)
      t->apc_tail->next = apc;
    else
      t->apc_head = apc;
    t->apc_tail = apc;
    if (t->waiting && t->alertable) dispatch_wake(t);
  }
  dispatch_unlock();
  if (ended) delete apc;
  return !ended;
}

bool host_thread_alert(HostThread *thread) {
  return host_thread_queue_apc(thread, nullptr, nullptr);
}

uint32_t host_sleep(uint32_t ms, bool alertable) {
  uint32_t result = dispatch_wait(0, nullptr, false, ms, alertable);
  if (result == HOST_WAIT_IO_COMPLETION) return result;
  if (ms == 0) host_yield();
  return 0;
}

void host_yield(void) { sched_yield(); }
