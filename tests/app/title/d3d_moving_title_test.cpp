// Frame interpolation end to end: the moving picture title (d3d_moving_title.asm, its quad 8 pixels
// further each game frame) through the real program in a window on a private X server, presenting
// without waiting for the display. With interpolation on, the main loop's rate lines show at least
// two frames on screen per game frame with blending on, and the picture of one in-between
// presentation, saved by the title's probe, has the quad's edges at the mix of its two places by
// that presentation's t and its texels in their colours; with it off the two rates agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "picture_title.h"
#include "support/text_count.h"

namespace {

const std::vector<std::string> kMovingArgs = {"--gpu_vertex", "0", "--gpu_fixed", "0", "--vsync", "off"};
const char kSmallWindow[] = "window=0,0,320,240\n";  // a small window keeps lavapipe quick

struct Rates {
  double screen, game, gpu_ms;  // gpu_ms: the GPU's time a frame
  std::string blending;
};

// Every rate line of the main loop.
std::vector<Rates> rate_lines(const std::string &log) {
  std::vector<Rates> out;
  const std::string key = "main: ";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    Rates r;
    if (sscanf(log.c_str() + at, "main: %lf fps on screen, %lf game frames;", &r.screen, &r.game) != 2) continue;
    size_t end = log.find('\n', at), word = log.rfind("; blending ", end), gpu = log.rfind("GPU about ", end);
    if (word == std::string::npos || word < at || gpu == std::string::npos || gpu < at) continue;
    if (sscanf(log.c_str() + gpu, "GPU about %lf ms a frame", &r.gpu_ms) != 1) continue;
    r.blending = log.substr(word + 11, end - word - 11);
    out.push_back(r);
  }
  return out;
}

// The rate lines of the frame loop: those with at least 20 game frames a second (the title runs at
// 29.97; the windows before its loop have fewer).
std::vector<Rates> loop_rates(const std::string &log) {
  std::vector<Rates> out;
  for (const Rates &r : rate_lines(log))
    if (r.game >= 20) out.push_back(r);
  return out;
}

// The title booted with interpolation on ("1") or off ("0") and run to its end.
std::unique_ptr<PictureTitleRun> boot_moving(const char *interp) {
  std::vector<std::string> args = kMovingArgs;
  args.insert(args.end(), {"--interp", interp});
  auto title = std::make_unique<PictureTitleRun>(KVR_D3D_MOVING_TITLE_XBE, args, 120, std::map<std::string, std::string>{}, kSmallWindow);
  if (title->started()) title->finish();
  return title;
}

void expect_clean_run(PictureTitleRun &title, const std::string &log) {
  const ProgramRun &run = title.finish();
  EXPECT_EQ(run.exit_code, 0) << log;
  EXPECT_EQ(text_count(log, "d3d title: GPU checks on\n"), 1) << log;
  EXPECT_EQ(log.find("gpu: validation"), std::string::npos) << log;
  EXPECT_EQ(log.find("has no recompiled function"), std::string::npos) << log;
}

// A 32-bit bitmap as the renderer writes it (rows from the bottom, bytes blue, green, red, alpha)
// as 0xRRGGBB words from the top row; empty when it is not one.
std::vector<uint32_t> read_picture(const std::string &path, uint32_t *width, uint32_t *height) {
  std::string f = read_text(path);
  auto u32 = [&f](size_t at) {
    uint32_t v;
    memcpy(&v, f.data() + at, 4);
    return v;
  };
  if (f.size() < 54 || f[0] != 'B' || f[1] != 'M' || ((uint8_t)f[28] | (uint8_t)f[29] << 8) != 32) return {};
  uint32_t offset = u32(10), w = u32(18);
  int32_t h = (int32_t)u32(22);
  uint32_t rows = (uint32_t)std::abs(h);
  if ((uint64_t)offset + 4ull * w * rows > f.size()) return {};
  std::vector<uint32_t> out((size_t)w * rows);
  for (uint32_t y = 0; y < rows; y++)
    for (uint32_t x = 0; x < w; x++) {
      const uint8_t *p = (const uint8_t *)f.data() + offset + ((size_t)(h < 0 ? y : rows - 1 - y) * w + x) * 4;
      out[(size_t)y * w + x] = (uint32_t)p[2] << 16 | p[1] << 8 | p[0];
    }
  *width = w, *height = rows;
  return out;
}

