// The guest CPU lock: while it is on, at most one of the threads that take it runs translated
// guest code. The switch is RECOMP_GUEST_LOCK (on when its value begins with "1"), read once.
// The lock is a plain host mutex: measured against a first-come-first-served hand-off, a thread
// that releases it and asks again at once (a worker between two kernel calls) does not keep the
// others out, and the fair hand-off costs a thread switch per contended kernel call.
#pragma once
#include <atomic>
#include <cstdint>

// ---- the switch ----
int xbox_GuestLockEnabled(void);  // 1 when the lock is on
int xbox_GuestLockQuery(void);    // the same answer, for the host thread layer
void xbox_GuestLockSwitchReload(void);  // reads RECOMP_GUEST_LOCK again (tests; never while a thread holds the lock)

// ---- acquiring and releasing ----
void xbox_GuestLockAcquire(void);  // the full acquire: waits while this thread is marked suspended; sets lock held
int xbox_GuestLockTake(void);      // 1 when it took the lock; 0 when off or already held by this thread
void xbox_GuestLockGive(int took); // releases a lock that xbox_GuestLockTake took
void xbox_GuestEnter(void);        // marks the thread in guest code and takes the lock (when on and not held)
void xbox_GuestLeave(void);        // releases the lock when held and clears the in-guest mark
int xbox_GuestLockRelease(void);   // releases when held; gives whether it was held
void xbox_GuestLockReacquire(int was_held);  // takes the lock again when was_held

// ---- suspension mark ----
// The calling thread's cooperative suspend count; the host thread layer keeps the address so that
// suspend and resume from other threads can raise and lower it. Above 0 the thread cannot take the lock.
std::atomic<int32_t> *xbox_GuestLockSuspendCount(void);
