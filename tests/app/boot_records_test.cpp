// What boot registers for the lower layers: the records that read the settings in place, and the
// guest-wait hooks bound to the program's hooked translations.
#include <gtest/gtest.h>

#include <cstring>

#include "app/boot.h"
#include "app/patches.h"
#include "app/settings.h"
#include "audio/audio_callbacks.h"
#include "d3d/d3d.h"
#include "d3d/d3d_callbacks.h"
#include "gfx/gfx_callbacks.h"
#include "guest/hooked.h"
#include "guest/program_table.h"
#include "kernel/diagnostics/waits_watchdog.h"
#include "support/guest_memory_fixture.h"
#include "support/hook_call.h"
#include "support/log_capture.h"

namespace {

struct Records : ::testing::Test {
  Settings saved;
  void SetUp() override { saved = *settings_get(); }
  void TearDown() override {
    *settings_get() = saved;
    d3d_set_callbacks(nullptr);
    gfx_set_callbacks(nullptr);
    audio_set_callbacks(nullptr);
  }
};

TEST_F(Records, EachLayerSeesALiveChangeOfTheSettingsAndWritesThroughItsSetters) {
  boot_register_callbacks();
  Settings *s = settings_get();
  const GfxCallbacks *gfx = gfx_callbacks();
  const D3dCallbacks *d3d = d3d_callbacks();
  const AudioCallbacks *audio = audio_callbacks();
  for (int32_t msaa : {4, 8}) {
    s->msaa = msaa;
    EXPECT_EQ(*gfx->msaa, msaa) << "read in place, not a copy";
  }
  s->vsync = 2, s->frame_rate = 1, s->picture_gamma = 150;
  snprintf(s->lsfg_dll, sizeof s->lsfg_dll, "/games/Lossless.dll");
  EXPECT_EQ(*gfx->vsync, 2);
  EXPECT_EQ(*gfx->frame_rate, 1);
  EXPECT_EQ(*gfx->picture_gamma, 150);
  EXPECT_STREQ(gfx->lsfg_dll, "/games/Lossless.dll");
  EXPECT_STREQ(gfx->data_folder(), settings_data_folder());
  gfx->set_window(10, 20, 1280, 720);
  gfx->set_window_maximized(true);
  gfx->set_fullscreen(true);
  EXPECT_EQ(s->window[0], 10);
  EXPECT_EQ(s->window[1], 20);
  EXPECT_EQ(s->window[2], 1280);
  EXPECT_EQ(s->window[3], 720);
  EXPECT_EQ(gfx->window[2], 1280);
  EXPECT_EQ(s->window_maximized, 1);
  EXPECT_EQ(*gfx->fullscreen, 1);
  gfx->set_fullscreen(false);
  EXPECT_EQ(s->fullscreen, 0);

  s->gpu_fixed = 0, s->depth_reversed = 0;
  EXPECT_EQ(*d3d->gpu_fixed, 0);
  EXPECT_EQ(*d3d->depth_reversed, 0);
  EXPECT_EQ(d3d->game_folder(), guest_game_folder());
  s->master_volume = 37, s->audio_3d = 2, s->audio_hrtf = 0;
  EXPECT_EQ(*audio->master_volume, 37);
  EXPECT_EQ(*audio->audio_3d, 2);
  EXPECT_EQ(*audio->audio_hrtf, 0);
  EXPECT_EQ(audio->game_folder(), guest_game_folder());
  EXPECT_EQ(audio->movie_probe, &d3d_movie_probe<0>);
  // The widescreen adaptation's checks, one per program build, and the view aspect (0 at 4:3).
  EXPECT_EQ(d3d->drop_cutscene_bars[1], &widescreen_drop_cutscene_bars<1>);
  EXPECT_EQ(d3d->drop_tiny_sprite[0], &widescreen_drop_tiny_sprite<0>);
  EXPECT_EQ(d3d->adjust_sprite[1], &widescreen_adjust_sprite<1>);
  EXPECT_EQ(d3d->swap_widescreen[0], &widescreen_swap<0>);
  ASSERT_NE(gfx->view_aspect, nullptr);
  EXPECT_EQ(gfx->view_aspect() > 0.0f, widescreen_enabled());
}

TEST_F(Records, WithoutARecordTheLayersRunOnTheirDefaults) {
  Settings *s = settings_get();
  s->msaa = 8, s->master_volume = 5;
  const GfxCallbacks *gfx = gfx_callbacks();
  EXPECT_EQ(*gfx->msaa, 1);
  EXPECT_EQ(*gfx->render_scale, 2);
  EXPECT_STREQ(gfx->data_folder(), "");
  gfx->set_window(1, 2, 3, 4);
  EXPECT_EQ(gfx->window[3], 4) << "the defaults' own window";
  EXPECT_NE(s->window[3], 4);
  gfx->save_settings();
  gfx->dump_threads();
  EXPECT_EQ(*audio_callbacks()->master_volume, 100);
  EXPECT_EQ(*audio_callbacks()->audio_hrtf, 1);
  EXPECT_EQ(*d3d_callbacks()->gpu_vertex, 1);
  EXPECT_STREQ(d3d_callbacks()->game_folder(), "");
}

// ---- the guest-wait hooks ----

int ran;
void fake_wait_single(void) {
  ran++;
  guest_state().eax = 0x102;  // timed out
  guest_state().esp += 16;
}
void fake_wait_multiple(void) {
  ran++;
  guest_state().eax = 1;
  guest_state().esp += 24;
}
void fake_create_thread(void) {
  ran++;
  guest_state().eax = 0x80000044;
  guest_state().esp += 28;
}

struct WaitsInstall : ::testing::Test {
  GuestMemoryFixture memory;
  void SetUp() override {
    ASSERT_TRUE(memory.ok());
    ran = 0;
  }
  void TearDown() override {
    hooked_unbind<0>();
    hooked_unbind<1>();
    waits_install<0>(nullptr);
    waits_install<1>(nullptr);
    waits_reset<0>();
    waits_reset<1>();
    program_set_current(0);
  }
};

template <int P>
void expect_hooks_reach_their_translations(void) {
  const WaitsAddresses &a = waits_addresses[P];
  const HookedRow rows[] = {{a.wait_single, fake_wait_single},
                            {a.wait_multiple, fake_wait_multiple},
                            {a.create_thread, fake_create_thread}};
  ASSERT_TRUE(hooked_bind<P>(rows, 3));
  ran = 0;
  LogCapture log;
  program_set_current(P);
  boot_install_waits(P);
  EXPECT_EQ(log.count("has no hooked translation"), 0) << log.joined();
  EXPECT_TRUE(call_hook(waits_hook_wait_single<P>, 0x200000, 0x1234, {0x80000010, 100, 0}, 16, 0x102u));
  EXPECT_TRUE(call_hook(waits_hook_wait_multiple<P>, 0x200000, 0x1234, {1, 0x100000, 0, 100, 0}, 24, 1u));
  EXPECT_TRUE(call_hook(waits_hook_create_thread<P>, 0x200000, 0x1234, {0, 0, 0x11000, 7, 0, 0}, 28, 0x80000044u));
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(waits_find_created<P>(0x80000044), 0);
  program_waits_report();
  EXPECT_EQ(log.count("guest waits lasting over 2 s:"), 1) << "the report is registered";
}

TEST_F(WaitsInstall, EachProgramsHooksReachItsOwnHookedTranslations) {
  expect_hooks_reach_their_translations<0>();
  hooked_unbind<0>();  // program 1's hooks look in program 1's table only
  expect_hooks_reach_their_translations<1>();
}

TEST_F(WaitsInstall, AMissingHookedTranslationIsLoggedAndItsHookReturnsAFailure) {
  const HookedRow rows[] = {{waits_addresses[0].wait_multiple, fake_wait_multiple}};
  ASSERT_TRUE(hooked_bind<0>(rows, 1));
  LogCapture log;
  boot_install_waits(0);
  EXPECT_EQ(log.count("guest: WaitForSingleObjectEx (0x0022d1e2) has no hooked translation; its hook returns a failure"),
            1)
      << log.joined();
  EXPECT_EQ(log.count("guest: CreateThread (0x0022d67e) has no hooked translation"), 1);
  EXPECT_EQ(log.count("WaitForMultipleObjectsEx"), 0);
  EXPECT_TRUE(call_hook(waits_hook_wait_single<0>, 0x200000, 0x1234, {0x80000010, 100, 0}, 16, 0xFFFFFFFFu));
  EXPECT_TRUE(call_hook(waits_hook_create_thread<0>, 0x200000, 0x1234, {0, 0, 0x11000, 7, 0, 0}, 28, 0u));
  EXPECT_TRUE(call_hook(waits_hook_wait_multiple<0>, 0x200000, 0x1234, {1, 0x100000, 0, 100, 0}, 24, 1u));
  EXPECT_EQ(ran, 1);
}

}  // namespace
