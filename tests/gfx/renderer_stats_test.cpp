// The renderer's statistics and questions: takes that reset, the shader-build note's 700 ms, the
// ready table of specialised programs and the 4.5-second draw report.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/vsh_ready.h"
#include "support/log_capture.h"

namespace {

// The tests put numbers straight into the process-wide gfx_stats, or call the functions that note
// a build or a served program, then check what the take and question functions hand back. Time
// stands still unless a test sets or adds to now_ns, which the fixture installs as the renderer's
// clock, so a limit can be tried to the exact millisecond or nanosecond. Since the statistics,
// clock and ready table outlive a test, the order is reset, start the report window, fill, take.
std::atomic<uint64_t> now_ns;
uint64_t test_clock(void) { return now_ns.load(); }

struct RendererStats : testing::Test {
  void SetUp() override {
    now_ns = 1000000000ull;
    gfx_set_clock_source(test_clock);
    gfx_stats_reset_for_test();
    gfx_handoff_reset_for_test();
    uint32_t a, b;
    double d;
    // The four values are thrown away, so a and b can be passed for more than one of them. Windows
    // in the tests are measured from this call at 1 s on the fake clock.
    gfx_take_program_stats(&a, &b, &a, &d);  // starts the report window
  }
  // The clock and the specialisation switch are process-wide, so they are put back for tests
  // outside this fixture. The counters are left as they are, since the next SetUp resets them.
  void TearDown() override {
    gfx_set_clock_source(nullptr);
    vsh_spec_set_enabled(false);
  }
};

}  // namespace

TEST_F(RendererStats, EveryTakeReturnsWhatAccumulatedAndASecondGivesZero) {
  GfxStats &s = gfx_stats;
  // The four passes get 10, 11, 12 and 13, so a take that mixed up two entries would show.
  for (int i = 0; i < 4; i++) s.passes[i] += 10 + i;
  s.pipeline_count += 3;
  s.pipeline_ns += 3000;
  s.gpu_wait_ns += 44;
  s.texture_ns += 55;
  s.program_own_draws += 6;
  s.program_interpreted_draws += 7;
  s.background_made += 2;
  // 2500000 ns comes out as 2.5 ms, which a double holds exactly, so the comparison below needs no
  // tolerance.
  s.background_ns += 2500000;
  gfx_note_frame_shown();
  gfx_note_frame_shown();

  // Round 0 expects the amounts put in above. Round 1 repeats the same takes with nothing added
  // between and expects zeros.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    bool first = round == 0;
    uint32_t passes[4];
    gfx_take_pass_counts(passes);
    for (int i = 0; i < 4; i++) EXPECT_EQ(passes[i], first ? 10u + i : 0u);
    uint32_t count;
    EXPECT_EQ(gfx_take_pipeline_ns(&count), first ? 3000u : 0u);
    EXPECT_EQ(count, first ? 3u : 0u);
    EXPECT_EQ(gfx_take_gpu_wait_ns(), first ? 44u : 0u);
    EXPECT_EQ(gfx_take_texture_ns(), first ? 55u : 0u);
    uint32_t own, interpreted, made;
    double ms;
    gfx_take_program_stats(&own, &interpreted, &made, &ms);
    EXPECT_EQ(own, first ? 6u : 0u);
    EXPECT_EQ(interpreted, first ? 7u : 0u);
    EXPECT_EQ(made, first ? 2u : 0u);
    EXPECT_EQ(ms, first ? 2.5 : 0.0);
    uint32_t shown, not_drawn;
    gfx_take_screen_counts(&shown, &not_drawn);
    EXPECT_EQ(shown, first ? 2u : 0u);
    EXPECT_EQ(not_drawn, 0u);
  }
}

// A take has to read and zero the counter in one atomic step. If it loaded and then stored zero,
// an addition landing between the two would vanish, total would stay below kAdds and the loop
// would never end, so a loss shows as a hang.
TEST_F(RendererStats, AdditionsRacingWithTakesAreNeverLost) {
  constexpr uint32_t kAdds = 200000;
  std::thread producer([] {
    // Relaxed order is enough because only the count itself is shared; no other data is published
    // through it.
    for (uint32_t i = 0; i < kAdds; i++) gfx_stats.passes[0].fetch_add(1, std::memory_order_relaxed);
  });
  uint64_t total = 0;
  uint32_t passes[4];
  while (total < kAdds) {
    gfx_take_pass_counts(passes);
    total += passes[0];
  }
  producer.join();
  // With the producer finished, one more take picks up whatever is left, so the sum also shows an
  // addition handed out twice.
  gfx_take_pass_counts(passes);
  EXPECT_EQ(total + passes[0], kAdds);
}

