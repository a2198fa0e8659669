// Graphics start with the disk caches, without a window (SDL's dummy video driver) on lavapipe:
// the driver cache is loaded before the saved pipelines are made again, a rejected driver cache
// gives a new one, and a start after a save loads it.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <string>

#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/main_loop.h"
#include "gfx/pipeline_queue.h"
#include "gfx/pipelines.h"
#include "gfx/renderer.h"
#include "plain_state.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "test_settings.h"

namespace {

class CacheStart : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("KVR_SYNC_PIPELINES", "1", 1);  // the replay makes its keys at once
    setenv("KVR_FS_WAIT", "0", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_Quit(); }
  void SetUp() override {
    folder = dir.path() + "/";
    settings.cb.data_folder = [] { return folder.c_str(); };
    gfx_handoff_reset_for_test();
    gfx_main_loop_reset_for_test();
    gfx_init_frame_handoff();
  }
  void TearDown() override {
    gfx_renderer_release_for_test();
    gfx_handoff_reset_for_test();
  }
  TempDir dir;
  static inline std::string folder;
  TestGfxSettings settings;
};

TEST_F(CacheStart, StartLoadsTheDriverCacheThenMakesTheSavedPipelines) {
  PipelineKey key = gfx_pipeline_key(plain_state(), false, 0, false);
  uint32_t record = 56;
  std::string file = "KVPL" + std::string((const char *)&record, 4) + std::string((const char *)&key, sizeof key);
  write_text(dir / "pipelines.bin", file);
  write_text(dir / "pipelines.vkcache", std::string(300, '\x7F'));
  {
    LogCapture log;
    ASSERT_TRUE(gfx_start(160, 120));
    std::string lines = log.joined();
    size_t driver = lines.find("gfx: driver pipeline cache: new (0 KB)\n");
    size_t made = lines.find("gfx: made 1 saved pipelines in ");
    ASSERT_NE(driver, std::string::npos) << lines;
    ASSERT_NE(made, std::string::npos) << lines;
    EXPECT_LT(driver, made);
    EXPECT_NE(gfx_find_pipeline(key), nullptr);
    EXPECT_EQ(read_text(dir / "pipelines.bin"), file) << "no key was new";
    gfx_vkcache_save();
    EXPECT_TRUE(log.has("gfx: driver pipeline cache saved (0 KB)")) << log.joined();
  }
  gfx_renderer_release_for_test();
  gfx_handoff_reset_for_test();
  gfx_main_loop_reset_for_test();
  gfx_init_frame_handoff();
  LogCapture log;
  ASSERT_TRUE(gfx_start(160, 120));
  EXPECT_TRUE(log.has("gfx: driver pipeline cache: loaded (0 KB)")) << log.joined();
  EXPECT_EQ(log.count("gfx: made 1 saved pipelines in "), 1) << log.joined();
}

}  // namespace
