// Waitable objects and waits on the dispatcher lock (dispatcher.h). Timers need no thread of their
// own: a due timer fires when a thread that waits on it wakes at its due time, or when any wait
// looks at it, and is then handed to its waiters like any other signalled object.
#include "host/waitable.h"

#include <SDL2/SDL.h>
#include <time.h>

#include <new>

#include "host/clock.h"
#include "host/linux/dispatcher.h"

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// Threads released under the lock and signalled once it is given up, so they do not wake only to
// block on it. Each holds a reference to its thread object until signalled.
struct PendingWakes {
  DispatchThread *threads[32];
  int count;
};
thread_local PendingWakes tl_wakes;

void signal_pending(DispatchThread *const *threads, int count) {
  for (int i = 0; i < count; i++) {
    pthread_cond_signal(&threads[i]->wake);
    host_object_close(threads[i]->object);
  }
}

// ---- mutant ownership lists (lock held) ----
void own(HostObject *m, DispatchThread *t) {
  m->owner = t;
  m->owned_prev = nullptr;
  m->owned_next = t->owned;
  if (t->owned) t->owned->owned_prev = m;
  t->owned = m;
}

void disown(HostObject *m) {
  if (m->owned_prev)
    m->owned_prev->owned_next = m->owned_next;
  else
    m->owner->owned = m->owned_next;
  if (m->owned_next) m->owned_next->owned_prev = m->owned_prev;
  m->owner = nullptr;
  m->owned_prev = m->owned_next = nullptr;
}

// ---- signal tests and consumption (lock held) ----
bool signalled_for(const HostObject *o, const DispatchThread *t) {
  switch (o->kind) {
    case HOST_OBJECT_MUTANT: return !o->owner || (o->owner == t && o->recursion < UINT32_MAX);
    case HOST_OBJECT_SEMAPHORE: return o->count > 0;
    default: return o->signalled;
  }
}

// Takes what a satisfied wait takes; true when that acquired an abandoned mutant.
bool consume(HostObject *o, DispatchThread *t) {
  switch (o->kind) {
    case HOST_OBJECT_EVENT:
    case HOST_OBJECT_TIMER:
      if (!o->manual_reset) o->signalled = false;
      return false;
    case HOST_OBJECT_SEMAPHORE: o->count--; return false;
    case HOST_OBJECT_MUTANT: {
      if (!o->owner) own(o, t);
      o->recursion++;
      bool abandoned = o->abandoned;
      o->abandoned = false;
      return abandoned;
    }
    default: return false;
  }
}

// Decides t's wait from the objects' states alone, consuming on success.
bool try_satisfy(DispatchThread *t) {
  if (t->count == 0) return false;
  if (t->all) {
    for (uint32_t i = 0; i < t->count; i++)
      if (!signalled_for(t->objects[i], t)) return false;
    uint32_t abandoned = UINT32_MAX;
    for (uint32_t i = 0; i < t->count; i++)
      if (consume(t->objects[i], t) && abandoned == UINT32_MAX) abandoned = i;
    t->result = abandoned == UINT32_MAX ? HOST_WAIT_OBJECT_0 : HOST_WAIT_ABANDONED_0 + abandoned;
    return true;
  }
  for (uint32_t i = 0; i < t->count; i++) {
    if (signalled_for(t->objects[i], t)) {
      t->result = (consume(t->objects[i], t) ? HOST_WAIT_ABANDONED_0 : HOST_WAIT_OBJECT_0) + i;
      return true;
    }
  }
  return false;
}

// ---- waiter lists (lock held) ----
void link_waits(DispatchThread *t) {
  for (uint32_t i = 0; i < t->count; i++) {
    HostObject *o = t->objects[i];
    WaitLink *l = &t->links[i];
    l->object = o;
    l->thread = t;
    l->next = nullptr;
    l->prev = o->tail;
    if (o->tail)
      o->tail->next = l;
    else
      o->head = l;
    o->tail = l;
  }
  t->waiting = true;
}

void unlink_waits(DispatchThread *t) {
  for (uint32_t i = 0; i < t->count; i++) {
    WaitLink *l = &t->links[i];
    HostObject *o = l->object;
    if (l->prev)
      l->prev->next = l->next;
    else
      o->head = l->next;
    if (l->next)
      l->next->prev = l->prev;
    else
      o->tail = l->prev;
  }
  t->waiting = false;
}

