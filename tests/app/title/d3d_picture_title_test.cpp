// The project's picture from translated guest code: the Direct3D picture title through the real
// program in a window on a private X server, its frames drawn from CPU vertices by the renderer on
// a device with the GPU's validation and synchronisation checks. While the title's frame loop runs,
// points inside the uniform regions of its frame (the clear, four texels of the point-sampled
// texture, the lit triangle's face) show the colours worked out on the CPU (picture_title.h).
#include <gtest/gtest.h>

#include <string>

#include "picture_title.h"
#include "support/text_count.h"

namespace {

TEST(D3dPictureTitle, TheFrameLoopShowsTheClearTheTexelsAndTheLitFaceAsWorkedOut) {
  PictureTitleRun title(KVR_D3D_PICTURE_TITLE_XBE, {"--gpu_vertex", "0", "--gpu_fixed", "0"});
  ASSERT_TRUE(title.started()) << "no X server";

  // Every point at once in one read of the window, looked at until they all match or the program
  // ends (the frame loop lasts about 10 s).
  std::string seen = "no window\n";  // what the points showed at the last look
  bool matched = false;
  wait_until(
      [&] {
        ScreenImage image = title.window();
        if (image.ok()) matched = picture_matches(image, &seen);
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
