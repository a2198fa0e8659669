// Hooks of the game's sound-and-movie middleware (log prefix "cri:"): a host mutex held from the
// middleware's lock entry to its unlock entry and around two of its worker entries, so that one
// guest thread at a time is inside the middleware, also across kernel calls; and its spin on a
// ready flag turned into 1 ms sleeps with the guest CPU lock released. Each hook runs the
// translation of the function it replaces (its hooked translation).
//
// A thread never blocks on the mutex while it holds the guest CPU lock: it tries first and, when
// the mutex is busy, releases the guest CPU lock, blocks, and takes the guest CPU lock back.
#pragma once
#include <cstdint>

#include "host/thread.h"

template <int Program>
void cri_hook_lock(void);
template <int Program>
void cri_hook_unlock(void);
template <int Program>
void cri_hook_wait_ready(void);
template <int Program>
void cri_hook_locked_call(void);
template <int Program>
void cri_hook_locked_callbacks(void);

// The program copy's middleware mutex, made on first use (one, also when threads race to it).
HostMutex *cri_mutex(int program);
// How often the calling thread holds the program copy's mutex through the hooks.
int32_t cri_depth(int program);

// The pass log's clock in milliseconds (tests); null puts the host clock back.
void cri_set_clock(uint64_t (*now_ms)(void));
// Forgets the pass log of a program copy (tests): the next lock call only records the counts.
void cri_test_reset(int program);