// Fires a due timer: signalled, re-armed one period on when periodic, handed to its waiters.
void timer_poll(HostObject *o, uint64_t now) {
  if (!o->armed || now < o->due_ns) return;
  if (o->period_ns) {
    // A periodic timer that fell behind signals once and keeps its phase.
    o->due_ns += ((now - o->due_ns) / o->period_ns + 1) * o->period_ns;
  } else {
    o->armed = false;
  }
  o->signalled = true;
  dispatch_release_waiters(o);
}

// Decides the calling thread's wait if it can be decided now. Lock held, thread not suspended.
bool decide(DispatchThread *self, uint64_t now, uint64_t deadline) {
  for (uint32_t i = 0; i < self->count; i++)
    if (self->objects[i]->kind == HOST_OBJECT_TIMER) timer_poll(self->objects[i], now);
  if (self->result != WAIT_PENDING) return true;  // a timer fired for this thread
  if (try_satisfy(self)) return true;
  if (self->alertable && self->apc_head) {
    self->result = HOST_WAIT_IO_COMPLETION;
    return true;
  }
  if (now >= deadline) {
    self->result = HOST_WAIT_TIMEOUT;
    return true;
  }
  return false;
}

// When the waiting thread must look again: its deadline or its earliest armed timer.
uint64_t next_wake(const DispatchThread *self, uint64_t deadline) {
  uint64_t wake = deadline;
  for (uint32_t i = 0; i < self->count; i++) {
    const HostObject *o = self->objects[i];
    if (o->kind == HOST_OBJECT_TIMER && o->armed && o->due_ns < wake) wake = o->due_ns;
  }
  return wake;
}

void wake_waiters(HostObject *o) {
  for (WaitLink *l = o->head; l; l = l->next) pthread_cond_signal(&l->thread->wake);
}

void free_apcs(QueuedApc *apc) {
  while (apc) {
    QueuedApc *next = apc->next;
    delete apc;
    apc = next;
  }
}

// Set, reset and pulse: signal and hand to the waiters when `release`, then reset when `reset`.
HostStatus change_event(HostObject *event, bool release, bool reset) {
  if (!dispatch_is(event, HOST_OBJECT_EVENT)) return HOST_ERROR_INVALID_HANDLE;
  dispatch_lock();
  if (release) {
    event->signalled = true;
    dispatch_release_waiters(event);
  }
  if (reset) event->signalled = false;
  dispatch_unlock();
  return HOST_OK;
}

void destroy(HostObject *o) {
  if (DispatchThread *t = o->thread) {
    free_apcs(t->apc_head);
    pthread_cond_destroy(&t->wake);
    delete t;
  }
  delete o;
}

}  // namespace

// ---- dispatcher ----
void dispatch_lock(void) { pthread_mutex_lock(&g_lock); }

void dispatch_unlock(void) {
  PendingWakes wakes;
  wakes.count = tl_wakes.count;
  for (int i = 0; i < wakes.count; i++) wakes.threads[i] = tl_wakes.threads[i];
  tl_wakes.count = 0;
  pthread_mutex_unlock(&g_lock);
  signal_pending(wakes.threads, wakes.count);
}

void dispatch_wake(DispatchThread *t) {
  if (tl_wakes.count == (int)(sizeof tl_wakes.threads / sizeof tl_wakes.threads[0])) {
    pthread_cond_signal(&t->wake);
    return;
  }
  host_object_duplicate(t->object);
  tl_wakes.threads[tl_wakes.count++] = t;
}

void dispatch_sleep_until(DispatchThread *t, uint64_t wake_ns) {
  signal_pending(tl_wakes.threads, tl_wakes.count);  // the lock stays held while this thread sleeps
  tl_wakes.count = 0;
  if (wake_ns == UINT64_MAX) {
    pthread_cond_wait(&t->wake, &g_lock);
    return;
  }
  struct timespec ts = {(time_t)(wake_ns / 1000000000ull), (long)(wake_ns % 1000000000ull)};
  pthread_cond_timedwait(&t->wake, &g_lock, &ts);
}

void dispatch_release_waiters(HostObject *o) {
restart:
  for (WaitLink *l = o->head; l; l = l->next) {
    DispatchThread *t = l->thread;
    if (t->suspend_count.load(std::memory_order_relaxed) > 0) continue;
    if (try_satisfy(t)) {
      unlink_waits(t);  // may unlink l and its neighbours: walk again from the front
      dispatch_wake(t);
      goto restart;
    }
  }
}

