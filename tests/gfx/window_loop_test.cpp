// The renderer in a real window under one private Xvfb on lavapipe: the whole path from a handed
// frame to the screen's pixels, the vsync fallbacks, and the window's events (focus, Escape,
// clicks, Alt+Enter, geometry) with the mouse-hold decision they lead to.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "gfx/frame_record.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/main_loop.h"
#include "gfx/renderer.h"
#include "gfx/stand_ins.h"
#include "gpu/gpu.h"
#include "guest/program_table.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/xvfb.h"
#include "test_settings.h"

namespace {

// Drives the renderer through a real SDL window on an X server that is started once for the suite.
// Tests usually start the graphics on their own thread, pump the events themselves and wait for
// log lines, since the X server answers asynchronously. The end-to-end and menu tests add a game
// thread that hands over frames while the test's thread runs the renderer. The settings record is
// shared both ways: tests set it before starting, and the renderer writes geometry and full screen
// back into it.
class WindowLoop : public testing::Test {
 protected:
  // The screen size given here is what the centred window positions below are worked out from.
  static void SetUpTestSuite() { suite_.start(1024, 768); }
  static void TearDownTestSuite() { suite_.stop(); }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a server
    // and video.
    ASSERT_TRUE(suite_.server && suite_.server->ok()) << "Xvfb did not start";
    ASSERT_TRUE(suite_.video) << "no SDL video on the X server";
    xvfb_ = suite_.server;
    gfx_handoff_reset_for_test();
    gfx_main_loop_reset_for_test();
    gfx_events_reset_for_test();
    gfx_init_frame_handoff();
    // This has to come before the device is created; TearDown then counts the validation messages.
    gfx_set_debug_devices_for_test(true);
  }
  void TearDown() override {
    gfx_set_replay_for_test(nullptr);
    // The renderer is released before the messages are counted, so those raised while it is torn
    // down count too.
    gfx_renderer_release_for_test();
    EXPECT_EQ(gpu_validation_messages(nullptr), 0u) << "validation messages (see the log)";
    gfx_set_debug_devices_for_test(false);
    gfx_handoff_reset_for_test();
    program_set_current(0);
    // Events left in SDL's queue would otherwise be read by the next test.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  // Starts the graphics on this thread with a window.
  void start(uint32_t w = 320, uint32_t h = 240) {
    // A fatal assertion leaves only this helper. Callers that must not go on without a window wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(gfx_start(w, h));
    ASSERT_TRUE(gfx_r.has_window);
  }
  // Pumps the window's events until the log holds the line (2 s at most).
  bool pump_until(LogCapture &log, const std::string &line, int count = 1) {
    for (int i = 0; i < 400; i++) {
      EXPECT_TRUE(gfx_pump_events());
      // The count is the total in the log so far, not the number of new lines, so waiting for a
      // second hold needs a count of 2.
      if (log.count(line) >= count) return true;
      SDL_Delay(5);
    }
    return false;
  }
  // Starts with the mouse-aim mode and gives the window the focus: the game holds the mouse.
  void start_focused(LogCapture &log, int32_t mouse_aim) {
    // The caller creates the log before this call, since the line awaited below is written during
    // it.
    settings.mouse_aim = mouse_aim;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(xvfb_->focus(gfx_r.window));
    ASSERT_TRUE(pump_until(log, "mouse: held by the game")) << log.joined();
  }
  // Puts the key straight into SDL's queue, so neither the X server nor the keyboard focus is
  // involved. A repeat of 1 marks the repeats of a key held down.
  static void push_key(SDL_Keycode key, uint16_t mod = 0, uint8_t repeat = 0) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = key;
    e.key.keysym.mod = mod;
    e.key.repeat = repeat;
    e.key.windowID = SDL_GetWindowID(gfx_r.window);
    SDL_PushEvent(&e);
  }
  // The suite owns the server; xvfb_ is only a borrowed pointer to it.
  static inline XvfbVideo suite_;
  static inline Xvfb *xvfb_ = nullptr;
  TestGfxSettings settings;
};

