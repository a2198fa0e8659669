// The frame hand-off between the game thread and a simulated main loop: the queue of one frame,
// replaced frames and what they pass on, the waits for captures and the menu, the records the
// renderer holds, and the program-word store.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/main_loop.h"
#include "gfx/texture_cache.h"
#include "guest/vsh/vsh.h"

namespace {

// Uploads the texture step of the next hand-off puts into its record.
struct PlannedUpload {
  TextureEntry *entry;
  std::vector<uint8_t> bytes;
};
std::vector<PlannedUpload> planned;
uint32_t planned_repeat = 1;  // each planned upload this many times

void planned_uploads(FrameRecord *r) {
  for (uint32_t n = 0; n < planned_repeat; n++)
    for (const PlannedUpload &p : planned) {
      uint32_t at = r->upload_bytes;
      uint32_t need = at + (uint32_t)p.bytes.size();
      if (need > r->upload_capacity) {
        r->upload_data = (uint8_t *)realloc(r->upload_data, need * 2);
        r->upload_capacity = need * 2;
      }
      memcpy(r->upload_data + at, p.bytes.data(), p.bytes.size());
      r->uploads[r->upload_count++] = {p.entry, at, 0, 4, 4, (uint32_t)p.bytes.size()};
      r->upload_bytes = need;
    }
  planned.clear();
  planned_repeat = 1;
}

struct FrameHandoff : testing::Test {
  void SetUp() override {
    gfx_handoff_reset_for_test();
    gfx_init_frame_handoff();
    gfx_set_device_present(true);
    gfx_set_gpu_shaders(true, true);
    gfx_set_texture_step(planned_uploads);
  }
  void TearDown() override {
    gfx_handoff_reset_for_test();
    gfx_set_device_present(false);
  }
};

// One frame whose clears carry its number, so a reader can tell a record overwritten under it.
void record_frame(uint32_t clears = 3) {
  uint32_t number = (uint32_t)gfx_frame_number() + 1;
  for (uint32_t i = 0; i < clears; i++) gfx_record_clear(1, number, 0.0f, i);
}

bool frame_intact(const FrameRecord *f) {
  if (f->command_count == 0) return false;
  for (uint32_t i = 0; i < f->command_count; i++)
    if (f->commands[i].kind != FRAME_CLEAR || f->commands[i].clear_colour != (uint32_t)f->number) return false;
  return true;
}

}  // namespace

TEST_F(FrameHandoff, AFrameIsStampedAndQueuedAndRecordingMovesOn) {
  record_frame();
  gfx_set_frame_due_time(12345);
  FrameRecord *recorded = gfx_rec;
  EXPECT_TRUE(gfx_swap());
  EXPECT_NE(gfx_rec, recorded);
  EXPECT_EQ(gfx_rec->command_count, 0u);
  FrameRecord *f = gfx_take_frame();
  ASSERT_EQ(f, recorded);
  EXPECT_EQ(f->number, 1u);
  EXPECT_EQ(f->due_ns, 12345u);
  EXPECT_TRUE(frame_intact(f));
  EXPECT_EQ(gfx_take_frame(), nullptr);

  record_frame();
  gfx_swap();
  f = gfx_take_frame();
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->due_ns, 12345u);  // a due time is used once; then the hand-off's own time
}

TEST_F(FrameHandoff, WithoutADeviceEveryFrameIsCountedAndStartsAgain) {
  gfx_set_device_present(false);
  std::vector<uint32_t> seen;
  gfx_set_frame_observer([](const FrameRecord *r, void *user) { ((std::vector<uint32_t> *)user)->push_back(r->command_count); },
                         &seen);
  FrameRecord *recorded = gfx_current_record();
  for (int i = 0; i < 3; i++) {
    record_frame(5);
    gfx_swap();
    EXPECT_EQ(gfx_rec, recorded);
    EXPECT_EQ(gfx_rec->command_count, 0u);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{5, 5, 5}));
  EXPECT_EQ(gfx_frame_number(), 3u);
  EXPECT_EQ(gfx_take_frame(), nullptr);
}

