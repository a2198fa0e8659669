// The Direct3D title's vertex-program draw through the real program with vertex programs on the
// CPU: the back end's draw log and the frame probe's vertices equal the ones worked out by hand
// (the program's screen transform undone) and the ones the interpreter gives for the same inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "guest/vsh/vsh.h"
#include "support/vsh_asm.h"
#include "support/test_support.h"
#include "support/text_count.h"

namespace {

const float kRows[5][4] = {{320, 0, 0, 320.53125f}, {0, -240, 0, 240.53125f}, {0, 0, 16777215, 0}, {0, 0, 0, 2},
                           {0.125f, 0.375f, 0, 1}};
const float kPositions[3][3] = {{0.5f, 0.25f, 0.5f}, {-0.5f, 0.75f, 0.25f}, {0.25f, -0.5f, 0.5f}};
const uint32_t kColours[3] = {0xFF112233, 0x80445566, 0x40778899};

std::string probe_line(uint32_t k, const float p[4], uint32_t diffuse, const float t[4]) {
  char text[256];
  snprintf(text, sizeof text, "d3d title: draw vertex %u pos %.9g %.9g %.9g %.9g diffuse %08x tc0 %.9g %.9g %.9g %.9g\n",
           k, p[0], p[1], p[2], p[3], diffuse, t[0], t[1], t[2], t[3]);
  return text;
}

TEST(D3dProgramTitle, AVertexProgramDrawOnTheCpuGivesTheHandWorkedVertices) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_D3D_TITLE_XBE));
  write_text(box.exe_folder() + "/portable.txt", "");
  write_text(box.exe_folder() + "/kavorecomp.ini", "gpu_fixed=0\ngpu_vertex=0\n");
  ProgramRun run = box.run({"--boot", "--game-dir", game}, {{"KVR_GFX_DEBUG", "0"}});
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  ASSERT_EQ(run.exit_code, 0) << log;
  EXPECT_EQ(log.find("was never created through CreateVertexShader"), std::string::npos) << log;
  EXPECT_EQ(log.find("not handled"), std::string::npos) << log;
  EXPECT_EQ(text_count(log, "d3d title: frame of 4 commands\n"), 1) << log;
  // Depth test off tells this draw's line from the others.
  EXPECT_EQ(text_count(log, "gfx draw @0: 3 F->verts 3 idx topo 0 blend 1 5/6 z 0 "), 1) << log;

  // By hand: oPos = (320 x + 320.53125, -240 y + 240.53125, 16777215 z, 2); undone, (2x, 2y, 2z, 2).
  const char *by_hand[] = {
      "gfx   v0 pos 1.000 0.500 1.000 2.000 diffuse ff112233 tc0 0.125 0.375\n",
      "gfx   v1 pos -1.000 1.500 0.500 2.000 diffuse 80445566 tc0 0.125 0.375\n",
      "gfx   v2 pos 0.500 -1.000 1.000 2.000 diffuse 40778899 tc0 0.125 0.375\n",
  };
  for (const char *v : by_hand) EXPECT_EQ(text_count(log, v), 1) << v << "\n" << log;
  const float tc[4] = {0.125f, 0.375f, 0, 1};
  for (uint32_t k = 0; k < 3; k++) {
    const float p[4] = {2 * kPositions[k][0], 2 * kPositions[k][1], 2 * kPositions[k][2], 2};
    EXPECT_EQ(text_count(log, probe_line(k, p, kColours[k], tc)), 1) << k << "\n" << log;
  }

  // The interpreter on the same inputs, converted back with the whole-target viewport.
  std::vector<uint32_t> words = asm_transform_program(true);
  const uint32_t declaration[] = {0x20000000, 0x40320000, 0x40400003, 0xFFFFFFFF};
  static VertexProgram program;
  ASSERT_TRUE(vsh_load_program(&program, words.data(), (uint32_t)words.size(), declaration, 4));
  float constants[192][4] = {};
  memcpy(constants, kRows, sizeof kRows);
  const float scale[3] = {320, -240, 16777215}, offset[3] = {320.53125f, 240.53125f, 0};
  for (uint32_t k = 0; k < 3; k++) {
    float inputs[16][4] = {}, outputs[16][4], clip[4];
    for (auto &r : inputs) r[3] = 1;
    kvr_vsh_fetch(0x32, (const uint8_t *)kPositions[k], inputs[0]);
    kvr_vsh_fetch(0x40, (const uint8_t *)&kColours[k], inputs[3]);
    vsh_run_vertex(&program, inputs, constants, outputs);
    vsh_clip_from_screen(outputs[VSH_O_POS], scale, offset, clip);
    EXPECT_EQ(text_count(log, probe_line(k, clip, kColours[k], outputs[VSH_O_T0])), 1) << k << "\n" << log;
  }
}

}  // namespace
