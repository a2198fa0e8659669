// The pairing thread's post and take, frame execution writing its members of the older record while
// the newer one is paired, the timed wrapper's time and the KVR_INTERP_ONCE switch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "gfx/gfx_internal.h"
#include "gfx/interp.h"
#include "host/thread.h"
#include "pair_frame.h"
#include "support/log_capture.h"

namespace {

// A frame of alike draws of every kind, moved a little in the newer one.
void build(PairFrame &f, float dx) {
  // 40 rounds of three kinds make 120 draws, the number that the log line of a slow pairing must
  // show. The sources start at 0, 100 and 200 so that no two draws of a frame share one.
  for (int i = 0; i < 40; i++) {
    // dx is applied to the vertices and to the origin, so fixed-function draws move in both ways
    // at once.
    f.ff(pair_source(i), 0x100 + i, moved(quads(2, 0, 1), dx, 0), 0.01f * (float)i + dx, 0);
    f.program(pair_source(100 + i), 3, moved(quads(2, 0, 1), dx, 0));
    f.cpu(pair_source(200 + i), moved(quads(2, 0, 1), dx, 0));
  }
}

// Shared by the test and the pairing thread. It has to exist before the hook is set and may go
// only after the hook is cleared.
HostSemaphore *hold;
// Keeps the pairing from finishing until the test releases it, so that the state "posted but not
// paired" can be checked without depending on timing.
void held_pairing(void) { host_semaphore_wait(hold); }

// The members frame execution writes into each command and block of a record it runs.
void frame_execution_writes(FrameRecord *f, float t) {
  // Runs on the test's thread while the pairing thread may be reading the same record. Elements of
  // an array are separate memory locations in C++, so writing info[3] beside a read of info[2] is
  // no race. An element that the pairing itself uses must not be added here.
  for (uint32_t i = 0; i < f->command_count; i++) {
    FrameCommand &c = f->commands[i];
    if (c.program_draw) {
      c.draw.info[3] = 1;
      c.draw.interp[2] = 0;
      c.draw.blend_t[0] = t;
      c.draw.prev_prog[2] = 1;
    }
  }
  for (uint32_t i = 0; i < f->ff_block_count; i++) {
    f->ff_blocks[i].blend_t[0] = t;
    f->ff_blocks[i].blend_t[1] = 0;
    f->ff_blocks[i].interp[2] = 0;
  }
}

// Stands before the tests that post pairings, since it expects that no thread runs yet.
TEST(InterpThread, WithPairHereNoThreadIsMadeUntilItIsUnset) {
  PairFrame p, c;
  build(p, 0);
  build(c, 0.1f);
  setenv("KVR_PAIR_HERE", "", 1);
  EXPECT_FALSE(interp_request_pairing(p.record(1), c.record(2)));
  EXPECT_FALSE(interp_pairing_thread_runs());
  FrameRecord *paired = nullptr;
  // Asked to wait, yet it returns at once: a refused request leaves nothing posted, and waiting
  // for it would never end.
  EXPECT_FALSE(interp_take_pairing(true, &paired));
  unsetenv("KVR_PAIR_HERE");
  // No reset in between, so the switch is looked at again on each request.
  ASSERT_TRUE(interp_request_pairing(p.record(1), c.record(2)));
  EXPECT_TRUE(interp_pairing_thread_runs());
  // The thread works on the records of p and c, so the pairing has to be taken before they go out
  // of scope.
  ASSERT_TRUE(interp_take_pairing(true, &paired));
  EXPECT_EQ(paired, &c.rec);
}

TEST(InterpThread, APostedPairIsTakenOnceWhenPaired) {
  interp_reset_for_test();
  PairFrame p, c;
  build(p, 0);
  build(c, 0.1f);
  FrameRecord *paired = nullptr;
  EXPECT_FALSE(interp_take_pairing(true, &paired)) << "nothing posted: at once";
  // Starts at 0, so the hook blocks on its first wait.
  hold = host_semaphore_create(0);
  interp_set_pairing_hook_for_test(held_pairing);
  ASSERT_TRUE(interp_request_pairing(p.record(1), c.record(2)));
  EXPECT_FALSE(interp_take_pairing(false, &paired)) << "not paired yet";
  // Asking without waiting must not use up the posted pair, or the waiting take below would find
  // nothing.
  EXPECT_FALSE(interp_take_pairing(false, &paired)) << "still posted";
  host_semaphore_release(hold, 1);
  ASSERT_TRUE(interp_take_pairing(true, &paired));
  EXPECT_EQ(paired, &c.rec);
  EXPECT_FALSE(interp_take_pairing(false, &paired)) << "taken once";
  EXPECT_FALSE(interp_take_pairing(true, &paired));
  // Cleared before the semaphore is destroyed, or a later pairing would wait on one that is gone.
  interp_set_pairing_hook_for_test(nullptr);
  host_semaphore_destroy(hold);
  for (const FrameCommand &d : c.commands) EXPECT_EQ(d.unblended, 0);
}

TEST(InterpThread, FrameExecutionRunsTheOlderRecordWhileTheNewerIsPaired) {
  interp_reset_for_test();
  PairFrame older, p, c;
  build(older, -0.1f);
  build(p, 0);
  build(c, 0.1f);
  FrameRecord *shown = p.record(2), *next = c.record(3);
  // Gives the shown record partners of its own first, as a record has by the time it is run, and
  // does so on this thread before the other one is involved.
  interp_pair_frame(older.record(1), shown);
  // Whether writes and pairing overlap depends on timing, so the attempt is made 20 times.
  for (int round = 0; round < 20; round++) {
    // The corner caches of the older record are filled while frame execution writes its members.
    for (FrameCommand &d : p.commands) d.corners_state = 0;
    // Both caches are cleared before the request. From then until the pair is taken, the pairing
    // thread may be filling them.
    for (FrameCommand &d : c.commands) d.corners_state = 0;
    ASSERT_TRUE(interp_request_pairing(shown, next));
    FrameRecord *paired = nullptr;
    // Counts the passes over the shown record in this round, which gives them blend times from 0
    // to 0.95 in steps of 0.05.
    uint32_t runs = 0;
    while (!interp_take_pairing(false, &paired)) frame_execution_writes(shown, 0.05f * (float)(runs++ % 20));
    ASSERT_EQ(paired, next);
  }
  for (const FrameCommand &d : c.commands) EXPECT_EQ(d.unblended, 0);
}

TEST(InterpThread, TheTimedPairingAddsItsTime) {
  interp_reset_for_test();
  PairFrame p, c;
  build(p, 0);
  build(c, 0.1f);
  // Repeated because the time is summed in whole microseconds, and a single short pairing might
  // add none.
  for (int i = 0; i < 50; i++) interp_pair_timed(p.record(1), c.record(2));
  // Reads the sum and empties it in one step. The next test compares it with an exact value.
  EXPECT_GT(interp_pairing_us.exchange(0), 0u);
}

std::atomic<uint64_t> fake_now;
uint64_t fake_clock(void) { return fake_now.load(); }
// The clock advances by being read, so a pairing timed by two readings takes exactly 9 ms on any
// machine.
uint64_t slow_clock(void) { return fake_now += 9000000; }  // 9 ms between two readings

TEST(InterpThread, SlowPairingsAreLoggedFourTimesInFiveSeconds) {
  interp_reset_for_test();
  PairFrame p, c;
  build(p, 0);
  build(c, 0.1f);
  fake_now = 10000000000ull;
  gfx_set_clock_source(slow_clock);
  LogCapture log;
  // Frames 2 to 7, all far inside one window of five seconds: 2 to 5 are logged, 6 and 7 are held
  // back.
  for (int i = 0; i < 6; i++) interp_pair_timed(p.record(1), c.record(2 + i));
  // Moves past the end of the window, so frame 8 is logged again and the total is 5.
  fake_now += 5000000000ull;
  interp_pair_timed(p.record(1), c.record(8));
  gfx_set_clock_source(nullptr);
  EXPECT_EQ(log.count_prefix("interp: frame "), 5) << log.joined();
  std::string line = log.find("interp: frame 2: pairing took 9.0 ms (120 draws, ");
  EXPECT_NE(line.find(" distances): passes "), std::string::npos) << log.joined();
  EXPECT_EQ(log.count_prefix("interp: frame 6: pairing took"), 0) << "the fifth in the window";
  EXPECT_EQ(log.count_prefix("interp: frame 8: pairing took 9.0 ms"), 1) << "a new window";
  // All seven pairings are in the sum, so holding back a log line doesn't drop its time.
  EXPECT_EQ(interp_pairing_us.exchange(0), 7u * 9000);
}

TEST(InterpThread, TheOnceSwitchIsReadAgainEveryFiveSeconds) {
  interp_reset_for_test();
  gfx_set_clock_source(fake_clock);
  fake_now = 1000;
  LogCapture log;
  unsetenv("KVR_INTERP_ONCE");
  // Without the variable it is on, and this first check starts the five seconds.
  EXPECT_TRUE(interp_once_enabled());
  setenv("KVR_INTERP_ONCE", "0", 1);
  fake_now += 4000000000ull;
  EXPECT_TRUE(interp_once_enabled()) << "within 5 s of the last check";
  // 4 s and 1 s make exactly 5 s since the check, and that is already enough to read the variable
  // again.
  fake_now += 1000000000ull;
  EXPECT_FALSE(interp_once_enabled());
  EXPECT_FALSE(interp_once_enabled());
  setenv("KVR_INTERP_ONCE", "1", 1);
  fake_now += 5000000000ull;
  EXPECT_TRUE(interp_once_enabled());
  unsetenv("KVR_INTERP_ONCE");
  gfx_set_clock_source(nullptr);
  // A line is written at the first check and at each change: on, off, on. The repeated question
  // while it was off adds none.
  EXPECT_EQ(log.count_prefix("interp: vertex programs run once on both frames blended"), 2) << log.joined();
  EXPECT_EQ(log.count_prefix("interp: vertex programs run for each frame, outputs blended"), 1) << log.joined();
}

}  // namespace