HostObject *dispatch_new_object(HostObjectKind kind) {
  HostObject *o = new (std::nothrow) HostObject();
  if (!o) {
    SDL_OutOfMemory();
    return nullptr;
  }
  o->kind = kind;
  o->refs.store(1, std::memory_order_relaxed);
  if (kind != HOST_OBJECT_THREAD) return o;
  DispatchThread *t = new (std::nothrow) DispatchThread();
  pthread_condattr_t attr;
  if (!t || pthread_condattr_init(&attr) != 0) {
    delete t;
    delete o;
    SDL_OutOfMemory();
    return nullptr;
  }
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int err = pthread_cond_init(&t->wake, &attr);
  pthread_condattr_destroy(&attr);
  if (err != 0) {
    delete t;
    delete o;
    SDL_SetError("host: no condition variable for a thread (error %d)", err);
    return nullptr;
  }
  t->object = o;
  t->result = WAIT_PENDING;
  o->thread = t;
  return o;
}

void dispatch_end_thread(DispatchThread *t, uint32_t code) {
  dispatch_lock();
  while (HostObject *m = t->owned) {
    disown(m);
    m->recursion = 0;
    m->abandoned = true;
    dispatch_release_waiters(m);
  }
  t->exit_code = code;
  t->ended = true;
  t->object->signalled = true;
  dispatch_release_waiters(t->object);
  QueuedApc *apc = t->apc_head;  // callbacks never delivered are dropped
  t->apc_head = t->apc_tail = nullptr;
  dispatch_unlock();
  free_apcs(apc);
}

uint32_t dispatch_wait(uint32_t count, HostObject *const *objects, bool all, uint32_t timeout_ms,
                       bool alertable) {
  DispatchThread *self = dispatch_self();
  if (!self) return HOST_WAIT_FAILED;
  uint64_t now = host_clock_ns();
  uint64_t deadline = timeout_ms == HOST_INFINITE ? UINT64_MAX : now + timeout_ms * 1000000ull;
  dispatch_lock();
  self->objects = objects;
  self->count = count;
  self->all = all;
  self->alertable = alertable;
  self->result = WAIT_PENDING;
  bool suspended = self->suspend_count.load(std::memory_order_relaxed) > 0;
  bool blocked = suspended || !decide(self, now, deadline);
  if (blocked) {
    // A blocked wait holds its own references, so an object closed meanwhile outlives it.
    for (uint32_t i = 0; i < count; i++) host_object_duplicate(objects[i]);
    link_waits(self);
    while (self->result == WAIT_PENDING) {
      suspended = self->suspend_count.load(std::memory_order_relaxed) > 0;
      dispatch_sleep_until(self, suspended ? UINT64_MAX : next_wake(self, deadline));
      if (self->result != WAIT_PENDING) break;  // a signaller decided it (and unlinked it)
      if (self->suspend_count.load(std::memory_order_relaxed) > 0) continue;
      now = host_clock_ns();
      decide(self, now, deadline);
    }
    if (self->waiting) unlink_waits(self);
  }
  uint32_t result = self->result;
  self->count = 0;
  self->objects = nullptr;
  dispatch_unlock();
  if (blocked)
    for (uint32_t i = 0; i < count; i++) host_object_close(objects[i]);
  if (result == HOST_WAIT_IO_COMPLETION) dispatch_run_apcs(self);
  host_safepoint();  // a suspension that arrived after the wait was decided stops the thread here
  return result;
}

