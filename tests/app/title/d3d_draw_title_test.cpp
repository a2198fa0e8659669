// The Direct3D title's frame through the real program, with the GPU fixed-function path off so
// that both draws carry CPU vertices: the back end's draw log of both draws, and what the title's
// frame probe read from the record when Swap handed the frame over (the clear, the DrawState bytes
// the title's render states set, the second draw's indices after the first draw's vertices).
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "support/text_count.h"

namespace {

TEST(D3dDrawTitle, AFrameOfAClearAndTwoDrawsIsRecordedAsWorkedOutByHand) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_D3D_TITLE_XBE));
  write_text(box.exe_folder() + "/portable.txt", "");
  write_text(box.exe_folder() + "/kavorecomp.ini", "gpu_fixed=0\n");
  ProgramRun run = box.run({"--boot", "--game-dir", game}, {{"KVR_GFX_DEBUG", "0"}});
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  ASSERT_EQ(run.exit_code, 0) << log;

  // The draws as the back end logs them: counts, topology, blend factors, depth test, stage 0's
  // operations and the whole-target viewport of pre-transformed vertices.
  // No texture on stage 0: its binding is all zero, which the log names as format 0 (L8) of 1 x 1.
  EXPECT_EQ(text_count(log, "gfx draw @0: 3 F->verts 3 idx topo 0 blend 1 5/6 z 1 tex0 00000000 L8 1x1 cop0 4/2/0 "
                            "aop0 2/0/0 vp 0,0 640x480\n"),
            1)
      << log;
  EXPECT_EQ(text_count(log, "gfx draw @0: 5 F->verts 3 idx topo 0 blend 1 5/6 z 1 tex0 00000000 L8 1x1 cop0 4/2/0 "
                            "aop0 2/0/0 vp 0,0 640x480\n"),
            1)
      << log;
  const char *vertices[] = {
      // (320, 240, 0.5) with rhw 2, (640, 0, 0) and (0, 480, 1) with rhw 1
      "gfx   v0 pos 0.000 0.000 0.250 0.500 diffuse ff00ff00 tc0 0.000 0.000\n",
      "gfx   v1 pos 1.000 1.000 0.000 1.000 diffuse 80ff0000 tc0 0.000 0.000\n",
      "gfx   v2 pos -1.000 -1.000 1.000 1.000 diffuse 400000ff tc0 0.000 0.000\n",
      // stream vertices 5 to 8 at (64 k, 48 k, 0), rhw 1
      "gfx   v0 pos 0.000 0.000 0.000 1.000 diffuse ff000005 tc0 0.000 0.000\n",
      "gfx   v1 pos 0.200 -0.200 0.000 1.000 diffuse ff000006 tc0 0.000 0.000\n",
      "gfx   v2 pos 0.400 -0.400 0.000 1.000 diffuse ff000007 tc0 0.000 0.000\n",
      "gfx   v3 pos 0.600 -0.600 0.000 1.000 diffuse ff000008 tc0 0.000 0.000\n",
  };
  for (const char *v : vertices) EXPECT_EQ(text_count(log, v), 1) << v << "\n" << log;

  // What the frame probe read from the record at the hand-off.
  EXPECT_EQ(text_count(log, "d3d title: frame of 4 commands\n"), 1) << log;  // and the vertex-program draw
  EXPECT_EQ(text_count(log, "d3d title: clear flags 0x3 colour 0xff336699 z 1.000 stencil 0\n"), 1) << log;
  // source blend 5 came through the simple-state setter's mirror; stencil off leaves its bytes 0
  EXPECT_EQ(text_count(log, "d3d title: draw blend 1 5/6 op 0x8006 cull 2 stencil 0 0 0 0 0 0 0 ref 0\n"), 3) << log;
  EXPECT_EQ(text_count(log, "d3d title: draw indices 0 1 2\n"), 1) << log;
  EXPECT_EQ(text_count(log, "d3d title: draw indices 3 7 5\n"), 1) << log;
  EXPECT_EQ(log.find("is not built in yet"), std::string::npos) << log;
}

}  // namespace