// ---- the end-to-end path ----

struct Colour {
  uint8_t r, g, b;
};
// In order: top left, top right, bottom left, bottom right. All four differ, so a flipped or
// mirrored picture fails the probes.
const Colour kQuadrants[4] = {{200, 30, 40}, {20, 180, 60}, {10, 40, 220}, {230, 220, 20}};

// Written by the replay on the loop's thread and read by the game thread, hence atomic. An x of -1
// means that no frame has been drawn yet.
std::atomic<int> window_x{-1}, window_y{-1};
std::atomic<uint32_t> replays;
std::atomic<bool> stretch_asked;

// Frame execution's place: the main colour target in four known colours.
void fill_quadrants(GpuCommandBuffer *cmd, FrameRecord *) {
  // The game thread only raises the flag; the setting itself is changed here, on the thread that
  // runs the loop.
  if (stretch_asked.load() && TestGfxSettings::current) TestGfxSettings::current->fit = 1;
  int x, y;
  SDL_GetWindowPosition(gfx_r.window, &x, &y);
  window_x = x, window_y = y;
  uint32_t w = gpu_texture_width(gfx_r.main_colour), h = gpu_texture_height(gfx_r.main_colour);
  GpuTransferBuffer *tb = gpu_create_transfer_buffer(gfx_r.device, GPU_TRANSFER_UPLOAD, w * h * 4);
  uint8_t *p = (uint8_t *)gpu_map_transfer_buffer(gfx_r.device, tb);
  for (uint32_t j = 0; j < h; j++)
    for (uint32_t i = 0; i < w; i++, p += 4) {
      // The lower half adds 2 and the right half adds 1, so a pixel at the bottom left takes
      // colour 2.
      const Colour &c = kQuadrants[(j >= h / 2) * 2 + (i >= w / 2)];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
  gpu_unmap_transfer_buffer(gfx_r.device, tb);
  gpu_begin_copy_pass(cmd);
  gpu_upload_to_texture(cmd, tb, 0, gfx_r.main_colour, {0, 0, 0, w, h});
  gpu_end_copy_pass(cmd);
  // The buffer is released once the copy is recorded, before the commands are submitted, which
  // relies on the gpu layer keeping it until they have run.
  gpu_release_transfer_buffer(gfx_r.device, tb);
  replays.fetch_add(1);
}

// The pixel is 0xRRGGBB. One step of difference per channel is allowed for rounding on the way to
// the screen.
bool close_to(unsigned long pixel, const Colour &c) {
  int r = (int)(pixel >> 16 & 255), g = (int)(pixel >> 8 & 255), b = (int)(pixel & 255);
  return std::abs(r - c.r) <= 1 && std::abs(g - c.g) <= 1 && std::abs(b - c.b) <= 1;
}

// What the reversed gamma ramp makes of a colour: 200, 30, 40 becomes 55, 225, 215.
Colour inverted(const Colour &c) { return {(uint8_t)(255 - c.r), (uint8_t)(255 - c.g), (uint8_t)(255 - c.b)}; }

struct Probe {
  int x, y;
  Colour want;
};

}  // namespace