TEST_F(FrameHandoff, AReplacedFramePassesOnUploadsProgramWordsAndGamma) {
  TextureEntry a{}, b{};
  a.uploaded = b.uploaded = 1;
  VshGpuInstruction code[2];
  memset(code, 0x5A, sizeof code);
  uint8_t ramp[768];
  memset(ramp, 7, sizeof ramp);

  record_frame();
  gfx_add_program_code(code, 2);
  gfx_set_gamma_ramp(ramp);
  planned = {{&a, std::vector<uint8_t>(20, 0xA1)}, {&b, std::vector<uint8_t>(16, 0xB1)}};
  gfx_swap();
  record_frame();
  planned = {{&b, std::vector<uint8_t>(40, 0xB2)}};
  gfx_swap();

  FrameRecord *f = gfx_take_frame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->number, 2u);
  ASSERT_EQ(f->upload_count, 2);
  EXPECT_EQ(f->uploads[0].entry, &b);  // its own, newer upload of b
  EXPECT_EQ(f->upload_data[f->uploads[0].offset], 0xB2);
  EXPECT_EQ(f->uploads[1].entry, &a);  // a carried over, at a 16-byte start
  EXPECT_EQ(f->uploads[1].offset, 48u);
  EXPECT_EQ(f->upload_bytes, 68u);
  EXPECT_EQ(std::vector<uint8_t>(f->upload_data + 48, f->upload_data + 68), std::vector<uint8_t>(20, 0xA1));
  EXPECT_EQ(a.uploaded, 1);
  EXPECT_EQ(a.record_stamp, 2u) << "a carried entry is held by the record it moved into";
  EXPECT_EQ(f->has_program_words, 1);
  EXPECT_EQ(f->program_word_count, 16u);
  EXPECT_EQ(f->program_words[15], 0x5A5A5A5Au);
  EXPECT_EQ(f->has_gamma, 1);
  EXPECT_EQ(f->gamma[9][0], 7);
  EXPECT_EQ(f->gamma[9][3], 255);

  uint32_t shown, not_drawn;
  gfx_take_screen_counts(&shown, &not_drawn);
  EXPECT_EQ(not_drawn, 1u);
  EXPECT_EQ(gfx_take_not_drawn_report(), 1u);
  gfx_take_screen_counts(&shown, &not_drawn);
  EXPECT_EQ(not_drawn, 0u);
}

TEST_F(FrameHandoff, AFullUploadListMarksTheReplacedUploadForALaterFrame) {
  TextureEntry a{}, c{};
  a.uploaded = c.uploaded = 1;
  record_frame();
  planned = {{&a, std::vector<uint8_t>(8, 1)}};
  gfx_swap();
  record_frame();
  planned = {{&c, std::vector<uint8_t>(4, 2)}};
  planned_repeat = GFX_MAX_UPLOADS;
  gfx_swap();
  FrameRecord *f = gfx_take_frame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->upload_count, (int32_t)GFX_MAX_UPLOADS);
  EXPECT_EQ(a.uploaded, 0);
  EXPECT_EQ(c.uploaded, 1);
}

TEST_F(FrameHandoff, RecordsTheRendererHoldsAreNeverHandedOutAgain) {
  std::vector<FrameRecord *> held;
  auto check = [&] {
    for (FrameRecord *h : held) {
      EXPECT_NE(gfx_rec, h) << "frame " << h->number;
      EXPECT_TRUE(frame_intact(h)) << "frame " << h->number;
    }
  };
  auto next = [&] {
    record_frame();
    gfx_swap();
    FrameRecord *f = gfx_take_frame();
    EXPECT_NE(f, nullptr);
    return f;
  };
  FrameRecord *f1 = next();  // taken, not yet placed
  held = {f1};
  for (int i = 0; i < 8; i++) {  // replaced frames cycle among the free records
    record_frame();
    gfx_swap();
    check();
  }
  gfx_take_frame();  // the last of them: dropped by this loop
  gfx_place_frame(f1);
  FrameRecord *f2 = next();
  gfx_place_frame(f2);  // shown f2, previous f1
  FrameRecord *f3 = next();
  gfx_set_pairing_frame(f3);
  FrameRecord *f4 = next();  // taken
  held = {f1, f2, f3, f4};
  EXPECT_EQ(std::set<FrameRecord *>(held.begin(), held.end()).size(), 4u);
  for (int i = 0; i < 8; i++) {
    record_frame();
    gfx_swap();
    check();
  }
  FrameRecord *queued = gfx_take_frame();
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->number, gfx_frame_number());
  EXPECT_TRUE(frame_intact(queued));
}

