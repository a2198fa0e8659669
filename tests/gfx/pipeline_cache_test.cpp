// The pipelines' disk caches on lavapipe: pipelines.bin replayed at start (whole records only, a
// file of another layout started again, keys of other shader builds left out when rewritten), and
// pipelines.vkcache loaded and saved only once 3 seconds pass without a new pipeline (a clock of
// the test's own). Lavapipe's driver cache holds little more than its header: the mechanism is
// checked, not its speed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gfx/draw_records.h"
#include "gfx/gfx_internal.h"
#include "gfx/pipeline_queue.h"
#include "gfx/pipelines.h"
#include "gfx/renderer.h"
#include "gfx/vsh_ready.h"
#include "plain_state.h"
#include "support/gpu_fixture.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "test_settings.h"

namespace {

// Takes the key file and the driver's cache through writing, dropping and loading again on a test
// device. Pipelines are made from keys that differ in one field, and pipelines.bin is compared
// byte for byte with a file key_file builds. Dropping the pipelines in memory and loading again
// stands for a restart. The driver cache's quiet time runs on fake_now, which the tests move by
// hand, but its save runs in the background, so a test waits for the saver before it reads the log
// or the file.
DrawState state_of(uint8_t variant) {
  DrawState s = plain_state();
  // This mask is part of the key, so key_of(1) and key_of(2) are two pipelines although the rest
  // of the state is equal.
  s.stencil_read_mask = variant;
  return s;
}

PipelineKey key_of(uint8_t variant) { return gfx_pipeline_key(state_of(variant), false, 0, false); }

std::string bytes_of(const void *p, size_t n) { return std::string((const char *)p, n); }

// The layout on disk: four bytes of magic, the record size as a 32-bit number in the machine's
// byte order, then the raw keys. `tail` adds filler bytes for a record cut short: one 56-byte key
// and a tail of 30 make 8 + 56 + 30 = 94 bytes.
std::string key_file(uint32_t record_size, const std::vector<PipelineKey> &keys, size_t tail = 0) {
  std::string s = "KVPL" + bytes_of(&record_size, 4);
  for (const PipelineKey &k : keys) s += bytes_of(&k, sizeof k);
  return s + std::string(tail, '\x5A');
}

// Not set back between tests, so they step forward from its current value rather than expect a
// fixed start.
std::atomic<uint64_t> fake_now{1000000000ull};
uint64_t fake_clock(void) { return fake_now.load(); }

class PipelineCache : public GpuTest {
 protected:
  void SetUp() override {
    // A slow pipeline on a loaded machine must not switch to background or wait mode here.
    setenv("KVR_SYNC_PIPELINES", "1", 1);
    setenv("KVR_FS_WAIT", "0", 1);
    GpuTest::SetUp();
    folder = dir.path() + "/";
    // The callback captures nothing, which is why `folder` is static. It has to be in place before
    // the paths are asked for below, or they would not lie in the temporary folder.
    settings.cb.data_folder = [] { return folder.c_str(); };
    gfx_renderer_use_device_for_test(dev);
    gfx_choose_depth();
    ASSERT_TRUE(gfx_make_builtin_shaders());
    gfx_pipelines_bin_path(bin, sizeof bin);
    gfx_vkcache_path(vkcache, sizeof vkcache);
  }
  void TearDown() override {
    // Gives a save still running up to about 5 s to end before the renderer and the device it
    // reads from are released.
    for (int i = 0; i < 1000 && gfx_vkcache_save_running(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gfx_set_clock_source(nullptr);
    vsh_spec_set_enabled(false);
    // Comes before the base class's TearDown, while the device is still there to release the
    // pipelines and shaders on.
    gfx_renderer_release_for_test();
    gfx_stats_reset_for_test();
    GpuTest::TearDown();
  }
  // Waits up to about 10 s and returns false if the save is still running. True can also mean that
  // no save ever began, so callers check the log or the file too.
  bool wait_for_saver() {
    for (int i = 0; i < 2000 && gfx_vkcache_save_running(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !gfx_vkcache_save_running();
  }
  TempDir dir;
  static inline std::string folder;
  TestGfxSettings settings;
  char bin[1024], vkcache[1024];
};

TEST_F(PipelineCache, PathsAreInTheDataFolder) {
  EXPECT_EQ(std::string(bin), folder + "pipelines.bin");
  EXPECT_EQ(std::string(vkcache), folder + "pipelines.vkcache");
}

TEST_F(PipelineCache, TheKeyFileReplaysWholeRecordsAndStartsAgainWhenItsLayoutDiffers) {
  // A `made` of -1 marks a file that is refused as a whole: logged, deleted and nothing made from
  // it. The last row has the right magic but only the first byte of the record size (0x38 is 56).
  const struct {
    const char *what;
    std::string file;
    int made;
    bool kept;
    std::string after;  // the file after the replay, when kept and not as it was
  } rows[] = {
      {"a header alone", key_file(56, {}), 0, true, ""},
      // The partial record goes, so that the next key appended starts a whole record.
      {"one key and 30 bytes of another", key_file(56, {key_of(1)}, 30), 1, true, key_file(56, {key_of(1)})},
      {"two keys", key_file(56, {key_of(1), key_of(2)}), 2, true, ""},
      {"records of 48 bytes", key_file(48, {key_of(1)}), -1, false, ""},
      {"another magic", "KVPX" + key_file(56, {key_of(1)}).substr(4), -1, false, ""},
      {"shorter than a header", "KVPL\x38", -1, false, ""},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // Starts each row with no pipelines, so that the count afterwards is the replay's alone.
    gfx_pipelines_drop_all();
    write_text(bin, r.file);
    LogCapture log;
    gfx_load_pipelines_bin();
    if (r.made >= 0) {
      EXPECT_EQ(log.count("gfx: made " + std::to_string(r.made) + " saved pipelines in "), 1) << log.joined();
      EXPECT_EQ((int)gfx_pipeline_count(), r.made);
    } else {
      EXPECT_TRUE(log.has("gfx: " + std::string(bin) + " is from another build; starting it again")) << log.joined();
      EXPECT_EQ(log.count("saved pipelines in"), 0);
      EXPECT_EQ(gfx_pipeline_count(), 0u);
    }
    EXPECT_EQ(path_exists(bin), r.kept);
    if (r.kept) {
      EXPECT_EQ(read_text(bin), r.after.empty() ? r.file : r.after) << "replayed keys are not appended again";
    }
  }
  // A key appended after a partial record's replay is read back whole.
  gfx_pipelines_drop_all();
  // The replay cuts these 94 bytes back to 64, and key 2 then fills bytes 64 to 119. With the 30
  // stray bytes left in, the next replay would read them and the first 26 bytes of key 2 as one
  // record.
  write_text(bin, key_file(56, {key_of(1)}, 30));
  gfx_load_pipelines_bin();
  ASSERT_NE(gfx_get_pipeline(key_of(2)), nullptr);
  EXPECT_EQ(read_text(bin), key_file(56, {key_of(1), key_of(2)}));
  gfx_pipelines_drop_all();
  gfx_load_pipelines_bin();
  // gfx_find_pipeline only looks up and makes nothing, so a hit here proves that the key came from
  // the file.
  EXPECT_NE(gfx_find_pipeline(key_of(2)), nullptr);
  gfx_pipelines_drop_all();
  std::remove(bin);

  // After the deleted file, the next new pipeline starts a fresh one with its header.
  ASSERT_NE(gfx_get_pipeline(key_of(9)), nullptr);
  EXPECT_EQ(read_text(bin), key_file(56, {key_of(9)}));
}

TEST_F(PipelineCache, NewPipelinesAreAppendedAndARestartMakesThemAgain) {
  ASSERT_NE(gfx_get_pipeline(key_of(1)), nullptr);
  ASSERT_NE(gfx_get_pipeline(key_of(2)), nullptr);
  EXPECT_EQ(read_text(bin), key_file(56, {key_of(1), key_of(2)}));
  gfx_pipelines_drop_all();
  // The two pipelines made above were counted; from zero, the check below sees only what the
  // replay adds.
  gfx_stats_reset_for_test();
  gfx_load_pipelines_bin();
  EXPECT_NE(gfx_find_pipeline(key_of(1)), nullptr);
  EXPECT_NE(gfx_find_pipeline(key_of(2)), nullptr);
  EXPECT_EQ(gfx_stats.pipeline_count.load(), 0u) << "the replay is not counted as the frames' pipelines";
  ASSERT_NE(gfx_get_pipeline(key_of(3)), nullptr);
  EXPECT_EQ(read_text(bin), key_file(56, {key_of(1), key_of(2), key_of(3)}));
}

TEST_F(PipelineCache, KeysOfShadersNoLongerFoundAreLeftOutWhenSpecialisationIsOn) {
  PipelineKey own = key_of(2);
  own.fragment_key = 0x1234;  // a fragment shader this build never made
  PipelineKey program = gfx_pipeline_key(state_of(3), false, 1, false);
  // A program key with no shader behind it, so this pipeline cannot be made either.
  program.program_key = 0x5678;
  std::string file = key_file(56, {key_of(1), own, program}, 20);
  // The same 196 bytes are written for both passes and only key_of(1) can be made in each. Off,
  // the file shrinks to its three whole records, 176 bytes; on, to the header and one record, 64
  // bytes.
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "specialisation on" : "specialisation off");
    vsh_spec_set_enabled(on);
    gfx_pipelines_drop_all();
    write_text(bin, file);
    LogCapture log;
    gfx_load_pipelines_bin();
    EXPECT_EQ(gfx_pipeline_count(), 1u);
    EXPECT_NE(gfx_find_pipeline(key_of(1)), nullptr);
    if (on) {
      EXPECT_EQ(read_text(bin), key_file(56, {key_of(1)}));
      EXPECT_TRUE(log.has("gfx: 2 pipeline keys whose own shaders are gone left out of " + std::string(bin)))
          << log.joined();
    } else {
      EXPECT_EQ(read_text(bin), key_file(56, {key_of(1), own, program}))
          << "with no own shader ever found, nothing is known dead: only the partial record goes";
      EXPECT_EQ(log.count("left out of"), 0) << log.joined();
    }
  }
}

TEST_F(PipelineCache, TheDriverCacheRoundTripsAndRandomBytesGiveANewOne) {
  LogCapture log;
  gfx_vkcache_load();
  // The temporary folder has no cache file yet, so the load starts an empty cache.
  EXPECT_TRUE(log.has("gfx: driver pipeline cache: new (0 KB)")) << log.joined();
  ASSERT_TRUE(gfx_vkcache_loaded());
  gfx_set_clock_source(fake_clock);
  ASSERT_NE(gfx_get_pipeline(key_of(1)), nullptr);
  // Exactly the 3 seconds the save waits for after the last new pipeline.
  fake_now += 3000000000ull;
  gfx_vkcache_save_if_due();
  ASSERT_TRUE(wait_for_saver());
  ASSERT_TRUE(log.has("gfx: driver pipeline cache saved (0 KB)")) << log.joined();
  std::string saved = read_text(vkcache);
  EXPECT_GE(saved.size(), 32u) << "a Vulkan cache header at least";
  // The file is as long as the driver's own data, so nothing is added around it.
  EXPECT_EQ(gpu_vk_cache_data(dev, nullptr, 0), saved.size());

  gfx_pipeline_caches_reset_for_test();  // as in a new process
  log.clear();
  gfx_vkcache_load();
  EXPECT_TRUE(log.has("gfx: driver pipeline cache: loaded (0 KB)")) << log.joined();

  std::string junk(4096, '\0');
  // A fixed pattern (7, 138, 13, ...), the same at each run, that does not begin like a Vulkan
  // cache header.
  for (size_t i = 0; i < junk.size(); i++) junk[i] = (char)(i * 131 + 7);
  write_text(vkcache, junk);
  gfx_pipeline_caches_reset_for_test();
  log.clear();
  gfx_vkcache_load();
  EXPECT_TRUE(log.has("gfx: driver pipeline cache: new (0 KB)")) << log.joined();
  EXPECT_TRUE(gfx_vkcache_loaded());
}

TEST_F(PipelineCache, TheDriverCacheIsSavedOnlyAfterThreeQuietSeconds) {
  gfx_vkcache_load();
  ASSERT_TRUE(gfx_vkcache_loaded());
  gfx_set_clock_source(fake_clock);
  LogCapture log;
  gfx_vkcache_save_if_due();
  EXPECT_FALSE(gfx_vkcache_save_running()) << "nothing made yet";
  ASSERT_NE(gfx_get_pipeline(key_of(1)), nullptr);
  uint64_t made_at = fake_now.load();
  fake_now = made_at + 2500000000ull;
  gfx_vkcache_save_if_due();
  EXPECT_FALSE(gfx_vkcache_save_running());
  EXPECT_FALSE(path_exists(vkcache));
  // One nanosecond short of 3 seconds is still too early; the step after it, at exactly 3 seconds,
  // is due.
  fake_now = made_at + 2999999999ull;
  gfx_vkcache_save_if_due();
  EXPECT_FALSE(path_exists(vkcache));
  fake_now = made_at + 3000000000ull;
  gfx_vkcache_save_if_due();
  ASSERT_TRUE(wait_for_saver());
  EXPECT_TRUE(path_exists(vkcache));
  EXPECT_EQ(log.count("gfx: driver pipeline cache saved"), 1);
  // Quiet since: no second save until another pipeline is made.
  fake_now += 10000000000ull;
  gfx_vkcache_save_if_due();
  ASSERT_TRUE(wait_for_saver());
  EXPECT_EQ(log.count("gfx: driver pipeline cache saved"), 1);
  ASSERT_NE(gfx_get_pipeline(key_of(2)), nullptr);
  // The fake clock has not moved since key 2's pipeline was made, so its quiet time is zero,
  // however long ago the first save was.
  gfx_vkcache_save_if_due();
  EXPECT_FALSE(gfx_vkcache_save_running()) << "made just now";
  fake_now += 3000000000ull;
  gfx_vkcache_save_if_due();
  ASSERT_TRUE(wait_for_saver());
  EXPECT_EQ(log.count("gfx: driver pipeline cache saved"), 2);
}

TEST_F(PipelineCache, NoDataFolderKeepsNothing) {
  // Replaces the folder after SetUp; the path asked for below comes out empty, so the callback is
  // consulted again at that call.
  settings.cb.data_folder = [] { return ""; };
  ASSERT_NE(gfx_get_pipeline(key_of(1)), nullptr);
  LogCapture log;
  gfx_load_pipelines_bin();
  EXPECT_EQ(log.count("saved pipelines"), 0);
  char path[64];
  gfx_pipelines_bin_path(path, sizeof path);
  EXPECT_STREQ(path, "");
  // `bin` still holds the path from SetUp, so this shows that the pipeline made above was not
  // written to the earlier folder.
  EXPECT_FALSE(path_exists(bin));
}

}  // namespace