TEST_F(WindowLoop, FramesReachTheScreenThroughTheGammaRampWithBarsThenStretched) {
  settings.window[0] = 30, settings.window[1] = 20, settings.window[2] = 800, settings.window[3] = 480;
  settings.fit = 0;
  replays = 0;
  stretch_asked = false;
  window_x = window_y = -1;
  gfx_set_replay_for_test(fill_quadrants);
  const Colour black = {0, 0, 0};
  // The 4:3 picture is 640 pixels wide at a height of 480, which leaves 80 on each side of the
  // 800. So x = 40 and 760 lie in the bars, and 240 and 560 in the left and right halves of the
  // picture.
  const std::vector<Probe> bars = {{40, 240, black},
                                   {760, 240, black},
                                   {240, 120, inverted(kQuadrants[0])},
                                   {560, 120, inverted(kQuadrants[1])},
                                   {240, 360, inverted(kQuadrants[2])},
                                   {560, 360, inverted(kQuadrants[3])}};
  // Once stretched, the picture covers the places where the bars were, so the same two columns
  // must show picture colours.
  const std::vector<Probe> stretched = {{40, 120, inverted(kQuadrants[0])}, {760, 360, inverted(kQuadrants[3])}};
  std::string failure;
  // Checks all probes and, on a miss, hands over another frame and tries again after 10 ms, up to
  // 400 times. The last miss is kept in failure for the message.
  auto probes_hold = [&](const std::vector<Probe> &probes) {
    for (int attempt = 0; attempt < 400; attempt++) {
      bool all = window_x >= 0;
      for (const Probe &p : probes) {
        // Until the window's place is known the pixel is all ones, read as white, which matches
        // none of the wanted colours.
        unsigned long px = all ? xvfb_->pixel(window_x + p.x, window_y + p.y) : ~0ul;
        if (!close_to(px, p.want)) {
          char text[128];
          snprintf(text, sizeof text, "at %d,%d: %06lx", p.x, p.y, px);
          failure = text;
          all = false;
          break;
        }
      }
      if (all) return true;
      gfx_swap();
      SDL_Delay(10);
    }
    return false;
  };
  std::atomic<bool> started{false}, bars_ok{false}, stretch_ok{false};
  // The game's side needs its own thread because gfx_main_loop keeps this one until the stop
  // request.
  std::thread game([&] {
    started = gfx_request_start(320, 240);
    if (started) {
      uint8_t ramp[768];
      // The ramp holds three tables of 256 entries, one per channel. Reversing them shows that the
      // picture really passed through the ramp.
      for (int i = 0; i < 256; i++) ramp[i] = ramp[256 + i] = ramp[512 + i] = (uint8_t)(255 - i);
      gfx_set_gamma_ramp(ramp);
      gfx_swap();
      bars_ok = probes_hold(bars);
      stretch_asked = true;
      stretch_ok = probes_hold(stretched);
    }
    // Asked for on the failure path too; without it the main loop would not return and the join
    // below would not be reached.
    gfx_request_stop();
  });
  gfx_main_loop();
  game.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(window_x.load(), 30);
  EXPECT_EQ(window_y.load(), 20);
  EXPECT_TRUE(bars_ok) << failure;
  EXPECT_TRUE(stretch_ok) << failure;
  EXPECT_GE(replays.load(), 2u);
}

// ---- vsync ----

TEST_F(WindowLoop, VsyncFallsBackTowardSynchronised) {
  start();
  // The cases offer mailbox and immediate through an override and then read back the mode in use,
  // so the surface itself has to support both.
  if (!gpu_supports_present_mode(gfx_r.device, GPU_PRESENT_MAILBOX) ||
      !gpu_supports_present_mode(gfx_r.device, GPU_PRESENT_IMMEDIATE))
    GTEST_SKIP() << "this surface lacks mailbox or immediate";
  LogCapture log;
  struct Case {
    std::vector<GpuPresentMode> offered;
    int32_t setting;
    const char *line;
    GpuPresentMode mode;
  };
  // Setting 2 takes immediate if offered, then mailbox, then vsync. Setting 1 does not fall to
  // immediate even where it is offered, as the third case shows.
  const Case cases[] = {
      {{GPU_PRESENT_VSYNC, GPU_PRESENT_MAILBOX}, 2, "gfx: vsync fast (mailbox)", GPU_PRESENT_MAILBOX},
      {{GPU_PRESENT_VSYNC}, 2, "gfx: vsync on", GPU_PRESENT_VSYNC},
      {{GPU_PRESENT_VSYNC, GPU_PRESENT_IMMEDIATE}, 1, "gfx: vsync on", GPU_PRESENT_VSYNC},
      {{GPU_PRESENT_VSYNC, GPU_PRESENT_MAILBOX, GPU_PRESENT_IMMEDIATE}, 2, "gfx: vsync off (immediate)",
       GPU_PRESENT_IMMEDIATE},
  };
  for (const Case &c : cases) {
    gpu_override_present_modes(gfx_r.device, c.offered.data(), (uint32_t)c.offered.size());
    // Forgets the applied setting, so the call below has to choose again even when the setting
    // equals the previous case's.
    gfx_r.vsync_applied = -1;
    settings.vsync = c.setting;
    log.clear();
    gfx_apply_vsync();
    EXPECT_TRUE(log.has(c.line)) << c.line << ": " << log.joined();
    EXPECT_EQ(gpu_present_mode(gfx_r.device), c.mode);
    log.clear();
    gfx_apply_vsync();
    EXPECT_EQ(log.count_prefix("gfx: vsync"), 0) << "applied once per change";
  }
  // Ends the override, so the surface's own modes apply again.
  gpu_override_present_modes(gfx_r.device, nullptr, 0);
}