TEST_F(FrameHandoff, TheOldestHeldRecordIsTheOldestTheMainThreadMayDrawAgain) {
  EXPECT_EQ(gfx_oldest_held_record(), UINT64_MAX);
  std::vector<uint64_t> oldest;
  for (int i = 0; i < 3; i++) {
    record_frame();
    gfx_swap();
    oldest.push_back(gfx_oldest_held_record());  // queued, with the ones placed before
    FrameRecord *f = gfx_take_frame();
    ASSERT_NE(f, nullptr);
    oldest.push_back(gfx_oldest_held_record());  // taken
    gfx_place_frame(f);
    oldest.push_back(gfx_oldest_held_record());  // shown, the one before it previous
  }
  EXPECT_EQ(oldest, (std::vector<uint64_t>{1, 1, 1, 1, 1, 1, 1, 1, 2}));
}

TEST_F(FrameHandoff, AddingProgramCodeGrowsTheStoreInSixteenByteUnits) {
  VshGpuInstruction code[3];
  memset(code, 0, sizeof code);
  gfx_set_gpu_shaders(true, false);
  EXPECT_EQ(gfx_add_program_code(code, 3), -1);
  gfx_set_gpu_shaders(true, true);
  EXPECT_EQ(gfx_add_program_code(code, 0), -1);
  EXPECT_EQ(gfx_add_program_code(code, 3), 0);
  EXPECT_EQ(gfx_add_program_code(code, 1), 6);
  record_frame();
  gfx_swap();
  FrameRecord *f = gfx_take_frame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->program_word_count, 32u);
  record_frame();
  gfx_swap();
  f = gfx_take_frame();
  EXPECT_EQ(f->has_program_words, 0);  // unchanged since: not copied again
}

TEST_F(FrameHandoff, AQueuedCaptureFrameIsWaitedForNotReplaced) {
  gfx_set_capture(2, 1);
  record_frame();
  EXPECT_FALSE(gfx_is_capture_frame());
  gfx_swap();  // frame 1 queued
  record_frame();
  EXPECT_TRUE(gfx_is_capture_frame());
  gfx_swap();  // frame 2 replaces it
  std::atomic<bool> done{false};
  std::thread game([&] {
    record_frame();
    gfx_swap();  // frame 3 waits for frame 2 to be taken
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());
  FrameRecord *f = gfx_take_frame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->number, 2u);
  game.join();
  f = gfx_take_frame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->number, 3u);
  EXPECT_EQ(gfx_take_not_drawn_report(), 1u);  // frame 1 only
}

TEST_F(FrameHandoff, TheMenuHoldStopsTheGameAtItsNextHandOff) {
  gfx_set_menu_hold(true);
  std::atomic<bool> done{false};
  std::thread game([&] {
    record_frame();
    gfx_swap();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(gfx_take_frame(), nullptr);
  gfx_set_menu_hold(false);
  game.join();
  EXPECT_NE(gfx_take_frame(), nullptr);
}

// A game thread hands over frames as fast as it can while a simulated main loop takes, checks,
// pairs and places them: no frame is written while the renderer holds it, and every frame is
// either shown or counted as not drawn.
TEST_F(FrameHandoff, AGameThreadAndAMainLoopRunTogether) {
  constexpr uint32_t kFrames = 3000;
  std::atomic<uint32_t> damaged{0};
  std::thread main_loop([&] {
    FrameRecord *shown = nullptr;
    uint32_t taken = 0;
    while (FrameRecord *f = gfx_wait_frame()) {
      taken++;
      if (!frame_intact(f)) damaged++;
      if (taken % 3 == 0) {
        gfx_set_pairing_frame(f);
        if (shown && !frame_intact(shown)) damaged++;
      }
      gfx_place_frame(f);
      if (taken % 3 == 0) gfx_set_pairing_frame(nullptr);
      shown = f;
      if (!frame_intact(f)) damaged++;
      gfx_note_frame_shown();
    }
  });
  for (uint32_t i = 0; i < kFrames; i++) {
    record_frame(1 + i % 4);
    gfx_swap();
  }
  gfx_request_stop();
  main_loop.join();
  EXPECT_EQ(damaged.load(), 0u);
  uint32_t shown, not_drawn;
  gfx_take_screen_counts(&shown, &not_drawn);
  uint32_t left_queued = gfx_take_frame() ? 1 : 0;  // the stop may come before the last frame is taken
  EXPECT_EQ(shown + not_drawn + left_queued, kFrames);
  EXPECT_EQ(gfx_frame_number(), kFrames);
}
