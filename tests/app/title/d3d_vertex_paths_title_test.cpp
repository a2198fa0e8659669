// The GPU vertex paths end to end: the Direct3D picture title booted four times, with gpu_vertex
// and gpu_fixed each on and off, and once more with both on and the programs' own shaders off
// (KVR_VSH_SPEC=0), shows the same picture in its whole window every time, within
// 1/255 per channel outside the edges of its primitives and texels (pixels whose 3 x 3
// neighbourhood is not uniform in the run with both off, where the paths' rounding may decide
// coverage or the texel differently). The title's probe reports, before it returns to the
// firmware, how many draws each vertex path drew: a setting that is on must show draws on its GPU
// path, not a silent fall-back to CPU vertices. With own shaders on, the title's one program draw
// (in its first frame) may come before the program's shader is made, and is then drawn from its
// CPU vertices: the probe counts those apart. Pipelines are made when a draw needs them
// (KVR_SYNC_PIPELINES=1, KVR_FS_WAIT=0): after a slow pipeline, background and wait mode would
// leave that one draw out, as they may any draw for a frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "picture_title.h"
#include "support/text_count.h"

namespace {

struct PathDraws {
  unsigned long long cpu = 0, program = 0, fixed = 0, prepass = 0, pending = 0;
  bool program_shader = false, fixed_shader = false;
  bool reported = false;
};

PathDraws path_draws(const std::string &log) {
  PathDraws d;
  const std::string key = "d3d title: draws per vertex path: ";
  size_t at = log.find(key);
  if (at == std::string::npos) return d;
  char program[4] = "", fixed[4] = "";
  d.reported = sscanf(log.c_str() + at + key.size(),
                      "%llu CPU vertices, %llu vertex program, %llu fixed function, %llu pre-pass; GPU shaders: "
                      "vertex programs %3[a-z], fixed function %3[a-z]; %llu program draws on CPU vertices",
                      &d.cpu, &d.program, &d.fixed, &d.prepass, program, fixed, &d.pending) == 7;
  d.program_shader = std::string(program) == "yes";
  d.fixed_shader = std::string(fixed) == "yes";
  return d;
}

struct Boot {
  Boot(bool vertex, bool fixed, bool own = true) : gpu_vertex(vertex), gpu_fixed(fixed), own_shaders(own) {}
  bool gpu_vertex, gpu_fixed, own_shaders;
  ScreenImage image;  // the window once the frame loop's picture showed
  std::string log;
  int exit_code = -1;
  PathDraws draws;
};

// Boots the title with the two settings and keeps the window's picture from its frame loop.
void boot(Boot *r) {
  std::map<std::string, std::string> env = {{"KVR_SYNC_PIPELINES", "1"}, {"KVR_FS_WAIT", "0"}};
  if (!r->own_shaders) env["KVR_VSH_SPEC"] = "0";
  PictureTitleRun title(KVR_D3D_PICTURE_TITLE_XBE,
                        {"--gpu_vertex", r->gpu_vertex ? "1" : "0", "--gpu_fixed", r->gpu_fixed ? "1" : "0"}, 120, env);
  ASSERT_TRUE(title.started()) << "no X server";
  std::string seen;
  bool matched = false;
  wait_until(
      [&] {
        ScreenImage image = title.window();
        if (image.ok()) {
          matched = picture_matches(image, &seen);
          if (matched) r->image = image;
        }
        return matched || title.ended();
      },
      120000);
  r->exit_code = title.finish().exit_code;
  r->log = title.log();
  r->draws = path_draws(r->log);
  EXPECT_TRUE(matched) << seen << r->log;
}

bool near(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8)
    if (abs((int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF)) > 1) return false;
  return true;
}

TEST(D3dVertexPathsTitle, EverySettingOfTheGpuVertexPathsShowsTheSamePicture) {
  std::vector<Boot> runs = {{false, false}, {false, true}, {true, false}, {true, true}, {true, true, false}};
  auto name = [](const Boot &r) {
    return std::string("gpu_vertex ") + (r.gpu_vertex ? "on" : "off") + ", gpu_fixed " + (r.gpu_fixed ? "on" : "off") +
           (r.own_shaders ? "" : ", own shaders off");
  };
  for (Boot &r : runs) {
    SCOPED_TRACE(name(r));
    ASSERT_NO_FATAL_FAILURE(boot(&r));
    EXPECT_EQ(r.exit_code, 0) << r.log;
    EXPECT_EQ(r.log.find("gpu: validation"), std::string::npos) << r.log;
    EXPECT_EQ(text_count(r.log, "d3d title: GPU checks on\n"), 1) << r.log;
    ASSERT_TRUE(r.draws.reported) << r.log;
    // The shaders exist, so a setting that is on draws on its path and one that is off never does.
    EXPECT_TRUE(r.draws.fixed_shader) << r.log;
    EXPECT_EQ(r.log.find("gfx: no GPU fixed-function vertices"), std::string::npos) << r.log;
    EXPECT_EQ(r.draws.fixed > 0, r.gpu_fixed) << r.log;
    if (r.draws.program_shader) {
      // On CPU vertices only while the program's own shader is made, and never with it off.
      EXPECT_EQ(r.draws.program + r.draws.prepass + r.draws.pending > 0, r.gpu_vertex) << r.log;
      if (!r.own_shaders) {
        EXPECT_GT(r.draws.program, 0u) << "the interpreter draws the program" << r.log;
      }
    }
    if (!r.own_shaders || !r.gpu_vertex) {
      EXPECT_EQ(r.draws.pending, 0u) << r.log;
    }
    EXPECT_EQ(r.log.find("gfx: no GPU vertex programs"), std::string::npos) << r.log;
    EXPECT_GT(r.draws.cpu + r.draws.program + r.draws.fixed + r.draws.prepass, 0u) << r.log;
  }

  // Every picture against the one drawn from CPU vertices only.
  const ScreenImage &base = runs[0].image;
  ASSERT_TRUE(base.ok());
  for (size_t k = 1; k < runs.size(); k++) {
    const ScreenImage &other = runs[k].image;
    SCOPED_TRACE(name(runs[k]));
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(other.width, base.width);
    ASSERT_EQ(other.height, base.height);
    uint32_t compared = 0, mismatched = 0;
    std::string first;
    for (int y = 0; y < base.height; y++)
      for (int x = 0; x < base.width; x++) {
        uint32_t want = base.pixels[(size_t)y * base.width + x];
        bool uniform = true;
        for (int dy = -1; dy <= 1 && uniform; dy++)
          for (int dx = -1; dx <= 1 && uniform; dx++) {
            int nx = x + dx, ny = y + dy;
            if (nx >= 0 && ny >= 0 && nx < base.width && ny < base.height)
              uniform = near(base.pixels[(size_t)ny * base.width + nx], want);
          }
        if (!uniform) continue;
        compared++;
        uint32_t got = other.pixels[(size_t)y * base.width + x];
        if (!near(got, want) && mismatched++ == 0) {
          char line[96];
          snprintf(line, sizeof line, "at (%d, %d): %06x, with both off %06x", x, y, got, want);
          first = line;
        }
      }
    EXPECT_GT(compared, (uint32_t)(base.width * base.height) * 9 / 10);
    EXPECT_EQ(mismatched, 0u) << first << " (" << compared << " compared)";
  }
}

}  // namespace