// ---- events ----

TEST_F(WindowLoop, FocusDecidesWhetherTheGameHoldsTheMouse) {
  settings.mouse_aim = 1;
  start();
  LogCapture log;
  // Takes the focus away first, so that the hold seen later is a change caused by the focus.
  ASSERT_TRUE(xvfb_->focus(nullptr));
  EXPECT_TRUE(pump_until(log, "mouse: not held (the window is not in front)")) << log.joined();
  ASSERT_TRUE(xvfb_->focus(gfx_r.window));
  EXPECT_TRUE(pump_until(log, "mouse: held by the game")) << log.joined();
  EXPECT_TRUE(SDL_GetRelativeMouseMode()) << "mouse aim 1 is relative";
  // The log already has one line for the lost focus, hence the count of 2 below.
  ASSERT_TRUE(xvfb_->focus(nullptr));
  EXPECT_TRUE(pump_until(log, "mouse: not held (the window is not in front)", 2)) << log.joined();
  EXPECT_FALSE(SDL_GetRelativeMouseMode());
}

TEST_F(WindowLoop, EscapeGivesTheMouseBackAndAClickTakesIt) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(start_focused(log, 1));
  push_key(SDLK_ESCAPE);
  EXPECT_TRUE(pump_until(log, "mouse: not held (Escape gave it back; a click takes it)")) << log.joined();
  SDL_Event click{};
  click.type = SDL_MOUSEBUTTONDOWN;
  click.button.button = SDL_BUTTON_LEFT;
  click.button.windowID = SDL_GetWindowID(gfx_r.window);
  SDL_PushEvent(&click);
  EXPECT_TRUE(pump_until(log, "mouse: held by the game", 2)) << log.joined();
  // No event is sent here: pumping alone must notice that the setting has changed.
  settings.mouse_aim = 0;
  EXPECT_TRUE(pump_until(log, "mouse: not held (mouse aim off)")) << log.joined();
}

// The same mouse-aim value of 2 leads to two modes, depending on the current program.
TEST_F(WindowLoop, LightgunAimIsRelativeInProgramOne) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(start_focused(log, 2));
  EXPECT_FALSE(SDL_GetRelativeMouseMode()) << "program 0: a hidden cursor, not relative";
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
  // One pump is enough for the new decision, since it depends on the program and not on an event.
  // TearDown sets the program back to 0.
  program_set_current(1);
  gfx_pump_events();
  EXPECT_TRUE(SDL_GetRelativeMouseMode()) << "program 1: relative, as mouse aim 1";
}