TEST(D3dMovingTitle, InBetweenFramesDoubleTheScreenRateAndPlaceTheQuadByTheirT) {
  std::unique_ptr<PictureTitleRun> title = boot_moving("1");
  ASSERT_TRUE(title->started()) << "no X server";
  std::string log = title->log();
  expect_clean_run(*title, log);
  EXPECT_EQ(log.find("interp: off for 5 s"), std::string::npos) << log;
  std::vector<Rates> rates = loop_rates(log);
  ASSERT_GE(rates.size(), 1u) << log;
  // At least two frames on screen per game frame, unless the GPU's time a frame (lavapipe on a
  // busy machine) leaves room for fewer: then as many as it allows, and well above the game's.
  for (const Rates &r : rates) {
    double allowed = r.gpu_ms > 0 ? 0.85 * 1000 / r.gpu_ms : 2 * r.game;
    EXPECT_GE(r.screen, std::min(2 * r.game, allowed)) << log;
    EXPECT_GE(r.screen, 1.25 * r.game) << log;
    EXPECT_EQ(r.blending, "on") << log;
  }

  // The probe's line: the picture's size, t, and the quad's left and right edges in the two frames
  // (back-buffer pixels).
  size_t at = log.find("d3d title: in-between picture ");
  ASSERT_NE(at, std::string::npos) << log;
  int w = 0, h = 0;
  float t, was_left, was_right, now_left, now_right;
  unsigned long long was_frame, now_frame;
  const char *form = "d3d title: in-between picture %dx%d at t %f, quad from %f-%f to %f-%f, frames %llu and %llu";
  ASSERT_EQ(sscanf(log.c_str() + at, form, &w, &h, &t, &was_left, &was_right, &now_left, &now_right, &was_frame,
                   &now_frame),
            9)
      << log;
  EXPECT_EQ(now_frame, was_frame + 1);
  EXPECT_NE(log.find("quad paired, saved", at), std::string::npos) << "pairing found the quad's partner";
  EXPECT_EQ(std::fabs(now_left - was_left), 8.0f) << "one step of the title";
  EXPECT_EQ(was_right - was_left, 256.0f);
  EXPECT_EQ(now_right - now_left, 256.0f);
  uint32_t bw = 0, bh = 0;
  std::vector<uint32_t> px = read_picture(title->current_folder() + "/interp_between.bmp", &bw, &bh);
  ASSERT_FALSE(px.empty());
  ASSERT_EQ((int)bw, w);
  ASSERT_EQ((int)bh, h);
  const float scale = (float)w / 640;
  const float left = (was_left + (now_left - was_left) * t) * scale, right = left + 256 * scale;

  // Along a row through the quad's top texels and above the lit triangle: the first and last
  // pixels that are not the clear colour.
  uint32_t row = (uint32_t)(128 * scale);
  int first = -1, last = -1;
  for (uint32_t x = 0; x < bw; x++)
    if (!picture_colour_near(px[row * bw + x], kPictureClear)) {
      if (first < 0) first = (int)x;
      last = (int)x;
    }
  EXPECT_LE(std::fabs((float)first - left), 1.0f) << "t " << t << ", first " << first << ", left " << left << "\n" << log;
  EXPECT_LE(std::fabs((float)(last + 1) - right), 1.0f) << "t " << t << ", last " << last << ", right " << right;

  // Texels of the two top rows, 16 pixels below their tops (the triangle's tip lies lower).
  for (int ty = 0; ty < 2; ty++)
    for (int tx = 0; tx < 4; tx++) {
      uint32_t x = (uint32_t)(left + (64 * tx + 32) * scale), y = (uint32_t)((96 + 64 * ty + 16) * scale);
      uint32_t c = px[y * bw + x];
      EXPECT_TRUE(picture_colour_near(c, picture_texel(tx, ty)))
          << "texel (" << tx << ", " << ty << ") at " << x << ", " << y << ": " << std::hex << c << ", want "
          << picture_texel(tx, ty);
    }
}

TEST(D3dMovingTitle, WithoutInterpolationEachGameFrameIsShownOnce) {
  std::unique_ptr<PictureTitleRun> title = boot_moving("0");
  ASSERT_TRUE(title->started()) << "no X server";
  std::string log = title->log();
  expect_clean_run(*title, log);
  std::vector<Rates> rates = loop_rates(log);
  ASSERT_GE(rates.size(), 1u) << log;
  for (const Rates &r : rates) {
    EXPECT_LE(std::fabs(r.screen - r.game), 1.0) << log;
    EXPECT_EQ(r.blending, "off") << log;
  }
  EXPECT_EQ(log.find("d3d title: in-between picture "), std::string::npos) << log;
}

}  // namespace