TEST_F(RendererStats, BuildingShadersHoldsFor700Milliseconds) {
  EXPECT_FALSE(gfx_building_shaders());  // no build yet
  now_ns = 5000000000ull;  // tick 5000; the note keeps 5001
  gfx_note_shader_build();
  struct {
    uint64_t at_ms;
    bool building;
  } cases[] = {{5000, true}, {5001, true}, {5700, true}, {5701, false}, {9000, false}};
  for (auto c : cases) {
    now_ns = c.at_ms * 1000000ull;
    EXPECT_EQ(gfx_building_shaders(), c.building) << c.at_ms;
  }
}

TEST_F(RendererStats, ProgramShadersArePendingUntilTheirSlotHoldsThem) {
  // A slot holds its program's index plus one, with 0 for empty, and indices 4096 apart share a
  // slot. 4098 in slot 1 therefore means program 4097, not program 1.
  vsh_spec_ready[1].store(4098);
  vsh_spec_set_enabled(false);
  EXPECT_FALSE(gfx_program_shader_pending(4097));  // specialisation off: never pending
  vsh_spec_set_enabled(true);
  EXPECT_FALSE(gfx_program_shader_pending(4097));  // slot 1 holds 4098
  EXPECT_TRUE(gfx_program_shader_pending(1));      // slot 1, but not program 1's
  EXPECT_TRUE(gfx_program_shader_pending(2));
  EXPECT_FALSE(gfx_program_shader_pending(-1));
  // This fixture does not clear the ready table, so the test empties the slot it filled by hand.
  vsh_spec_ready[1].store(0);
  // Frame execution marks a program served; clearing another program's index leaves the slot.
  gfx_mark_program_served(5, true);
  EXPECT_FALSE(gfx_program_shader_pending(5));
  gfx_mark_program_served(4101, false);
  EXPECT_FALSE(gfx_program_shader_pending(5));
  gfx_mark_program_served(5, false);
  EXPECT_TRUE(gfx_program_shader_pending(5));
}

TEST_F(RendererStats, TheDrawReportComesEveryFourAndAHalfSeconds) {
  LogCapture log;
  uint32_t a, b, c;
  double d;
  gfx_stats.fragment_own_draws += 5;
  gfx_stats.recorded_draws += 4;
  // 8000000 ns over the 4 recorded draws gives the 8 ms and 2000.0 us each expected in the report
  // below.
  gfx_stats.deciding_ns += 8000000;
  now_ns += 4500000000ull;  // not yet more than 4.5 s
  gfx_take_program_stats(&a, &b, &c, &d);
  EXPECT_EQ(log.count_prefix("gfx: "), 0);

  gfx_stats.fragment_own_draws += 5;
  gfx_stats.fragment_interpreted_draws += 1;
  // 1000000 vertices over 2 frames is 500000 a frame; the expected 48.0 MB then comes to 96 bytes
  // a vertex.
  gfx_stats.prepass_vertices += 1000000;
  gfx_stats.prepass_frames += 2;
  now_ns += 1;
  // The window is now 4.5 s and 1 ns long, so this take reports. The expected text has the 5
  // own-shader draws added since the previous take, not 10, while the 4 recorded draws from before
  // that take are still in it.
  gfx_take_program_stats(&a, &b, &c, &d);
  EXPECT_TRUE(log.has("gfx: draws by their fragment setup's own shader 5, by the interpreter 1 (shaders made 0, "
                      "failed 0, to come 0); program draws from the CPU's vertices while their pipeline is made 0; "
                      "draws left out until theirs is made 0, on a target drawn once with theirs made in place 0; "
                      "programs back on the CPU 0 (slots shared 0); program draws from the vertex pre-pass 0, "
                      "1000000 vertices made there (48.0 MB of outputs a game frame)"))
      << log.joined();
  EXPECT_TRUE(log.has("gfx: recording in 4.5 s: 4 draws, 8 ms deciding them (2000.0 us each), 0 ms setting and "
                      "drawing them (0.0 us each)"))
      << log.joined();
  log.clear();
  now_ns += 5000000000ull;
  gfx_take_program_stats(&a, &b, &c, &d);  // no fragment draws since: no report
  EXPECT_EQ(log.count_prefix("gfx: "), 0);
}

TEST_F(RendererStats, FailedPathsAreRemembered) {
  EXPECT_FALSE(gfx_gpu_path_failed(true));
  EXPECT_FALSE(gfx_gpu_path_failed(false));
  // The failure is kept separately for each argument value, so setting it for true leaves the
  // answer for false unchanged.
  gfx_set_gpu_path_failed(true);
  EXPECT_TRUE(gfx_gpu_path_failed(true));
  EXPECT_FALSE(gfx_gpu_path_failed(false));
}