TEST_F(WindowLoop, AltEnterHeldDownSwitchesFullScreenOnce) {
  start();
  ASSERT_EQ(settings.fullscreen, 0);
  push_key(SDLK_RETURN, KMOD_LALT);
  // These stand for the key being held: if repeats counted, five presses would switch five times
  // and save each time.
  for (int i = 0; i < 4; i++) push_key(SDLK_RETURN, KMOD_LALT, 1);
  EXPECT_TRUE(gfx_pump_events());
  EXPECT_EQ(settings.fullscreen, 1);
  EXPECT_EQ(settings.saves, 1);
  push_key(SDLK_RETURN);  // without Alt: nothing
  EXPECT_TRUE(gfx_pump_events());
  EXPECT_EQ(settings.fullscreen, 1);
  // The right Alt key works like the left one and switches back, which makes the second save.
  push_key(SDLK_RETURN, KMOD_RALT);
  EXPECT_TRUE(gfx_pump_events());
  EXPECT_EQ(settings.fullscreen, 0);
  EXPECT_EQ(settings.saves, 2);
}

TEST_F(WindowLoop, TheWindowSizeAndPlaceGoIntoTheSettings) {
  start(320, 240);
  int w, h;
  SDL_GetWindowSize(gfx_r.window, &w, &h);
  EXPECT_EQ(w, 640) << "twice the back buffer without a stored size";
  EXPECT_EQ(h, 480);
  int x, y;
  ASSERT_TRUE(xvfb_->window_position("Kavo Recomp", &x, &y));
  // On the 1024 x 768 screen a window of 640 x 480 is centred at 192, 144.
  EXPECT_EQ(x, (1024 - 640) / 2) << "centred";
  EXPECT_EQ(y, (768 - 480) / 2);
  SDL_SetWindowPosition(gfx_r.window, 100, 60);
  SDL_SetWindowSize(gfx_r.window, 700, 500);
  // The window changes asynchronously, and the place and the size may arrive in separate events,
  // so the loop waits for both.
  for (int i = 0; i < 400 && !(settings.window[0] == 100 && settings.window[2] == 700); i++) {
    gfx_pump_events();
    SDL_Delay(5);
  }
  EXPECT_EQ(settings.window[0], 100);
  EXPECT_EQ(settings.window[1], 60);
  EXPECT_EQ(settings.window[2], 700);
  EXPECT_EQ(settings.window[3], 500);
}

// ---- closing the window ----

TEST_F(WindowLoop, ClosingTheWindowEndsTheProcessWithItsGeometrySaved) {
  TempDir data;
  // The stored place and size differ from the defaults, so finding the window at 30, 20 shows that
  // the file was read.
  write_text(data / "kavorecomp.ini", "window=30,20,800,480\n");
  ProgramRun run;
  // run_process returns only after the program has ended, so it runs on a thread while this one
  // handles the window.
  std::thread child([&] {
    run = run_process(WINDOW_CLOSE_PROGRAM, {data.path() + "/"},
                      {{"DISPLAY", xvfb_->display()}, {"SDL_VIDEODRIVER", "x11"}, {"SDL_AUDIODRIVER", "dummy"}}, "",
                      60);
  });
  int x = -1, y = -1;
  bool shown = false;
  for (int i = 0; i < 2000 && !shown; i++) {
    shown = xvfb_->window_position("Kavo Recomp", &x, &y);
    if (!shown) SDL_Delay(5);
  }
  // A plain EXPECT, since leaving the test here would destroy a thread that was not joined and end
  // the whole test program.
  EXPECT_TRUE(shown) << "the program's window did not appear";
  EXPECT_EQ(x, 30);
  EXPECT_EQ(y, 20);
  // The move reaches the program before the close request: its geometry is then saved.
  if (shown) {
    EXPECT_TRUE(xvfb_->move_window("Kavo Recomp", 200, 100));
    EXPECT_TRUE(xvfb_->close_request("Kavo Recomp"));
  }
  child.join();
  // The program returns 2 if it cannot set up and 3 if its main loop returns, so 0 shows that it
  // ended through closing the window.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("d3d: window closed"), std::string::npos) << run.err;
  // Only the place has changed; the size stays as it was stored.
  EXPECT_NE(read_text(data / "kavorecomp.ini").find("window=200,100,800,480\n"), std::string::npos)
      << read_text(data / "kavorecomp.ini");
}

