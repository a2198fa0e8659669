// The video entries: their answers, the two one-shot lines, and the kernel's call-outs.
#include <gtest/gtest.h>

#include "d3d/video.h"
#include "kernel/call/hooks.h"
#include "support/log_capture.h"

namespace {

// Calls the video entries directly, then through the kernel's hook pointers, and judges both by
// the captured log text. The one-shot lines depend on state that outlives a call, so each test
// resets it before it starts counting.
TEST(D3dVideo, TheEntriesAnswerAndLogTheirLinesOnce) {
  video_reset_for_test();
  LogCapture log;
  const uint16_t title[40] = {'T', 0};
  struct {
    const char *name;
    void (*call)(void);
  } calls[] = {
      {"set framebuffer", [] { video_set_framebuffer(0x80010000, 2560); }},
      {"show framebuffer", [] { video_show_framebuffer(0x80010000, 2560); }},
      {"flip", [] { video_flip(3); }},
      {"window", [] { video_framebuffer_window(); }},
      {"play", [] { EXPECT_EQ(video_play_fmv("/game/a.wmv"), -1); }},
      {"playing", [] { EXPECT_FALSE(video_fmv_playing()); }},
  };
  for (int round = 0; round < 2; round++)
    for (const auto &c : calls) {
      SCOPED_TRACE(c.name);
      c.call();
    }
  video_set_title(title);
  // A new path still gets -1 but adds no line: the play message is one-shot across paths, not once
  // per path.
  EXPECT_EQ(video_play_fmv("/game/b.wmv"), -1);
  EXPECT_EQ(log.count("video: framebuffer window requested (not implemented yet)"), 1) << log.joined();
  EXPECT_EQ(log.count("video: title asked to play /game/a.wmv (FMV not implemented yet)"), 1) << log.joined();
  // Two rounds of six calls leave one window line and one play line, so the other entries must log
  // nothing.
  EXPECT_EQ(log.count("video: "), 2) << log.joined();
  // Comes after the counts because its own line would raise the total to 3.
  video_not_implemented("thing");
  EXPECT_TRUE(log.has("video: thing requested (not implemented yet)"));
}

TEST(D3dVideo, TheKernelsCallOutsReachTheEntries) {
  video_reset_for_test();
  // Cleared first so that a pointer left by earlier code cannot satisfy the assertion after the
  // install.
  kernel_video_framebuffer_hook = nullptr;
  kernel_video_fmv_playing_hook = nullptr;
  kernel_video_play_fmv_hook = nullptr;
  video_install_kernel_callouts();
  ASSERT_TRUE(kernel_video_framebuffer_hook && kernel_video_fmv_playing_hook && kernel_video_play_fmv_hook);
  LogCapture log;
  kernel_video_framebuffer_hook(0x80010000, 2560);  // the frame buffer asks for its window as well
  kernel_video_framebuffer_hook(0x80010000, 2560);
  EXPECT_FALSE(kernel_video_fmv_playing_hook());
  kernel_video_play_fmv_hook("/game/intro.wmv");
  kernel_video_play_fmv_hook("/game/intro.wmv");
  EXPECT_EQ(log.count("video: framebuffer window requested"), 1) << log.joined();
  EXPECT_EQ(log.count("video: title asked to play /game/intro.wmv"), 1) << log.joined();
  // The hooks are globals, so they are cleared again for whatever runs next in this process.
  kernel_video_framebuffer_hook = nullptr;
  kernel_video_fmv_playing_hook = nullptr;
  kernel_video_play_fmv_hook = nullptr;
}

}  // namespace