// ---- any object ----
HostObject *host_object_duplicate(HostObject *object) {
  if (object) object->refs.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void host_object_close(HostObject *object) {
  if (!object || object->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (object->kind == HOST_OBJECT_MUTANT) {
    dispatch_lock();
    if (object->owner) disown(object);
    dispatch_unlock();
  }
  destroy(object);
}

HostObjectKind host_object_kind(const HostObject *object) {
  return object ? object->kind : HOST_OBJECT_NONE;
}

uint32_t host_object_waiters(HostObject *object) {
  uint32_t n = 0;
  if (!object) return 0;
  dispatch_lock();
  for (WaitLink *l = object->head; l; l = l->next) n++;
  dispatch_unlock();
  return n;
}

// ---- events ----
HostObject *host_event_create(bool manual_reset, bool initially_set) {
  HostObject *o = dispatch_new_object(HOST_OBJECT_EVENT);
  if (o) {
    o->manual_reset = manual_reset;
    o->signalled = initially_set;
  }
  return o;
}

HostStatus host_event_set(HostObject *event) { return change_event(event, true, false); }
HostStatus host_event_reset(HostObject *event) { return change_event(event, false, true); }
HostStatus host_event_pulse(HostObject *event) { return change_event(event, true, true); }

// ---- mutants ----
HostObject *host_mutant_create(bool initially_owned) {
  DispatchThread *self = initially_owned ? dispatch_self() : nullptr;
  if (initially_owned && !self) return nullptr;
  HostObject *o = dispatch_new_object(HOST_OBJECT_MUTANT);
  if (o && self) {
    dispatch_lock();
    own(o, self);
    o->recursion = 1;
    dispatch_unlock();
  }
  return o;
}

HostStatus host_mutant_release(HostObject *mutant) {
  if (!dispatch_is(mutant, HOST_OBJECT_MUTANT)) return HOST_ERROR_INVALID_HANDLE;
  DispatchThread *self = dispatch_self();
  dispatch_lock();
  if (!self || mutant->owner != self) {
    dispatch_unlock();
    return HOST_ERROR_NOT_OWNER;
  }
  if (--mutant->recursion == 0) {
    disown(mutant);
    dispatch_release_waiters(mutant);
  }
  dispatch_unlock();
  return HOST_OK;
}

// ---- semaphores ----
HostObject *host_semaphore_object_create(int32_t initial, int32_t maximum) {
  if (maximum < 1 || initial < 0 || initial > maximum) {
    SDL_SetError("host: a semaphore cannot start at %d with a maximum of %d", initial, maximum);
    return nullptr;
  }
  HostObject *o = dispatch_new_object(HOST_OBJECT_SEMAPHORE);
  if (o) {
    o->count = initial;
    o->maximum = maximum;
  }
  return o;
}

HostStatus host_semaphore_object_release(HostObject *semaphore, int32_t count, int32_t *previous) {
  if (!dispatch_is(semaphore, HOST_OBJECT_SEMAPHORE)) return HOST_ERROR_INVALID_HANDLE;
  if (count < 1) return HOST_ERROR_INVALID_PARAMETER;
  dispatch_lock();
  if (count > semaphore->maximum - semaphore->count) {
    dispatch_unlock();
    return HOST_ERROR_TOO_MANY_POSTS;
  }
  if (previous) *previous = semaphore->count;
  semaphore->count += count;
  dispatch_release_waiters(semaphore);
  dispatch_unlock();
  return HOST_OK;
}

// ---- waitable timers ----
HostObject *host_timer_create(bool manual_reset) {
  HostObject *o = dispatch_new_object(HOST_OBJECT_TIMER);
  if (o) o->manual_reset = manual_reset;
  return o;
}

HostStatus host_timer_set(HostObject *timer, int64_t due_100ns, uint32_t period_ms) {
  if (!dispatch_is(timer, HOST_OBJECT_TIMER)) return HOST_ERROR_INVALID_HANDLE;
  uint64_t now = host_clock_ns();
  // An absolute due time is kept as the monotonic instant it stands for, not fired at once.
  uint64_t due = host_deadline_ns_from_100ns(due_100ns, now, host_system_time_100ns());
  dispatch_lock();
  timer_poll(timer, now);  // a due time that passed unobserved has released its waiters
  timer->signalled = false;
  timer->armed = true;
  timer->due_ns = due;
  timer->period_ns = period_ms * 1000000ull;
  wake_waiters(timer);  // they sleep until the old due time: let them look at the new one
  dispatch_unlock();
  return HOST_OK;
}

bool host_timer_cancel(HostObject *timer) {
  if (!dispatch_is(timer, HOST_OBJECT_TIMER)) return false;
  uint64_t now = host_clock_ns();
  dispatch_lock();
  timer_poll(timer, now);  // a timer already due has fired; cancelling does not undo that
  bool was_armed = timer->armed;
  timer->armed = false;
  dispatch_unlock();
  return was_armed;
}

// ---- waiting ----
uint32_t host_wait(uint32_t count, HostObject *const *objects, bool wait_all, uint32_t timeout_ms,
                   bool alertable) {
  if (count == 0 || count > HOST_MAXIMUM_WAIT_OBJECTS || !objects) {
    SDL_SetError("host_wait: %u objects (1 to %u can be waited for)", count,
                 HOST_MAXIMUM_WAIT_OBJECTS);
    return HOST_WAIT_FAILED;
  }
  for (uint32_t i = 0; i < count; i++) {
    if (!objects[i]) {
      SDL_SetError("host_wait: object %u is null", i);
      return HOST_WAIT_FAILED;
    }
    if (!wait_all) continue;
    for (uint32_t j = 0; j < i; j++) {
      if (objects[j] == objects[i]) {
        SDL_SetError("host_wait: object %u repeats object %u in a wait for all", i, j);
        return HOST_WAIT_FAILED;
      }
    }
  }
  return dispatch_wait(count, objects, wait_all, timeout_ms, alertable);
}

uint32_t host_wait_one(HostObject *object, uint32_t timeout_ms, bool alertable) {
  return host_wait(1, &object, false, timeout_ms, alertable);
}