// ---- the mouse in game coordinates, frame generation's presentations ----

TEST_F(WindowLoop, TheMouseInBackBufferCoordinates) {
  settings.window[2] = 800, settings.window[3] = 480;  // bars of 80 pixels
  start(320, 240);
  float x, y;
  EXPECT_FALSE(gfx_window_to_game(&x, &y)) << "no picture rectangle before a window pass";
  FrameRecord empty{};
  // A window pass works out the picture rectangle: 240 lines in 480 is a scale of 2, so the
  // picture is 640 wide and begins at (800 - 640) / 2 = 80.
  gfx_present_frame(&empty, nullptr, 1);
  EXPECT_EQ(gfx_r.picture_rect[0], 80);
  EXPECT_EQ(gfx_r.picture_rect[2], 640);
  ASSERT_TRUE(xvfb_->focus(gfx_r.window));
  SDL_WarpMouseInWindow(gfx_r.window, 400, 120);
  // Waits until SDL reports the new pointer place, because the warp goes through the X server.
  for (int i = 0; i < 200; i++) {
    gfx_pump_events();
    int mx, my;
    SDL_GetMouseState(&mx, &my);
    if (mx == 400 && my == 120) break;
    SDL_Delay(5);
  }
  ASSERT_TRUE(gfx_window_to_game(&x, &y));
  // The bar is taken off and the scale divided out: (400 - 80) / 2 = 160, and 120 / 2 = 60.
  EXPECT_FLOAT_EQ(x, 160);
  EXPECT_FLOAT_EQ(y, 60);
}

TEST_F(WindowLoop, GeneratedFramesArePresentedUntilTheWindowGivesNoImage) {
  start();
  LogCapture log;
  int32_t w = 0, h = 0;
  ASSERT_NE(gfx_window_texture(&w, &h), nullptr);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  GpuTexture *same = gfx_window_texture(&w, &h);
  EXPECT_EQ(same, gfx_r.window_texture) << "kept while the size stays";
  EXPECT_EQ(gfx_present_generated(2), 3u) << "two generated frames and the real one";
  ASSERT_TRUE(xvfb_->set_hidden(gfx_r.window, true));
  // The hiding has to reach SDL's window flags first; until then the window may still give an
  // image.
  for (int i = 0; i < 100 && !(SDL_GetWindowFlags(gfx_r.window) & SDL_WINDOW_MINIMIZED); i++) {
    SDL_PumpEvents();
    SDL_Delay(5);
  }
  ASSERT_TRUE(SDL_GetWindowFlags(gfx_r.window) & SDL_WINDOW_MINIMIZED);
  EXPECT_EQ(gfx_present_generated(2), 0u) << "a minimised window: nothing presented";
  EXPECT_EQ(gfx_window_texture(&w, &h), nullptr);
  // Shows the window again before TearDown releases the renderer.
  ASSERT_TRUE(xvfb_->set_hidden(gfx_r.window, false));
}

TEST_F(WindowLoop, FrameGenerationThatCannotRunLeavesTheRendererItsOwnDevice) {
  // Asks for frame generation before the start; the start must still succeed, with the feature
  // reported as off.
  settings.lsfg_multiplier = 2;
  LogCapture log;
  start();
  EXPECT_TRUE(log.has("gfx: Lossless Scaling frame generation off, it cannot run here")) << log.joined();
  EXPECT_FALSE(gfx_lsfg_active());
}

