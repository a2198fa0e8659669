// The renderer's diagnostics end to end on the Direct3D picture title through the real program, on
// a device with the GPU's validation and synchronisation checks: screenshots of every 100th frame
// and a capture of one frame of the loop with its texture check, read back and compared with the
// colours worked out on the CPU (picture_title.h); and a frame held for 4 s by KVR_STALL, which
// the frame watchdog reports once with the threads and the guest's waits while the title goes on.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "picture_title.h"
#include "support/bitmap_read.h"
#include "support/text_count.h"

namespace {

// The picture's points in a bitmap of the back buffer (640 x 480) times the render scale: the
// window shows it at twice the back buffer's size.
std::string bitmap_mismatches(const Bitmap &b) {
  if (b.width == 0 || b.width * 480 != b.height * 640) return "no 4:3 bitmap\n";
  std::string out;
  for (const PictureProbe &p : picture_probes()) {
    uint32_t x = (uint32_t)p.x * b.width / kPictureWindowWidth, y = (uint32_t)p.y * b.height / kPictureWindowHeight;
    Rgba c = b.at(x, y);
    uint32_t rgb = (uint32_t)c.r << 16 | (uint32_t)c.g << 8 | c.b;
    if (!picture_colour_near(rgb, p.colour)) {
      char line[128];
      snprintf(line, sizeof line, "%s at (%u, %u): %06x, want %06x\n", p.what, x, y, rgb, p.colour);
      out += line;
    }
  }
  return out;
}

void expect_clean(const ProgramRun &run, const std::string &log) {
  EXPECT_EQ(run.exit_code, 0) << log << run.err;
  EXPECT_EQ(text_count(log, "d3d title: GPU checks on\n"), 1) << log;
  EXPECT_EQ(log.find("gpu: validation"), std::string::npos) << log;
}

TEST(D3dCaptureTitle, ScreenshotsAndACaptureWithItsTextureCheckShowTheFrameLoopsPicture) {
  TempDir shots;
  PictureTitleRun title(KVR_D3D_PICTURE_TITLE_XBE, {}, 120,
                        {{"KVR_SCREENSHOT", shots.path()},
                         {"KVR_SCREENSHOT_EVERY", "100"},
                         {"KVR_CAPTURE", "150"},
                         {"KVR_CAPTURE_TEXCHECK", "1"}});
  ASSERT_TRUE(title.started()) << "no X server";
  const ProgramRun &run = title.finish();
  std::string log = title.log();
  expect_clean(run, log);
  for (const char *name : {"frame_00100.bmp", "frame_00200.bmp"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bitmap_mismatches(read_bitmap(shots / name)), "");
  }
  EXPECT_FALSE(path_exists(shots / "frame_00150.bmp"));
  EXPECT_EQ(bitmap_mismatches(read_bitmap(title.current_folder() + "/capture_00150.bmp")), "");
  EXPECT_EQ(text_count(log, "capture: saved capture_00150.bmp\n"), 1) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("capture: ([0-9]+) texture levels checked against guest memory, "
                                                   "0 differ\n")))
      << log;
  EXPECT_GE(std::stoi(m[1]), 1) << "the title's texture";
}

TEST(D3dCaptureTitle, AFrameHeldForFourSecondsIsReportedOnceByTheWatchdogAndTheTitleGoesOn) {
  PictureTitleRun title(KVR_D3D_PICTURE_TITLE_XBE, {}, 120, {{"KVR_STALL", "60:4000"}});
  ASSERT_TRUE(title.started()) << "no X server";
  const ProgramRun &run = title.finish();
  std::string log = title.log();
  expect_clean(run, log);
  EXPECT_EQ(text_count(log, "d3d: stalling 4000 ms at frame 60\n"), 1) << log;
  EXPECT_EQ(text_count(log, "watchdog: no frame for "), 1) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("watchdog: no frame for 3 s \\(frame ([0-9]+)\\), dumping threads\n")))
      << log;
  EXPECT_EQ(std::stoull(m[1]), 60u) << "the frame held";
  // The thread dump (the program's standard error goes to its log) and the waits report after it.
  size_t report = log.find("watchdog: no frame for 3 s");
  size_t threads = log.find("\n=== THREADS: ", report), end = log.find("\n=== end of threads\n", threads);
  ASSERT_NE(threads, std::string::npos) << log;
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_NE(log.find("watchdog_thread", threads), std::string::npos) << "the watchdog's own stack";
  EXPECT_NE(log.find("guest waits lasting over 2 s:", end), std::string::npos) << log;
}

}  // namespace
