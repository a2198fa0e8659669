// The emulated vertical blank, Swap's pacing and statistics, and program 1's frame limiter, on an
// injected clock whose sleeper advances it by the time asked (no real time passes).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "d3d_fixture.h"
#include "gfx/gfx_callbacks.h"
#include "guest/dispatch.h"
#include "guest/program_table.h"
#include "kernel/memory/heap.h"
#include "support/hook_call.h"
#include "support/log_capture.h"

namespace {

constexpr uint64_t kPeriod = 16683333;
constexpr uint64_t kStart = 1000000000;  // the injected clock's reading at each test's start
constexpr uint32_t kCallback = 0x00012000;  // guest address of the vblank callback

// The injected clock. While paused_steps > 0 the menu holds the game: each sleep then counts
// down one step and adds its time to the paused time, so the emulated clock stands still.
struct FakeClock {
  static inline uint64_t now, paused_total;
  static inline int paused_steps;
  static inline std::vector<uint64_t> sleeps;
  static uint64_t clock() { return now; }
  static void sleep(uint64_t ns) {
    sleeps.push_back(ns);
    now += ns;
    if (paused_steps > 0) {
      paused_total += ns;
      paused_steps--;
    }
  }
  static bool is_paused() { return paused_steps > 0; }
  static uint64_t paused_ns() { return paused_total; }
  static void reset() {
    now = kStart;
    paused_total = 0;
    paused_steps = 0;
    sleeps.clear();
  }
  static uint64_t slept() {
    uint64_t sum = 0;
    for (uint64_t s : sleeps) sum += s;
    return sum;
  }
};
const D3dClockSeam fake_seam = {FakeClock::clock, FakeClock::sleep, FakeClock::is_paused, FakeClock::paused_ns};

// The guest's vblank callback: notes the count of each call and the stack it was entered with,
// and returns as a guest routine does (popping its return address).
struct CallbackSpy {
  static inline std::vector<uint32_t> counts;
  static inline uint32_t entry_esp, return_address, record;
  static void run() {
    GuestState &g = guest_state();
    entry_esp = g.esp;
    return_address = guest_read32(g.esp);
    record = guest_read32(g.esp + 4);
    counts.push_back(guest_read32(record));
    g.esp += 4;
  }
};

template <typename P>
struct D3dSwap : D3dTest<P> {
  static constexpr int kP = P::value;
  void SetUp() override {
    D3dTest<P>::SetUp();
    unsetenv("KVR_FAST");
    unsetenv("KVR_BENCHMARK");
    unsetenv("KVR_STALL");
    FakeClock::reset();
    d3d_set_clock(&fake_seam);
    xbox_HeapSetup(0x00C00000, kRam, false);
    CallbackSpy::counts.clear();
    program_set_current(kP);
    guest_state().esp = kStackTop;
  }
  void TearDown() override {
    dispatch_unbind<0>();
    dispatch_unbind<1>();
    program_set_current(0);
    d3d_set_clock(nullptr);
    unsetenv("KVR_FAST");
    unsetenv("KVR_BENCHMARK");
    unsetenv("KVR_STALL");
    D3dTest<P>::TearDown();
  }
  // The device with its vblank callback, translated (bound in the dispatch table) or not.
  void callback(bool translated) {
    guest_write32(this->lib.device() + D3D_DEVICE_VBLANK_CALLBACK, kCallback);
    static const DispatchRow row[] = {{kCallback, CallbackSpy::run}};
    if (translated) {
      ASSERT_TRUE(dispatch_bind<kP>(row, 1));
    }
  }
  void swap(uint32_t interval) {
    this->shadow().presentation_interval = interval;
    ASSERT_TRUE(call_hook(d3d_hook_Swap<kP>, kStackTop, kReturn, {0}, 8, 0u));
  }
};
TYPED_TEST_SUITE(D3dSwap, Programs);

TEST(D3dVblankPeriod, KvrFastDividesThePeriod) {
  const struct {
    const char *text;
    int64_t period;
  } cases[] = {{nullptr, 16683333}, {"", 16683333}, {"1", 16683333}, {"4", 4170833}, {"2", 8341666},
               {"0", 16683333},     {"-3", 16683333}, {"4x", 16683333}, {"fast", 16683333}};
  for (const auto &c : cases) EXPECT_EQ(d3d_period_for_fast(c.text), c.period) << (c.text ? c.text : "(unset)");
}

TYPED_TEST(D3dSwap, ThePeriodIsReadOnceFromKvrFast) {
  constexpr int P = TestFixture::kP;
  setenv("KVR_FAST", "4", 1);
  EXPECT_EQ(d3d_vblank_period_ns<P>(), 4170833);
  setenv("KVR_FAST", "1", 1);
  EXPECT_EQ(d3d_vblank_period_ns<P>(), 4170833);
}

// The grid starts at the first wait; each wait sleeps to the next boundary and returns its number.
TYPED_TEST(D3dSwap, WaitsFollowTheGridFromTheFirstWait) {
  constexpr int P = TestFixture::kP;
  EXPECT_EQ(d3d_vblanks_elapsed<P>(), 0u);
  EXPECT_EQ(d3d_wait_vblank_now<P>(), 1u);
  EXPECT_EQ(d3d_first_wait_ns<P>(), kStart);
  EXPECT_EQ(FakeClock::now, kStart + kPeriod);
  EXPECT_EQ(d3d_wait_vblank_now<P>(), 2u);
  EXPECT_EQ(FakeClock::now, kStart + 2 * kPeriod);
  EXPECT_EQ(d3d_vblanks_elapsed<P>(), 2u);
  // Half a period late: the wait sleeps only to the next boundary.
  FakeClock::now += kPeriod / 2;
  EXPECT_EQ(d3d_wait_vblank_now<P>(), 3u);
  EXPECT_EQ(FakeClock::sleeps.back(), kPeriod - kPeriod / 2);
  EXPECT_EQ(FakeClock::now, kStart + 3 * kPeriod);
  // Waits do not advance the count: only the vblank step does.
  EXPECT_EQ(d3d_vblank_count<P>(), 0u);
}

TYPED_TEST(D3dSwap, AGuestVblankWaitAdvancesTheCountWithOneCallbackAndRestoresTheStack) {
  constexpr int P = TestFixture::kP;
  this->callback(true);
  LogCapture log;
  for (uint32_t i = 1; i <= 3; i++) {
    ASSERT_TRUE(call_hook(d3d_hook_block_until_vblank<P>, kStackTop, kReturn, {}, 4));
    EXPECT_EQ(d3d_vblank_count<P>(), i);
  }
  EXPECT_EQ(CallbackSpy::counts, (std::vector<uint32_t>{1, 2, 3}));
  // The callback's cdecl frame: the record above a return address of 0, 8 bytes below the hook's ESP.
  EXPECT_EQ(CallbackSpy::entry_esp, kStackTop - 4 - 8);
  EXPECT_EQ(CallbackSpy::return_address, 0u);
  EXPECT_EQ(guest_read32(CallbackSpy::record + 4), 0u);
  EXPECT_EQ(guest_read32(CallbackSpy::record + 8), 0u);
  EXPECT_TRUE(log.has("d3d: vblank 1") && log.has("d3d: vblank 2") && log.has("d3d: vblank 3"));
  EXPECT_EQ(FakeClock::now, kStart + 3 * kPeriod);
}

// Up to 60 behind, the count catches up one by one with a callback each; further behind it jumps.
TYPED_TEST(D3dSwap, ACountBehindCatchesUpOneByOneOrJumps) {
  constexpr int P = TestFixture::kP;
  this->callback(true);
  d3d_vblank_advance<P>(30);
  ASSERT_EQ(CallbackSpy::counts.size(), 30u);
  for (uint32_t i = 0; i < 30; i++) EXPECT_EQ(CallbackSpy::counts[i], i + 1);
  CallbackSpy::counts.clear();
  d3d_vblank_advance<P>(130);  // 100 behind
  EXPECT_EQ(CallbackSpy::counts, (std::vector<uint32_t>{130}));
  d3d_vblank_advance<P>(100);  // the count only grows
  EXPECT_EQ(d3d_vblank_count<P>(), 130u);
  EXPECT_EQ(CallbackSpy::counts.size(), 1u);
  // Exactly 60 behind is still one at a time.
  CallbackSpy::counts.clear();
  d3d_vblank_advance<P>(190);
  EXPECT_EQ(CallbackSpy::counts.size(), 60u);
  EXPECT_EQ(guest_state().esp, kStackTop);
}

TYPED_TEST(D3dSwap, ACallbackWithoutATranslationIsLoggedAndTheCountStillAdvances) {
  constexpr int P = TestFixture::kP;
  this->callback(false);
  LogCapture log;
  d3d_vblank_advance<P>(3);
  EXPECT_EQ(d3d_vblank_count<P>(), 3u);
  EXPECT_EQ(log.count("d3d: vblank callback 0x00012000 has no recompiled function"), 1);
  EXPECT_EQ(guest_state().esp, kStackTop);
  // Without a device nothing is called and nothing is logged but the counts.
  guest_write32(d3d_layouts[P].device_pointer, 0);
  d3d_vblank_advance<P>(5);
  EXPECT_EQ(d3d_vblank_count<P>(), 5u);
  EXPECT_EQ(log.count("has no recompiled function"), 1);
}

// Consecutive Swaps at interval N are at least N boundaries apart; the count does not advance.
TYPED_TEST(D3dSwap, SwapPacesToThePresentationInterval) {
  constexpr int P = TestFixture::kP;
  this->callback(true);  // Swaps call no callback
  // Interval words 4 and 8 are kept as 3 and 4 vblanks; pacing follows the kept value.
  const struct {
    uint32_t word, vblanks;
  } cases[] = {{0x80000000u, 0}, {0, 1}, {1, 1}, {2, 2}, {4, 3}, {8, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    d3d_reset_for_test<P>();
    FakeClock::reset();
    uint32_t interval = d3d_presentation_interval(c.word);
    ASSERT_EQ(interval, c.vblanks);
    for (int i = 0; i < 3; i++) {
      uint64_t before = d3d_vblanks_elapsed<P>();
      this->swap(interval);
      EXPECT_EQ(d3d_vblanks_elapsed<P>() - before, interval);
    }
    EXPECT_EQ(FakeClock::slept(), 3 * interval * kPeriod);
    EXPECT_EQ(d3d_vblank_count<P>(), 0u);
  }
  EXPECT_TRUE(CallbackSpy::counts.empty());
}

// The due time: the paused time + the period x the elapsed vblanks + the first wait.
TYPED_TEST(D3dSwap, APacedSwapSetsTheFrameDueTimeAndALateOneDoesNotWait) {
  constexpr int P = TestFixture::kP;
  FakeClock::paused_total = 7;  // a pause before the grid started
  this->swap(2);
  EXPECT_EQ(d3d_first_wait_ns<P>(), kStart - 7);
  EXPECT_EQ(gfx_pending_due_ns, 7 + 2 * kPeriod + (kStart - 7));
  // Three periods late: both boundaries have passed, so the Swap does not wait.
  FakeClock::now += 3 * kPeriod + 10;
  size_t sleeps = FakeClock::sleeps.size();
  this->swap(2);
  EXPECT_EQ(FakeClock::sleeps.size(), sleeps);
  EXPECT_EQ(gfx_pending_due_ns, 7 + 5 * kPeriod + (kStart - 7));
  // The next Swap waits two boundaries from there.
  this->swap(2);
  EXPECT_EQ(d3d_vblanks_elapsed<P>(), 7u);
}

TYPED_TEST(D3dSwap, BenchmarkModeNeverSleepsAndTheClockRunsAhead) {
  constexpr int P = TestFixture::kP;
  setenv("KVR_BENCHMARK", "1", 1);
  LogCapture log;
  for (int i = 0; i < 10; i++) this->swap(2);
  EXPECT_TRUE(FakeClock::sleeps.empty());
  EXPECT_EQ(FakeClock::now, kStart);
  EXPECT_EQ(d3d_vblanks_elapsed<P>(), 20u);
  EXPECT_GT(d3d_skipped_ns<P>(), 0);
  EXPECT_EQ(d3d_virtual_time_ns<P>(), FakeClock::now + (uint64_t)d3d_skipped_ns<P>());
  EXPECT_EQ(d3d_skipped_ns<P>(), (int64_t)(20 * kPeriod));
  EXPECT_EQ(log.count("d3d: KVR_BENCHMARK: frames unpaced, the game runs faster than real time"), 1);
  EXPECT_EQ(gfx_pending_due_ns, 0u) << "no due time in benchmark mode";
  // A guest vblank wait still sleeps (only paced waits jump).
  d3d_wait_vblank_now<P>();
  EXPECT_EQ(FakeClock::sleeps.size(), 1u);
}

// While the menu holds the game the wait sleeps in 5 ms steps; the grid and the count stand still.
TYPED_TEST(D3dSwap, APauseStopsTheGridAndTheCount) {
  constexpr int P = TestFixture::kP;
  this->callback(true);
  d3d_vblank_step<P>();
  d3d_vblank_step<P>();
  uint64_t virtual_before = d3d_virtual_time_ns<P>();
  FakeClock::sleeps.clear();
  FakeClock::paused_steps = 40;  // 200 ms of menu
  d3d_vblank_step<P>();
  ASSERT_GE(FakeClock::sleeps.size(), 41u);
  for (size_t i = 0; i < 40; i++) EXPECT_EQ(FakeClock::sleeps[i], 5000000u);
  // After the pause the wait went on to the next boundary, as if no time had passed.
  EXPECT_EQ(FakeClock::sleeps.size(), 41u);
  EXPECT_EQ(FakeClock::sleeps[40], kPeriod);
  EXPECT_EQ(d3d_virtual_time_ns<P>(), virtual_before + kPeriod);
  EXPECT_EQ(d3d_vblanks_elapsed<P>(), 3u);
  EXPECT_EQ(d3d_vblank_count<P>(), 3u);
  EXPECT_EQ(CallbackSpy::counts, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(D3dStall, TheStallTextIsFrameColonMilliseconds) {
  const struct {
    const char *text;
    bool ok;
    uint64_t frame, ms;
  } cases[] = {{"120:500", true, 120, 500}, {"0:1", true, 0, 1}, {"120", false, 0, 0}, {":5", false, 0, 0},
               {"a:5", false, 0, 0},      {"5:", false, 0, 0}, {"5:5x", false, 0, 0}, {"", false, 0, 0},
               {nullptr, false, 0, 0}};
  for (const auto &c : cases) {
    uint64_t frame = 0, ms = 0;
    const char *ms_text = nullptr;
    EXPECT_EQ(d3d_parse_stall(c.text, &frame, &ms, &ms_text), c.ok) << (c.text ? c.text : "(unset)");
    if (!c.ok) continue;
    EXPECT_EQ(frame, c.frame);
    EXPECT_EQ(ms, c.ms);
  }
}

TYPED_TEST(D3dSwap, KvrStallSleepsOnceAtItsFrame) {
  setenv("KVR_STALL", "3:500", 1);
  LogCapture log;
  for (int i = 0; i < 5; i++) this->swap(0);
  EXPECT_EQ(FakeClock::sleeps, (std::vector<uint64_t>{500000000}));
  EXPECT_EQ(log.count("d3d: stalling 500 ms at frame 3"), 1);
  EXPECT_TRUE(log.has("d3d: Swap, frame 1") && log.has("d3d: Swap, frame 3"));
  EXPECT_EQ(log.count("d3d: Swap, frame"), 3);
  EXPECT_EQ(gfx_frame_number(), 5u);
}

// Every 5 s of the clock: the rate line with the draw counters (taken and reset), the time line.
TYPED_TEST(D3dSwap, StatisticsEveryFiveSecondsTakeAndResetTheCounters) {
  constexpr int P = TestFixture::kP;
  LogCapture log;
  this->swap(2);  // starts the period
  D3dDrawCounters &dc = d3d_draw_counters<P>();
  for (int i = 0; i < 149; i++) this->swap(2);  // 298 vblanks: 4.97 s
  EXPECT_EQ(log.count("fps"), 0);
  dc.draws = 7, dc.drawn = 5, dc.dropped = 2;
  dc.draw_ns = 500000000;  // 100 ms per second over 5 s
  this->swap(2);  // 300 vblanks: 5.005 s
  EXPECT_TRUE(log.has("d3d: 29.97 fps (2.00 vblanks per frame), frame 151; draws 7, drawn 5, dropped 2"))
      << log.lines().back();
  EXPECT_EQ(log.count("d3d: ms per second: draws 100 (vertex programs 0, fixed-function vertices 0), renderer 0"), 1);
  EXPECT_EQ(log.count("d3d: per frame: 0.0 render passes"), 1);
  EXPECT_EQ(log.count("GPU vertex program draws"), 0);
  EXPECT_EQ(dc.draws, 0u);
  EXPECT_EQ(dc.drawn, 0u);
  EXPECT_EQ(dc.dropped, 0u);
  EXPECT_EQ(dc.draw_ns, 0u);
  // The next report comes 5 s later, counting from this one.
  for (int i = 0; i < 149; i++) this->swap(2);
  EXPECT_EQ(log.count("fps ("), 1);
  this->swap(2);
  EXPECT_EQ(log.count("d3d: 29.97 fps (2.00 vblanks per frame), frame 301; draws 0, drawn 0, dropped 0"), 1);
}

// A window closed during a guest vblank wait saves the settings before the process ends with 0.
void save_marker(void) { fprintf(stderr, "settings saved\n"); }
void log_to_stderr(void *, int, SDL_LogPriority, const char *message) { fprintf(stderr, "%s\n", message); }

TYPED_TEST(D3dSwap, AClosedWindowOnTheVblankPathSavesTheSettingsAndEndsTheProcess) {
  constexpr int P = TestFixture::kP;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SDL_LogSetOutputFunction(log_to_stderr, nullptr);
        SDL_Init(SDL_INIT_EVENTS);
        static GfxSettingValues values;
        static GfxCallbacks callbacks = gfx_callbacks_for(&values);
        callbacks.save_settings = save_marker;
        gfx_set_callbacks(&callbacks);
        SDL_Event quit = {};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        d3d_hook_block_until_vblank<P>();
      },
      testing::ExitedWithCode(0), "d3d: window closed(.|\n)*settings saved");
}

// ---- program 1's frame limiter ----

constexpr uint32_t kCounter = 0x98D6C0, kLastFrame = 0x92D4A4;

// The game's vblank callback: advances the game's own counter.
void game_callback() {
  guest_write32(kCounter, guest_read32(kCounter) + 1);
  guest_state().esp += 4;
}
void stuck_callback() { guest_state().esp += 4; }

struct FrameLimiter : D3dSwap<std::integral_constant<int, 1>> {
  void bind(GuestFn fn) {
    dispatch_unbind<1>();
    static DispatchRow row[1];
    row[0] = {kCallback, fn};
    guest_write32(this->lib.device() + D3D_DEVICE_VBLANK_CALLBACK, kCallback);
    ASSERT_TRUE(dispatch_bind<1>(row, 1));
  }
  testing::AssertionResult limit(uint32_t n, uint32_t want_eax) {
    return call_hook(ts1_frame_limiter<1>, kStackTop, kReturn, {n}, 4, want_eax);
  }
};

TEST_F(FrameLimiter, WaitsUntilTheCounterIsNAheadOfTheLastFrame) {
  bind(game_callback);
  guest_write32(kCounter, 10);
  guest_write32(kLastFrame, 10);
  EXPECT_TRUE(limit(2, 12));
  EXPECT_EQ(guest_read32(kLastFrame), 12u);
  EXPECT_EQ(FakeClock::sleeps.size(), 2u);
  // Already N ahead: no vblank is waited for.
  guest_write32(kCounter, 20);
  FakeClock::sleeps.clear();
  EXPECT_TRUE(limit(3, 20));
  EXPECT_TRUE(FakeClock::sleeps.empty());
  EXPECT_EQ(guest_read32(kLastFrame), 20u);
  // N = 0 returns at once with the counter stored.
  guest_write32(kCounter, 21);
  EXPECT_TRUE(limit(0, 21));
  EXPECT_TRUE(FakeClock::sleeps.empty());
  EXPECT_EQ(guest_read32(kLastFrame), 21u);
  // The difference is unsigned: a counter that wrapped still counts forward.
  guest_write32(kLastFrame, 0xFFFFFFFFu);
  guest_write32(kCounter, 0xFFFFFFFFu);
  EXPECT_TRUE(limit(1, 0));
}

TEST_F(FrameLimiter, AStuckCounterGivesUpAfterNPlus60StepsLoggingOnce) {
  bind(stuck_callback);
  guest_write32(kCounter, 5);
  guest_write32(kLastFrame, 5);
  LogCapture log;
  EXPECT_TRUE(limit(2, 5));
  EXPECT_EQ(FakeClock::sleeps.size(), 62u);
  EXPECT_EQ(d3d_vblank_count<1>(), 62u);
  EXPECT_TRUE(limit(2, 5));
  EXPECT_EQ(FakeClock::sleeps.size(), 124u);
  EXPECT_EQ(log.count("ts1: the vblank count stands still (no vblank callback?); frame limiter going on after a "
                      "second"),
            1);
}

}  // namespace
