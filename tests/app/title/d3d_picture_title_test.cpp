// The project's picture from translated guest code: the Direct3D picture title through the real
// program in a window on a private X server, its frames drawn from CPU vertices by the renderer on
// a device with the GPU's validation and synchronisation checks. While the title's frame loop runs,
// points inside the uniform regions of its frame (the clear, four texels of the point-sampled
// texture, the lit triangle's face) show the colours worked out here on the CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "picture_title.h"
#include "support/text_count.h"

namespace {

struct Probe {
  const char *what;
  int x, y;         // in the window
  uint32_t colour;  // 0xRRGGBB
};

// Texel (x, y) of the title's 4 x 4 texture, as the title fills it.
uint32_t texel(int x, int y) {
  return (uint32_t)(0x30 + 0x40 * x) << 16 | (uint32_t)(0x30 + 0x40 * y) << 8 | (uint32_t)(0xC0 - 0x20 * (x + y));
}

// The centre of texel (x, y) of the quad over (64, 96) to (320, 352) of the back buffer, in the
// window of twice its size.
Probe texel_probe(const char *what, int x, int y) {
  return {what, 2 * (64 + 64 * x + 32), 2 * (96 + 64 * y + 32), texel(x, y)};
}

// The lit face: scene ambient x material ambient + light diffuse x material diffuse x N.L, with N
// the model normal (0, 0, -1) through the world's 3 x 3 part (a uniform scale) and L the reverse of
// the light's direction, both normalised.
uint32_t lit_face(void) {
  const double scene_ambient = 0x20 / 255.0, material_ambient = 0.25;
  const double light[3] = {0.9, 0.7, 0.5}, material[3] = {0.5, 0.75, 1.0};
  const double direction[3] = {0.6, 0.0, 0.8}, normal[3] = {0.0, 0.0, -0.3};
  double nl = sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
  double dl = sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
  double ndotl = 0;
  for (int i = 0; i < 3; i++) ndotl += normal[i] / nl * -direction[i] / dl;
  if (ndotl < 0) ndotl = 0;
  uint32_t out = 0;
  for (int i = 0; i < 3; i++) {
    double c = scene_ambient * material_ambient + light[i] * ndotl * material[i];
    out = out << 8 | (uint32_t)lround((c > 1 ? 1 : c) * 255);
  }
  return out;
}

bool near(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8) {
    int d = (int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF);
    if (d < -2 || d > 2) return false;
  }
  return true;
}

TEST(D3dPictureTitle, TheFrameLoopShowsTheClearTheTexelsAndTheLitFaceAsWorkedOut) {
  // The lit triangle lands at (384, 336), (576, 336), (480, 192) of the back buffer: its centroid.
  const Probe probes[] = {
      {"clear", 40, 900, kPictureClear},
      texel_probe("texel (0, 0)", 0, 0),
      texel_probe("texel (3, 0)", 3, 0),
      texel_probe("texel (1, 2)", 1, 2),
      texel_probe("texel (2, 3)", 2, 3),
      {"lit face", 2 * 480, 2 * 288, lit_face()},
  };
  PictureTitleRun title(KVR_D3D_PICTURE_TITLE_XBE, {"--gpu_vertex", "0", "--gpu_fixed", "0"});
  ASSERT_TRUE(title.started()) << "no X server";

  // Every point at once in one read of the window, looked at until they all match or the program
  // ends (the frame loop lasts about 10 s).
  std::string seen = "no window\n";  // what the points showed at the last look
  bool matched = false;
  wait_until(
      [&] {
        ScreenImage image = title.window();
        if (image.ok()) {
          matched = true;
          seen.clear();
          for (const Probe &p : probes) {
            uint32_t c = image.at(image.x + p.x, image.y + p.y);
            matched &= near(c, p.colour);
            char line[96];
            snprintf(line, sizeof line, "%s at (%d, %d): %06x, want %06x\n", p.what, p.x, p.y, c, p.colour);
            seen += line;
          }
        }
        return matched || title.ended();
      },
      120000);
  const ProgramRun &run = title.finish();
  std::string log = title.log();
  EXPECT_TRUE(matched) << seen << log;
  EXPECT_EQ(run.exit_code, 0) << log;
  EXPECT_EQ(text_count(log, "d3d title: GPU checks on\n"), 1) << log;
  EXPECT_EQ(log.find("gpu: validation"), std::string::npos) << log;
  EXPECT_EQ(log.find("has no recompiled function"), std::string::npos) << log;
}

}  // namespace
