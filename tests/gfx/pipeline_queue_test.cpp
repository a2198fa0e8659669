// The background pipeline builders with a make function of the test's own (no GPU): one job per
// key, urgent jobs first, at most two program jobs at once, jobs of an older table dropped; and
// the shader tables with a specialiser of the test's own: the fragment-setup table's claim limit,
// the program table's, and the program shaders found again by key.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gfx/pipeline_queue.h"
#include "gfx/pipelines.h"
#include "gfx/shader_tables.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "guest/vsh/vsh.h"

namespace {

// ---- the builders ----
// Keys carry their id in program_key (vertex path 0, so they name no own shader); a key whose
// depth_bias is 1 fails to make.
PipelineKey key_of(uint64_t id, bool fails = false) {
  PipelineKey k;
  memset(&k, 0, sizeof k);
  k.program_key = id;
  k.depth_bias = fails ? 1.0f : 0.0f;
  return k;
}

GpuShader *const kOwnVertex = (GpuShader *)0x100;
GpuShader *const kOwnFragment = (GpuShader *)0x200;

struct FakeMaker {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint64_t> started;  // ids in the order the builders began them
  std::set<uint64_t> held;        // ids whose make waits until released
  uint32_t finished = 0;
  int programs_now = 0, programs_most = 0;

  static inline FakeMaker *current = nullptr;
  static GpuGraphicsPipeline *make(const PipelineKey &key, GpuShader *own_vertex, GpuShader *) {
    FakeMaker &f = *current;
    std::unique_lock<std::mutex> l(f.m);
    f.started.push_back(key.program_key);
    if (own_vertex) f.programs_most = std::max(f.programs_most, ++f.programs_now);
    f.cv.notify_all();
    f.cv.wait(l, [&] { return !f.held.count(key.program_key); });
    if (own_vertex) f.programs_now--;
    f.finished++;
    f.cv.notify_all();
    return key.depth_bias == 1.0f ? nullptr : (GpuGraphicsPipeline *)(uintptr_t)(0x10000 + key.program_key * 16);
  }

  // Waits (at most 10 s) until pred holds under the lock.
  bool wait_for(const std::function<bool()> &pred) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(10), pred);
  }
  bool started_id(uint64_t id) { return std::count(started.begin(), started.end(), id) > 0; }
  void hold(std::initializer_list<uint64_t> ids) {
    std::lock_guard<std::mutex> l(m);
    held.insert(ids);
  }
  void release(uint64_t id) {
    std::lock_guard<std::mutex> l(m);
    held.erase(id);
    cv.notify_all();
  }
  void release_all() {
    std::lock_guard<std::mutex> l(m);
    held.clear();
    cv.notify_all();
  }
};

class PipelineQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeMaker::current = &maker;
    gfx_set_pipeline_maker_for_test(FakeMaker::make);
  }
  void TearDown() override {
    maker.release_all();
    // Every job handed to a builder finishes before the lists are emptied.
    uint32_t begun = 0;
    {
      std::lock_guard<std::mutex> l(maker.m);
      begun = (uint32_t)maker.started.size();
    }
    EXPECT_TRUE(maker.wait_for([&] { return maker.finished >= begun; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last ones reach the done list
    gfx_collect_pipelines();
    gfx_pipeline_queue_reset_for_test();
    gfx_set_pipeline_maker_for_test(nullptr);
    gfx_pipelines_reset_for_test();
    FakeMaker::current = nullptr;
  }
  // Collects until no queued key is left (at most 10 s).
  bool collect_all() {
    for (int i = 0; i < 1000; i++) {
      gfx_collect_pipelines();
      if (!gfx_pipeline_jobs_outstanding()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  FakeMaker maker;
};

TEST_F(PipelineQueue, BuilderCountFollowsTheCores) {
  EXPECT_EQ(gfx_pipeline_builder_count(1), 1u);
  EXPECT_EQ(gfx_pipeline_builder_count(5), 1u);
  EXPECT_EQ(gfx_pipeline_builder_count(6), 3u);
  EXPECT_EQ(gfx_pipeline_builder_count(64), 3u);
}

TEST_F(PipelineQueue, AKeyQueuedTwiceBeforeItIsCollectedMakesOneJob) {
  maker.hold({1});
  gfx_queue_pipeline(key_of(1), nullptr, kOwnFragment, true);
  ASSERT_TRUE(maker.wait_for([&] { return maker.started_id(1); }));
  gfx_queue_pipeline(key_of(1), nullptr, kOwnFragment, true);      // being made
  gfx_queue_pipeline_urgent(key_of(1), nullptr, nullptr);           // however it is asked for
  EXPECT_EQ(gfx_pipeline_jobs_outstanding(), 1u);
  maker.release(1);
  ASSERT_TRUE(collect_all());
  EXPECT_EQ(maker.started.size(), 1u);
  EXPECT_EQ(gfx_find_pipeline(key_of(1)), (GpuGraphicsPipeline *)(uintptr_t)(0x10000 + 16));
  EXPECT_EQ(gfx_pipeline_count(), 1u);
}

TEST_F(PipelineQueue, AnUrgentJobQueuedAfterThreeOthersIsBuiltFirst) {
  // Every builder is kept busy on a held job; then one of them is let go and takes the rest in order.
  maker.hold({100, 101, 102});
  gfx_queue_pipeline(key_of(100), nullptr, kOwnFragment, true);
  uint32_t builders = gfx_pipeline_builders_started();
  ASSERT_GE(builders, 1u);
  for (uint64_t id = 101; id < 100 + builders; id++) gfx_queue_pipeline(key_of(id), nullptr, kOwnFragment, true);
  ASSERT_TRUE(maker.wait_for([&] { return maker.started.size() == builders; }));
  gfx_queue_pipeline(key_of(1), nullptr, kOwnFragment, true);
  gfx_queue_pipeline(key_of(2), nullptr, kOwnFragment, true);
  gfx_queue_pipeline(key_of(3), nullptr, kOwnFragment, true);
  gfx_queue_interpreter_pipeline(key_of(4));  // no own shader: draws wait for it
  maker.release(100);
  ASSERT_TRUE(maker.wait_for([&] { return maker.started_id(3); }));
  std::vector<uint64_t> after(maker.started.begin() + builders, maker.started.end());
  EXPECT_EQ(after, (std::vector<uint64_t>{4, 1, 2, 3}));
}

TEST_F(PipelineQueue, WithTwoProgramJobsBeingBuiltAThirdBuilderTakesOnlyOtherJobs) {
  gfx_queue_pipeline(key_of(50), nullptr, kOwnFragment, true);
  if (gfx_pipeline_builders_started() < 3) GTEST_SKIP() << "one builder on this machine";
  ASSERT_TRUE(collect_all());
  maker.hold({1, 2, 3});
  for (uint64_t id : {1, 2, 3}) gfx_queue_pipeline(key_of(id), kOwnVertex, kOwnFragment, true);
  ASSERT_TRUE(maker.wait_for([&] { return maker.started_id(1) && maker.started_id(2); }));
  // The third builder is free but leaves the third program job waiting ...
  gfx_queue_pipeline(key_of(10), nullptr, kOwnFragment, true);
  // ... and takes the fragment setup's job queued after it.
  ASSERT_TRUE(maker.wait_for([&] { return maker.started_id(10); }));
  EXPECT_FALSE(maker.started_id(3));
  maker.release(1);
  ASSERT_TRUE(maker.wait_for([&] { return maker.started_id(3); }));
  maker.release_all();
  ASSERT_TRUE(collect_all());
  EXPECT_EQ(maker.programs_most, 2);
  for (uint64_t id : {1, 2, 3, 10}) EXPECT_NE(gfx_find_pipeline(key_of(id)), nullptr) << id;
}

TEST_F(PipelineQueue, AJobOfAnOlderTableIsDroppedAndItsKeyCanBeQueuedAgain) {
  maker.hold({7});
  gfx_queue_pipeline(key_of(7), nullptr, kOwnFragment, true);
  ASSERT_TRUE(maker.wait_for([&] { return maker.started_id(7); }));
  gfx_pipelines_drop_all();  // a render-scale change rebuilds the table
  EXPECT_EQ(gfx_pipeline_jobs_outstanding(), 0u);
  maker.release(7);
  ASSERT_TRUE(maker.wait_for([&] { return maker.finished == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gfx_collect_pipelines();
  EXPECT_EQ(gfx_find_pipeline(key_of(7)), nullptr);
  EXPECT_EQ(gfx_pipeline_count(), 0u);

  gfx_queue_pipeline(key_of(7), nullptr, kOwnFragment, true);
  ASSERT_TRUE(collect_all());
  EXPECT_EQ(std::count(maker.started.begin(), maker.started.end(), 7u), 2);
  EXPECT_NE(gfx_find_pipeline(key_of(7)), nullptr);
}

TEST_F(PipelineQueue, AFailedJobEntersTheFailedKeysWhenCollected) {
  gfx_queue_pipeline(key_of(9, true), kOwnVertex, nullptr, true);
  ASSERT_TRUE(collect_all());
  EXPECT_TRUE(gfx_pipeline_is_failed(key_of(9, true)));
  EXPECT_EQ(gfx_find_pipeline(key_of(9, true)), nullptr);
}

// Jobs name shaders that a reset of the shader tables (or a released renderer) frees: both wait
// until no builder holds a job, the jobs not begun are dropped, and nothing is left to collect.
TEST_F(PipelineQueue, DrainingWaitsForTheJobsBeingMadeAndDropsThoseNotBegun) {
  const struct {
    const char *what;
    void (*drain)(void);
  } cases[] = {{"the queue drained", gfx_pipeline_queue_drain},
               {"the shader tables reset", gfx_shader_tables_reset_for_test}};
  uint64_t id = 200;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    maker.release_all();
    ASSERT_TRUE(collect_all());
    size_t started_before = maker.started.size();
    maker.hold({id, id + 1, id + 2, id + 3, id + 4});  // at most three builders
    gfx_queue_pipeline(key_of(id), kOwnVertex, nullptr, true);
    uint32_t builders = gfx_pipeline_builders_started();
    ASSERT_GE(builders, 1u);
    ASSERT_LE(builders, 3u);
    for (uint64_t k = id + 1; k < id + builders + 2; k++) gfx_queue_pipeline(key_of(k), nullptr, kOwnFragment, true);
    // Two jobs more than builders: each builder holds one, two are not begun.
    ASSERT_TRUE(maker.wait_for([&] { return maker.started.size() - started_before == builders; }));

    std::atomic<bool> drained{false};
    std::thread drainer([&] {
      c.drain();
      drained = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(drained.load()) << "returned while builders still make pipelines";
    maker.release_all();
    drainer.join();
    EXPECT_TRUE(drained.load());
    EXPECT_EQ(maker.started.size() - started_before, builders) << "a job not begun was made after the drain";
    EXPECT_EQ(gfx_pipeline_jobs_outstanding(), 0u);
    gfx_collect_pipelines();
    EXPECT_EQ(gfx_pipeline_count(), 0u) << "a pipeline made before the drain was collected after it";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(maker.started.size() - started_before, builders);
    id += 100;
  }
}

// ---- the shader tables ----
struct FakeSpecialiser {
  int32_t fragment_answer = 0, vertex_answer = 0;
  bool found = false;  // lookups find a made shader
  std::map<uint64_t, int> requests, makes;
  std::set<uint64_t> unmakeable;  // keys whose shader creation fails
  const uint32_t spirv[5] = {0x07230203u, 0x10000, 0, 1, 0};

  static inline FakeSpecialiser *current = nullptr;
  static uint64_t program_key(const VshGpuInstruction *words, uint32_t count) {
    return 0x5000000000ull + words[0].word[0] * 1000ull + count;
  }
  static int32_t request_vertex(uint64_t key, const VshGpuInstruction *, uint32_t, const void **spirv,
                                uint64_t *size) {
    current->requests[key]++;
    return answer(current->vertex_answer, spirv, size);
  }
  static int32_t request_fragment(uint64_t key, const FragmentSetup &, const void **spirv, uint64_t *size) {
    current->requests[key]++;
    return answer(current->fragment_answer, spirv, size);
  }
  static bool lookup(uint64_t, const void **spirv, uint64_t *size) {
    return answer(current->found ? 1 : 0, spirv, size) == 1;
  }
  static int32_t answer(int32_t state, const void **spirv, uint64_t *size) {
    if (state == 1) *spirv = current->spirv, *size = sizeof current->spirv;
    return state;
  }
  static GpuShader *make_shader(const void *, size_t, GpuShaderStage stage, uint32_t, uint32_t, uint32_t) {
    static uint64_t next = 0;
    uint64_t key = ++next;
    current->makes[stage]++;
    return current->unmakeable.count(current->makes[stage]) ? nullptr : (GpuShader *)(uintptr_t)(0x1000 + key * 8);
  }
};

class ShaderTables : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeSpecialiser::current = &specialiser;
    gfx_set_shader_source_for_test(&source);
  }
  void TearDown() override {
    gfx_shader_tables_reset_for_test();  // no device: the fake shaders are not released
    gfx_set_shader_source_for_test(nullptr);
    FakeSpecialiser::current = nullptr;
  }
  FakeSpecialiser specialiser;
  GfxShaderSource source = {FakeSpecialiser::program_key, FakeSpecialiser::request_vertex,
                            FakeSpecialiser::request_fragment, FakeSpecialiser::lookup, FakeSpecialiser::make_shader};
  FragmentSetup setup{};
};

TEST_F(ShaderTables, The3073rdFragmentSetupGetsNoSlotAndStaysOnTheInterpreter) {
  for (uint64_t key = 1; key <= GFX_FRAGMENT_SETUPS_CLAIMED; key++) {
    EXPECT_EQ(gfx_fragment_setup_shader(key << 12, &setup), nullptr);  // all aiming at slot 0
    ASSERT_EQ(gfx_fragment_setup_state(key << 12), 0) << key;
  }
  uint64_t last = (uint64_t)(GFX_FRAGMENT_SETUPS_CLAIMED + 1) << 12;
  specialiser.fragment_answer = 1;
  EXPECT_EQ(gfx_fragment_setup_shader(last, &setup), nullptr);
  EXPECT_EQ(gfx_fragment_setup_state(last), -1);
  EXPECT_EQ(specialiser.requests.count(last), 0u) << "no slot: the specialiser is not asked";
  // A claimed setup still gets its shader once it is made.
  GpuShader *s = gfx_fragment_setup_shader(5 << 12, &setup);
  EXPECT_NE(s, nullptr);
  EXPECT_EQ(gfx_fragment_setup_state(5 << 12), 1);
  EXPECT_EQ(gfx_fragment_setup_shader(5 << 12, nullptr), s);
}

TEST_F(ShaderTables, AFragmentSetupIsAskedUntilAnsweredAndAFailureStays) {
  EXPECT_EQ(gfx_fragment_setup_shader(77, &setup), nullptr);
  EXPECT_EQ(gfx_fragment_setup_shader(77, nullptr), nullptr);  // without a setup: not asked again
  EXPECT_EQ(specialiser.requests[77], 1);
  specialiser.fragment_answer = -1;
  EXPECT_EQ(gfx_fragment_setup_shader(77, &setup), nullptr);
  EXPECT_EQ(gfx_fragment_setup_state(77), -1);
  specialiser.fragment_answer = 1;
  EXPECT_EQ(gfx_fragment_setup_shader(77, &setup), nullptr);
  EXPECT_EQ(specialiser.requests[77], 2);
  // Without a setup (the replay of saved pipelines) a new key takes only a made shader.
  specialiser.found = true;
  EXPECT_NE(gfx_fragment_setup_shader(78, nullptr), nullptr);
  EXPECT_EQ(specialiser.requests.count(78), 0u);
}

// Program words: instruction i of unit 2i holds i in its first word.
std::vector<uint32_t> program_words(uint32_t instructions) {
  std::vector<uint32_t> words((size_t)instructions * 8);
  for (uint32_t i = 0; i < instructions; i++) words[(size_t)i * 8] = i;
  return words;
}

TEST_F(ShaderTables, TheProgramTableClaimsAtMost3072ProgramsAndFindsThemAgain) {
  std::vector<uint32_t> words = program_words(GFX_PROGRAMS_CLAIMED + 8);
  uint32_t n = (uint32_t)words.size();
  for (uint32_t i = 0; i < GFX_PROGRAMS_CLAIMED; i++) {
    EXPECT_EQ(gfx_program_key(words.data(), n, (int32_t)(2 * i), 1), 0u);  // asked, pending
    ASSERT_EQ(gfx_program_state((int32_t)(2 * i), 1), 1) << i;
  }
  int32_t beyond = 2 * GFX_PROGRAMS_CLAIMED;
  EXPECT_EQ(gfx_program_key(words.data(), n, beyond, 1), 0u);
  EXPECT_EQ(gfx_program_state(beyond, 1), 0) << "no slot claimed";
  EXPECT_EQ(specialiser.requests.size(), (size_t)GFX_PROGRAMS_CLAIMED);

  specialiser.vertex_answer = 1;
  specialiser.found = true;
  uint64_t key = gfx_program_key(words.data(), n, 20, 1);
  EXPECT_EQ(key, FakeSpecialiser::program_key((const VshGpuInstruction *)&words[80], 1));
  EXPECT_EQ(gfx_program_state(20, 1), 2);
  EXPECT_EQ(gfx_program_key(nullptr, 0, 20, 1), key) << "a ready slot needs no words";
  EXPECT_NE(gfx_program_shader(key), nullptr);
}

TEST_F(ShaderTables, ProgramsOutsideTheWordsOrFailedGiveNoKey) {
  std::vector<uint32_t> words = program_words(4);
  uint32_t n = (uint32_t)words.size();
  EXPECT_EQ(gfx_program_key(words.data(), n, -1, 1), 0u);
  EXPECT_EQ(gfx_program_key(words.data(), n, 0, 0), 0u);
  EXPECT_EQ(gfx_program_key(words.data(), n, 6, 2), 0u);  // units 6 to 9 of 8
  EXPECT_EQ(gfx_program_state(6, 2), 0);
  EXPECT_EQ(gfx_program_key(words.data(), n, 6, 1), 0u);  // units 6 and 7: pending
  EXPECT_EQ(gfx_program_state(6, 1), 1);
  specialiser.vertex_answer = -1;
  EXPECT_EQ(gfx_program_key(words.data(), n, 6, 1), 0u);
  EXPECT_EQ(gfx_program_state(6, 1), -1);
  specialiser.vertex_answer = 1;
  specialiser.found = true;
  EXPECT_EQ(gfx_program_key(words.data(), n, 6, 1), 0u) << "a failed program stays failed";
  EXPECT_EQ(specialiser.requests.size(), 1u);
  EXPECT_EQ(specialiser.requests.begin()->second, 2);
}

TEST_F(ShaderTables, ProgramShadersAreMadeOncePerKeyAcrossTheTablesGrowth) {
  EXPECT_EQ(gfx_program_shader(12345), nullptr) << "not made yet";
  EXPECT_EQ(specialiser.makes[GPU_STAGE_VERTEX], 0);
  specialiser.found = true;
  specialiser.unmakeable = {3};  // the third shader made fails
  std::vector<GpuShader *> first;
  for (uint64_t key = 1; key <= 5000; key++) first.push_back(gfx_program_shader(key * 0x9E3779B97F4A7C15ull));
  EXPECT_EQ(first[2], nullptr);
  for (uint64_t key = 1; key <= 5000; key++)
    ASSERT_EQ(gfx_program_shader(key * 0x9E3779B97F4A7C15ull), first[key - 1]) << key;
  EXPECT_EQ(specialiser.makes[GPU_STAGE_VERTEX], 5000) << "a failed shader is not made again";
}

}  // namespace
