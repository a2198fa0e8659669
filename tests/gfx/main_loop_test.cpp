// The main loop without a window (SDL's dummy video driver) on lavapipe, with a fake game thread:
// graphics start asked from the game thread, frames handed over and presented, the stop, the
// 30 fps rule and the modes program 1 forces; the menu pause and its paused time; the event
// queue's quit.
#include <gtest/gtest.h>

#include <thread>

#include "gfx/pipelines.h"
#include "host/clock.h"
#include "main_loop_fixture.h"
#include "support/log_capture.h"

// Runs the real main loop on the test's own thread while a std::thread plays the game: it asks for
// the start, hands frames over with gfx_swap, waits until the fixture's replay count shows each
// one presented, and asks for the stop that lets gfx_main_loop return. Each of these threads has
// to reach gfx_request_stop, or the loop never ends and the join after it is never reached. The
// other tests call the loop's decisions directly, with made-up due times, settings and report
// windows, and check the answers and the log. Settings, environment variables and switches outlive
// a call, so their order within a test matters.
TEST_F(MainLoop, StartFromTheGameThreadThenFramesThenStop) {
  LogCapture log;
  std::atomic<bool> started{false};
  const uint32_t frames = 5;
  std::thread game([&] {
    started = gfx_request_start(320, 240);
    // A failed start still has to ask for the stop, since the main thread is inside gfx_main_loop
    // and would wait for ever.
    if (!started) {
      gfx_request_stop();
      return;
    }
    EXPECT_TRUE(gfx_request_start(320, 240)) << "true at once with a device";
    // One frame at a time: the next is recorded only after the last is presented, so five swaps
    // give exactly five presentations, numbered from 1.
    for (uint32_t i = 0; i < frames; i++) {
      gfx_record_clear(1, 0xFF000000u | i, 1, 0);
      gfx_swap();
      EXPECT_TRUE(wait_until(replays, i + 1)) << "frame " << i + 1 << " presented";
    }
    gfx_request_stop();
  });
  gfx_main_loop();
  // Joined before the first ASSERT: a fatal assertion returns from the test, and destroying a
  // thread not yet joined ends the process.
  game.join();
  ASSERT_TRUE(started) << log.joined();
  EXPECT_EQ(replays.load(), frames);
  EXPECT_EQ(replayed_numbers, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(log.count_prefix("gfx: rendering without a window ("), 1);
  EXPECT_TRUE(log.has("gfx: rendering at 1x (320x240), 1 sample")) << log.joined();
  EXPECT_EQ(log.count_prefix("gfx: GPU driver vulkan: "), 1);
  EXPECT_EQ(gpu_texture_width(gfx_r.main_colour), 320u);
  uint32_t shown, not_drawn;
  gfx_take_screen_counts(&shown, &not_drawn);
  EXPECT_EQ(shown, frames);
}

TEST_F(MainLoop, AStopWithAFrameQueuedPresentsItFirst) {
  ASSERT_TRUE(gfx_start(160, 120));  // on the main thread: at once
  // The frame and the stop both arrive before the loop's first pass.
  gfx_swap();
  // Both calls come from the thread that is about to run the loop, so gfx_swap has to queue this
  // frame without waiting for its presentation.
  gfx_request_stop();
  gfx_main_loop();
  EXPECT_EQ(replays.load(), 1u);
  EXPECT_EQ(replayed_numbers, (std::vector<uint64_t>{1}));
}

TEST_F(MainLoop, AFailedStartAnswersTheGameThread) {
  LogCapture log;
  // A 320x240 target is over the limit of 100, so the start fails while the frame targets are
  // created.
  gfx_fail_targets_above_for_test(100);
  // -1 tells "never answered" from the 0 of a start that failed.
  std::atomic<int> answer{-1};
  std::thread game([&] {
    answer = gfx_request_start(320, 240);
    gfx_request_stop();
  });
  gfx_main_loop();
  game.join();
  // The limit is put back before the checks, so that it does not reach later tests.
  gfx_fail_targets_above_for_test(0);
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(log.count_prefix("gfx: cannot create the frame targets ("), 1);
}

TEST_F(MainLoop, ThirtyFramesASecondHoldsOddFramesForFortyMilliseconds) {
  const uint64_t now = host_clock_ns(), ms = 1000000;
  struct Case {
    uint64_t number;
    bool half_rate;
    uint64_t due;
    bool dropped;
  };
  // Frame 3 due 10 ms ago has about 30 ms of its 40 ms hold left and is dropped; due 100 ms ago,
  // the hold is over and it is shown. Frame 4 is even and the fourth row has half rate off, so
  // neither is held. The wide margins allow for the time that passes between reading `now` and the
  // call.
  const Case cases[] = {
      {3, true, now - 10 * ms, true},   {3, true, now - 100 * ms, false}, {4, true, now - 10 * ms, false},
      {3, false, now - 10 * ms, false}, {5, true, now + 1000 * ms, true},
  };
  for (const Case &c : cases) {
    FrameRecord f{};
    f.number = c.number;
    f.due_ns = c.due;
    EXPECT_EQ(gfx_frame_drop_30(&f, c.half_rate), c.dropped) << "frame " << c.number;
  }
  gfx_set_capture(3, 1);  // a capture frame is never held
  FrameRecord f{};
  f.number = 3;
  f.due_ns = now;
  // Without the capture range this odd frame, due just now at half rate, would be held like the
  // first row.
  EXPECT_FALSE(gfx_frame_drop_30(&f, true));
}

TEST_F(MainLoop, ProgramOneFrameGenerationAndBenchmarkSwitchBothModesOff) {
  settings.frame_rate = 1;
  settings.frame_interp = 1;
  bool half, blend;
  gfx_loop_modes(&half, &blend);
  EXPECT_TRUE(half);
  EXPECT_FALSE(blend) << "no blending at 30 fps";
  settings.frame_rate = 0;
  gfx_loop_modes(&half, &blend);
  // Shows that blending is on with these settings, so each later false comes from the one
  // condition added.
  EXPECT_TRUE(blend);
  settings.frame_rate = 1;
  program_set_current(1);
  gfx_loop_modes(&half, &blend);
  EXPECT_FALSE(half);
  // Back to full rate, because 30 fps alone would already keep blending off and hide what program
  // 1 does.
  settings.frame_rate = 0;
  gfx_loop_modes(&half, &blend);
  EXPECT_FALSE(blend);
  program_set_current(0);
  gfx_set_lsfg_active(true);
  gfx_loop_modes(&half, &blend);
  gfx_set_lsfg_active(false);
  EXPECT_FALSE(blend);
  // Set between two calls, so gfx_loop_modes has to notice the variable at this call.
  setenv("KVR_BENCHMARK", "1", 1);
  gfx_loop_modes(&half, &blend);
  unsetenv("KVR_BENCHMARK");
  EXPECT_FALSE(blend);
}

TEST_F(MainLoop, ProgramOneShowsOddFramesAtOnceWhateverTheSetting) {
  settings.frame_rate = 1;
  program_set_current(1);
  ASSERT_TRUE(gfx_start(160, 120));
  std::thread game([&] {
    gfx_set_frame_due_time(host_clock_ns() + 3600000000000ull);  // an hour ahead: held in program 0
    gfx_swap();
    EXPECT_TRUE(wait_until(replays, 1));
    gfx_request_stop();
  });
  gfx_main_loop();
  game.join();
  EXPECT_EQ(replayed_numbers, (std::vector<uint64_t>{1}));
}

TEST_F(MainLoop, BlendingPresentsInBetweenFramesUntilTheNextArrives) {
  blend_two_frames(6);  // in-between frames of the second
  // A lower bound, because the loop goes on presenting blends until something newer comes and the
  // exact number depends on timing. It also guards the read of element 0 below.
  ASSERT_GE(replayed_numbers.size(), 6u);
  EXPECT_FALSE(replayed_with_partner[0]) << "the first frame alone";
  for (size_t i = 1; i < replayed_numbers.size(); i++) {
    EXPECT_EQ(replayed_numbers[i], 2u);
    EXPECT_TRUE(replayed_with_partner[i]) << "presentation " << i << " between frames 1 and 2";
  }
}

namespace {
// At namespace scope because the callbacks below capture nothing.
std::atomic<int> menu_polls;
std::vector<uint64_t> paused_during;
std::vector<int> mixer_calls;
// Polls 0 to 3 answer open and the fifth answers closed. Each open poll stores the paused time so
// far, or 0 if the clock is not paused yet.
bool menu_open_three_times(void) {
  if (menu_polls.fetch_add(1) >= 4) return false;
  paused_during.push_back(gfx_is_paused() ? gfx_paused_ns() : 0);
  return true;
}
}  // namespace

TEST_F(MainLoop, MenuPauseHoldsTheClockAndTheMixer) {
  menu_polls = 0;
  paused_during.clear();
  mixer_calls.clear();
  settings.cb.overlay_menu_open = menu_open_three_times;
  settings.cb.mixer_set_paused = [](bool on) { mixer_calls.push_back(on); };
  uint64_t before = gfx_paused_ns();
  EXPECT_FALSE(gfx_is_paused());
  gfx_pause_while_menu_open();
  EXPECT_FALSE(gfx_is_paused());
  // Four open polls, but only one call on and one off: the mixer is told when the pause begins and
  // ends, not at each poll.
  EXPECT_EQ(mixer_calls, (std::vector<int>{1, 0}));
  ASSERT_EQ(paused_during.size(), 4u);
  EXPECT_GT(paused_during[3], paused_during[0]) << "the pause so far grows while the menu is open";
  uint64_t after = gfx_paused_ns();
  EXPECT_GE(after - before, paused_during[3]) << "the whole pause is in the total";
  // Gives the host clock time to move, so a total still growing would show.
  SDL_Delay(5);
  EXPECT_EQ(gfx_paused_ns(), after) << "no more once the menu is closed";
}

TEST_F(MainLoop, QuitStillLetsTheOtherEventsBeHandled) {
  LogCapture log;
  // SDL's queue belongs to the whole process, so events left by earlier tests would change the
  // answers.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_Event f12{};
  f12.type = SDL_KEYDOWN;
  f12.key.keysym.sym = SDLK_F12;
  // Quit goes in first: F12 is handled only if the pump carries on after seeing it.
  SDL_PushEvent(&quit);
  SDL_PushEvent(&f12);
  EXPECT_FALSE(gfx_pump_events());
  EXPECT_TRUE(log.has("capture: frame 2")) << log.joined();
  EXPECT_TRUE(gfx_pump_events()) << "the queue was drained";
  // Another thread than the window's owner does not poll.
  ASSERT_TRUE(gfx_start(160, 120));
  SDL_PushEvent(&quit);
  bool other = false;
  // The other thread gets true and leaves the quit queued, which is why the owner's call below
  // still returns false.
  std::thread([&] { other = gfx_pump_events(); }).join();
  EXPECT_TRUE(other);
  EXPECT_FALSE(gfx_pump_events());
}

TEST_F(MainLoop, TwoSlowSecondsHoldBlendingOffForFiveSeconds) {
  LogCapture log;
  // The times are arguments, so nothing waits; t is only a base for one-second windows.
  const uint64_t s = 1000000000ull, t = 100 * s;
  EXPECT_TRUE(gfx_loop_report_for_test(t, t + s, 60, 60, true)) << "one slow second is not enough";
  EXPECT_TRUE(gfx_loop_report_for_test(t + s, t + 2 * s, 60, 200, true)) << "a good second starts the count again";
  EXPECT_TRUE(gfx_loop_report_for_test(t + 2 * s, t + 3 * s, 60, 80, true));
  // The second slow window in a row, ending at t + 4 s, starts the hold. It lasts until a window
  // ends at t + 9 s.
  EXPECT_FALSE(gfx_loop_report_for_test(t + 3 * s, t + 4 * s, 60, 80, true));
  EXPECT_TRUE(log.has("interp: off for 5 s: 80 fps on screen for 60 game frames, 0 skipped")) << log.joined();
  EXPECT_FALSE(gfx_loop_report_for_test(t + 4 * s, t + 5 * s, 60, 200, true)) << "held off";
  EXPECT_EQ(log.count_prefix("main: 200 fps on screen, 60 game frames; "), 1) << "every fifth window";
  EXPECT_NE(log.find("main: 200 fps").find("blending held off"), std::string::npos) << log.find("main: 200 fps");
  EXPECT_FALSE(gfx_loop_report_for_test(t + 5 * s, t + 6 * s, 60, 200, true));
  EXPECT_TRUE(gfx_loop_report_for_test(t + 8 * s, t + 9 * s, 60, 200, true)) << "5 s after the hold began";
  // As few presentations per game frame as in the first window, but at 20 game frames a slow
  // second is not counted, so two in a row leave blending on.
  EXPECT_TRUE(gfx_loop_report_for_test(t + 9 * s, t + 10 * s, 20, 20, true)) << "30 game frames or fewer";
  EXPECT_TRUE(gfx_loop_report_for_test(t + 10 * s, t + 11 * s, 20, 20, true));
}

TEST_F(MainLoop, StartReadsItsSwitchesFromTheEnvironment) {
  const std::pair<const char *, const char *> vars[] = {{"KVR_BC_TEXTURES", "0"}, {"KVR_FS_WAIT", "1"},
                                                        {"KVR_TEX_LEVEL0", "1"}, {"KVR_MSAA_RESOLVE_ONLY", "1"},
                                                        {"KVR_CAPTURE", "40"},   {"KVR_CAPTURE_SEQ", "3"},
                                                        {"KVR_SYNC_PIPELINES", "0"}};
  for (auto &v : vars) setenv(v.first, v.second, 1);
  settings.depth_reversed = 0;
  LogCapture log;
  bool ok = gfx_start(640, 480);
  // Unset before the ASSERT, so a failed start does not leave the variables to later tests.
  for (auto &v : vars) unsetenv(v.first);
  ASSERT_TRUE(ok);
  for (const char *line : {"gfx: DXT textures decoded on the CPU", "gfx: compressed textures on this GPU: BC1 no, BC2 no, BC3 no",
                           "gfx: draws wait for their fragment setup's own pipeline (no interpreter's in between)",
                           "gfx: texture test: first mip level only",
                           "gfx: multisampling resolves each pass and keeps no samples (tiled GPU)",
                           "gfx: depth 24-bit, as the game writes it", "gfx: rendering at 1x (640x480), 1 sample"})
    EXPECT_TRUE(log.has(line)) << line << "\n" << log.joined();
  EXPECT_FALSE(gfx_switches.bc_textures);
  EXPECT_FALSE(gfx_depth_reversed());
  // Capture from frame 40 for 3 frames covers 40, 41 and 42; 43 is the first outside.
  EXPECT_TRUE(gfx_frame_in_capture_range(42));
  EXPECT_FALSE(gfx_frame_in_capture_range(43));
  // "0": pipelines are made in the background from the start; wait mode was asked for.
  EXPECT_TRUE(gfx_pipeline_background_mode());
  EXPECT_TRUE(gfx_pipeline_wait_mode());
  gfx_switches = GfxSwitches{};
}

TEST_F(MainLoop, IntervalsBetweenDueTimesMoveTheAverageAndLateFramesAreLogged) {
  settings.frame_interp = 1;
  ASSERT_TRUE(gfx_start(160, 120));
  LogCapture log;
  const uint64_t ms = 1000000, t0 = host_clock_ns() + 3600000 * ms;  // ahead: never late
  std::thread game([&] {
    const uint64_t due[3] = {t0, t0 + 20 * ms, t0 + 120 * ms};
    for (uint32_t i = 0; i < 3; i++) {
      const uint32_t want = replays.load() + 1;  // counted before the hand-off: the loop may draw it at once
      gfx_set_frame_due_time(due[i]);
      gfx_swap();
      EXPECT_TRUE(wait_until(replays, want));
    }
    gfx_request_stop();
  });
  gfx_main_loop();
  game.join();
  // One step of a tenth towards the new interval: 16.683 ms + (20 - 16.683) * 0.1 = 17.015 ms. The
  // 100 ms interval from frame 2 to 3 must leave this as it is.
  const double start = 1e9 / 59.94, after = start + (20e6 - start) * 0.1;
  EXPECT_NEAR(gfx_frame_interval_ns, after, 1) << "20 ms moves it; 100 ms is outside 8..50 ms";
  EXPECT_EQ(log.count_prefix("interp: frame 3 100.0 ms after the one before, here "), 1) << log.joined();
  EXPECT_EQ(log.count_prefix("interp: frame 2 "), 0) << "20 ms is not late";
}