TEST_F(WindowLoop, BenchmarkModePresentsWithoutWaitingForTheDisplay) {
  // The variable is set only around the calls that need it, so later tests do not start in
  // benchmark mode.
  setenv("KVR_BENCHMARK", "1", 1);
  LogCapture log;
  gfx_start(320, 240);
  unsetenv("KVR_BENCHMARK");
  ASSERT_TRUE(gfx_r.has_window);
  const char *line = "gfx: benchmark: presentation stays synchronised to the display";
  GpuPresentMode mode = GPU_PRESENT_VSYNC;
  // The expected order is immediate, then mailbox, then staying synchronised, chosen by what this
  // surface supports.
  if (gpu_supports_present_mode(gfx_r.device, GPU_PRESENT_IMMEDIATE)) {
    line = "gfx: benchmark: presenting immediately", mode = GPU_PRESENT_IMMEDIATE;
  } else if (gpu_supports_present_mode(gfx_r.device, GPU_PRESENT_MAILBOX)) {
    line = "gfx: benchmark: presenting by mailbox", mode = GPU_PRESENT_MAILBOX;
  }
  EXPECT_TRUE(log.has(line)) << log.joined();
  EXPECT_EQ(gpu_present_mode(gfx_r.device), mode);
  settings.vsync = 0;
  // Set again for this call: outside benchmark mode, applying the settings could change the
  // presentation mode.
  setenv("KVR_BENCHMARK", "1", 1);
  gfx_apply_vsync();
  unsetenv("KVR_BENCHMARK");
  EXPECT_EQ(gpu_present_mode(gfx_r.device), mode) << "the vsync setting is not applied in benchmark mode";
}

TEST_F(WindowLoop, AStoredPlaceOffEveryDisplayIsNotUsed) {
  // Position 5000, 5000 lies outside the 1024 x 768 screen. Only the place is dropped, so the
  // window of 800 x 480 is centred at 112, 144.
  settings.window[0] = 5000, settings.window[1] = 5000, settings.window[2] = 800, settings.window[3] = 480;
  start(320, 240);
  int x, y, w, h;
  ASSERT_TRUE(xvfb_->window_position("Kavo Recomp", &x, &y));
  SDL_GetWindowSize(gfx_r.window, &w, &h);
  EXPECT_EQ(w, 800) << "the stored size stays";
  EXPECT_EQ(x, (1024 - 800) / 2) << "centred";
  EXPECT_EQ(y, (768 - 480) / 2);
}

namespace {
// Kept outside the test because the callback lambda captures nothing.
std::vector<std::pair<float, float>> motions;
}

TEST_F(WindowLoop, BetweenGeneratedFramesOnlyMouseMotionIsTaken) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(start_focused(log, 1));
  ASSERT_TRUE(SDL_GetRelativeMouseMode());
  motions.clear();
  settings.cb.mouse_add_motion = [](float dx, float dy) { motions.push_back({dx, dy}); };
  // Clears what starting and focusing left in the queue, so that only the events pushed below are
  // expected.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  for (int i = 1; i <= 20; i++) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = SDL_GetWindowID(gfx_r.window);
    // Opposite values in x and y, growing by one, mark the test's own motions and show their
    // order.
    e.motion.xrel = i, e.motion.yrel = -i;
    SDL_PushEvent(&e);
    // The key sits between motions 10 and 11, so the pump must reach past it to collect the rest.
    if (i == 10) push_key(SDLK_F12);
  }
  gfx_pump_mouse_motion();
  std::vector<std::pair<float, float>> ours;  // the X server may add motion of its own
  for (auto m : motions)
    if (m.first == -m.second && m.first >= 1) ours.push_back(m);
  ASSERT_EQ(ours.size(), 20u) << "more than one batch of 16";
  EXPECT_EQ(ours[19], (std::pair<float, float>{20, -20}));
  SDL_Event left;
  // Peeking leaves the event in the queue; this only proves that the key was not consumed.
  EXPECT_EQ(SDL_PeepEvents(&left, 1, SDL_PEEKEVENT, SDL_KEYDOWN, SDL_KEYDOWN), 1) << "the key stays queued";
}

