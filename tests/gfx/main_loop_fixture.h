// The main loop without a window (SDL's dummy video driver) on lavapipe, each replay of a frame
// counted (with its number and whether it had a partner) in place of frame execution.
#pragma once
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
#include "test_settings.h"

inline std::atomic<uint32_t> replays;
inline std::vector<uint64_t> replayed_numbers;  // main thread only
inline std::vector<bool> replayed_with_partner;

inline void count_replay(GpuCommandBuffer *, FrameRecord *frame) {
  replayed_numbers.push_back(frame->number);
  replayed_with_partner.push_back(gfx_partner != nullptr);
  replays.fetch_add(1);
}

inline bool wait_until(const std::atomic<uint32_t> &value, uint32_t want) {
  for (int i = 0; i < 4000 && value.load() < want; i++) SDL_Delay(1);
  return value.load() >= want;
}

class MainLoop : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_Quit(); }
  void SetUp() override {
    gfx_handoff_reset_for_test();
    gfx_main_loop_reset_for_test();
    gfx_events_reset_for_test();
    gfx_init_frame_handoff();  // this thread is the main thread
    gfx_set_debug_devices_for_test(true);
    gfx_set_replay_for_test(count_replay);
    replays.store(0);
    replayed_numbers.clear();
    replayed_with_partner.clear();
  }
  void TearDown() override {
    gfx_set_replay_for_test(nullptr);
    uint32_t before = gpu_validation_messages(nullptr);
    gfx_renderer_release_for_test();
    EXPECT_EQ(gpu_validation_messages(nullptr), before);
    EXPECT_EQ(gpu_validation_messages(nullptr), 0u) << "validation messages (see the log)";
    gfx_set_debug_devices_for_test(false);
    gfx_handoff_reset_for_test();
    program_set_current(0);
  }
  // With blending on: frames 1 and 2 handed over by a game thread, the second once the first was
  // replayed, and the stop once `replays` replays happened in all.
  void blend_two_frames(uint32_t replays_wanted) {
    settings.frame_interp = 1;
    ASSERT_TRUE(gfx_start(160, 120));
    std::thread game([&] {
      gfx_swap();
      EXPECT_TRUE(wait_until(replays, 1));
      gfx_swap();
      EXPECT_TRUE(wait_until(replays, replays_wanted));
      gfx_request_stop();
    });
    gfx_main_loop();
    game.join();
  }
  TestGfxSettings settings;
};

