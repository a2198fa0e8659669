// The middleware hooks: serialising the game's sound-and-movie middleware on a host mutex and
// sleeping through its ready wait. The mutex is recursive; each thread counts how often it holds
// it through these hooks, so an unlock the middleware makes without a matching lock on this
// thread releases nothing.
#include <SDL2/SDL.h>

#include <atomic>

#include "audio/cri.h"
#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/hooked.h"
#include "guest/report.h"
#include "guest/stand_in.h"
#include "host/clock.h"
#include "kernel/threads/cpu_lock.h"

namespace {

// The replaced functions (with the argument bytes each removes) and the middleware's words.
struct CriProgram {
  StandInHook lock, unlock, wait_ready, locked_call, locked_callbacks;
  uint32_t server_passes, decoder_passes, ready_flag, ready_waits;
};
const CriProgram kCri[2] = {
    {{"cri_hook_lock", {0x233BD0, 0}, 0},
     {"cri_hook_unlock", {0x233C10, 0}, 0},
     {"cri_hook_wait_ready", {0x233CB0, 0}, STAND_IN_ARGS_UNKNOWN},
     {"cri_hook_locked_call", {0x236080, 0}, 0},
     {"cri_hook_locked_callbacks", {0x236BC0, 0}, 4},
     0x485B2C, 0x485B30, 0x485B40, 0x485B28},
    {{"cri_hook_lock", {0, 0x200AC0}, 0},
     {"cri_hook_unlock", {0, 0x200B00}, 0},
     {"cri_hook_wait_ready", {0, 0x200BA0}, STAND_IN_ARGS_UNKNOWN},
     {"cri_hook_locked_call", {0, 0x202370}, 0},
     {"cri_hook_locked_callbacks", {0, 0x203D40}, 4},
     0x9F1140, 0x9F1144, 0x9F1154, 0x9F113C},
};

struct CriState {
  std::atomic<HostMutex *> mutex{nullptr};
  // The pass log, touched only with the mutex held.
  uint64_t next_log_ms = 0;  // 0: nothing recorded yet
  uint32_t server_seen = 0, decoder_seen = 0;
  ReportCounter no_translation[5], unbalanced;
};
CriState s_cri[2];
thread_local int32_t t_depth[2];

uint64_t host_ms(void) { return host_clock_ns() / 1000000u; }
std::atomic<uint64_t (*)(void)> s_clock{host_ms};

void no_translation_line(const char *name) {
  SDL_Log("cri: %s has no translation of the function it replaces; returning 0", name);
}

// The replaced function's translation, or a plain stdcall return when the program keeps none.
template <int Program>
void cri_original(const StandInHook &row, int which) {
  stand_in_hook<Program>(&row, &s_cri[Program].no_translation[which], no_translation_line);
}

// A middleware word; 0 outside guest memory.
uint32_t cri_word(uint32_t va) {
  const void *p = guest_ptr(va, 4);
  return p ? guest_load32((const uint8_t *)p) : 0;
}

template <int Program>
void cri_lock(void) {
  HostMutex *m = cri_mutex(Program);
  if (!m) return;  // no mutex could be made: the middleware runs unserialised
  if (!host_mutex_try_lock(m)) {
    const int held = xbox_GuestLockRelease();
    host_mutex_lock(m);
    xbox_GuestLockReacquire(held);
  }
  t_depth[Program]++;
}

template <int Program>
void cri_unlock(void) {
  if (t_depth[Program] <= 0) {
    if (report_once(&s_cri[Program].unbalanced))
      SDL_Log("cri: unlock on a thread that does not hold the middleware lock (ignored)");
    return;
  }
  t_depth[Program]--;
  host_mutex_unlock(s_cri[Program].mutex.load(std::memory_order_acquire));
}

template <int Program>
void cri_log_passes(void) {
  CriState &s = s_cri[Program];
  const uint64_t now = s_clock.load()();
  if (now < s.next_log_ms) return;
  const uint32_t server = cri_word(kCri[Program].server_passes), decoder = cri_word(kCri[Program].decoder_passes);
  if (s.next_log_ms != 0)
    SDL_Log("cri: last 10 s: %u server passes, %u decoder passes", server - s.server_seen, decoder - s.decoder_seen);
  s.server_seen = server;
  s.decoder_seen = decoder;
  s.next_log_ms = now + 10000;
}

}  // namespace

HostMutex *cri_mutex(int program) { return host_mutex_once(&s_cri[program & 1].mutex); }

int32_t cri_depth(int program) { return t_depth[program & 1]; }

void cri_set_clock(uint64_t (*now_ms)(void)) { s_clock.store(now_ms ? now_ms : host_ms); }

void cri_test_reset(int program) {
  CriState &s = s_cri[program & 1];
  s.next_log_ms = 0;
  s.server_seen = s.decoder_seen = 0;
}

template <int Program>
void cri_hook_lock(void) {
  cri_lock<Program>();
  cri_log_passes<Program>();
  cri_original<Program>(kCri[Program].lock, 0);  // the mutex stays held until the unlock
}

template <int Program>
void cri_hook_unlock(void) {
  cri_original<Program>(kCri[Program].unlock, 1);
  cri_unlock<Program>();
}

// The middleware spins on its ready flag; here the thread sleeps 1 ms per pass with the guest CPU
// lock released, so that the thread that sets the flag can run. A flag outside guest memory could
// never be set: the wait is skipped.
template <int Program>
void cri_hook_wait_ready(void) {
  const CriProgram &c = kCri[Program];
  while (guest_range_ok(c.ready_flag, 4) && cri_word(c.ready_flag) == 0) {
    if (void *p = guest_ptr(c.ready_waits, 4)) guest_store32((uint8_t *)p, guest_load32((const uint8_t *)p) + 1);
    const int held = xbox_GuestLockRelease();
    host_sleep(1, false);
    xbox_GuestLockReacquire(held);
  }
  cri_original<Program>(c.wait_ready, 2);
}

template <int Program>
void cri_hook_locked_call(void) {
  cri_lock<Program>();
  cri_original<Program>(kCri[Program].locked_call, 3);
  cri_unlock<Program>();
}

template <int Program>
void cri_hook_locked_callbacks(void) {
  cri_lock<Program>();
  cri_original<Program>(kCri[Program].locked_callbacks, 4);
  cri_unlock<Program>();
}

template void cri_hook_lock<0>(void);
template void cri_hook_lock<1>(void);
template void cri_hook_unlock<0>(void);
template void cri_hook_unlock<1>(void);
template void cri_hook_wait_ready<0>(void);
template void cri_hook_wait_ready<1>(void);
template void cri_hook_locked_call<0>(void);
template void cri_hook_locked_call<1>(void);
template void cri_hook_locked_callbacks<0>(void);
template void cri_hook_locked_callbacks<1>(void);