namespace {
// Shared between the game thread and the callback that the pausing thread runs. The plain vector
// is filled only by that callback and read after the pause has ended.
std::atomic<int> menu_polls, polls_after_swap_began;
std::atomic<bool> first_swapped, swap_began, game_swapped;
std::vector<bool> swapped_while_open;
std::vector<uint8_t> menu_surface(640 * 480 * 4);
}  // namespace

TEST_F(WindowLoop, TheMenuHoldsTheGameAndIsDrawnOverTheLastPicture) {
  settings.window[2] = 640, settings.window[3] = 480;
  start(320, 240);
  for (size_t i = 0; i < menu_surface.size(); i += 4)  // an opaque green menu on the left half
    menu_surface[i + 1] = 200, menu_surface[i + 3] = (i / 4) % 640 < 320 ? 255 : 0;
  // Returns the surface on each call and reports it as redrawn, with 640 * 4 = 2560 bytes to a
  // row.
  settings.cb.overlay_draw = [](bool *redrawn, int32_t *pitch) -> const void * {
    *redrawn = true;
    *pitch = 640 * 4;
    return menu_surface.data();
  };
  menu_polls = polls_after_swap_began = 0;
  first_swapped = swap_began = game_swapped = false;
  swapped_while_open.clear();
  // The menu stays open for ten polls and, however late the game thread comes to its second
  // hand-off, for three more after it has begun it (ten seconds at most).
  settings.cb.overlay_menu_open = [] {
    int n = menu_polls.fetch_add(1);
    // Notes at each poll whether the game's second hand-off has returned; while the menu is open
    // it must not have.
    swapped_while_open.push_back(game_swapped.load());
    if (swap_began.load()) polls_after_swap_began.fetch_add(1);
    SDL_Delay(20);
    // With 20 ms to a poll, 500 polls are the ten-second limit. Otherwise the menu closes at the
    // earliest on the eleventh poll, once three have followed the start of the hand-off.
    return n < 500 && (n < 10 || polls_after_swap_began.load() < 3);
  };
  std::thread game([] {
    gfx_swap();  // queued: the loop is not running
    first_swapped = true;
    // The next hand-off is made while the menu is open; before the menu takes hold it would
    // replace the queued frame without waiting.
    while (!gfx_is_paused()) SDL_Delay(1);
    swap_began = true;
    gfx_swap();  // waits: the menu holds the game at its next hand-off
    game_swapped = true;
  });
  while (!first_swapped.load()) SDL_Delay(1);
  // Runs on this thread until the callback reports the menu closed, which lets the waiting
  // hand-off go on and the join below finish.
  gfx_pause_while_menu_open();
  game.join();
  EXPECT_TRUE(game_swapped);
  ASSERT_GE(polls_after_swap_began.load(), 3) << "the game's hand-off did not begin while the menu was open";
  // Ten polls report the menu open and at least one more reports it closed, so eleven entries are
  // the least.
  ASSERT_GE(swapped_while_open.size(), 11u);
  for (size_t i = 0; i < swapped_while_open.size(); i++) EXPECT_FALSE(swapped_while_open[i]) << "poll " << i;
  int x, y;
  ASSERT_TRUE(xvfb_->window_position("Kavo Recomp", &x, &y));
  unsigned long menu = ~0ul, beside = ~0ul;
  // The screen may lag behind the presentation, so the pixel is read again until it shows the
  // menu's green, 200 or 0xc8, at x = 100 in the opaque half.
  for (int i = 0; i < 400 && menu != 0x00c800; i++, SDL_Delay(5)) menu = xvfb_->pixel(x + 100, y + 100);
  // x = 500 lies in the half with zero alpha, so the picture beneath the menu must show there.
  beside = xvfb_->pixel(x + 500, y + 100);
  EXPECT_EQ(menu, 0x00c800ul) << std::hex << menu;
  EXPECT_EQ(beside, 0ul) << "the last picture: the cleared main target" << std::hex << beside;
}
