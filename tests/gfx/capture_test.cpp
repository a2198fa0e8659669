// Frame captures on lavapipe: the step bitmaps, the shadow and no-shadow runs, the command dump,
// the guest texture images (each address once) and the GPU-versus-guest texture check, with guest
// textures in the contiguous window of test guest memory.
#include <gtest/gtest.h>

#include "gfx/texture_formats.h"
#include "guest/guest_access.h"
#include "presented_frame_fixture.h"
#include "support/guest_memory_fixture.h"
#include "support/env_switch.h"
#include "support/log_capture.h"

namespace {

class Capture : public PresentedFrame {
 protected:
  // The base fixture is set up first, then presentation is started, so a test can call present()
  // straight away.
  void SetUp() override {
    PresentedFrame::SetUp();
    start_presenting();
  }
};

// The colour of the full-target quad at command i.
uint32_t colour_argb(uint32_t i) { return 0xFF000000u | (i * 10) << 16 | (255 - i * 10) << 8 | 0x40; }
// The bytes of colour_argb(i) as a bitmap reader returns them: i = 9 gives 0xFF5AA540, which is
// {90, 165, 64, 255}. Up to i = 25 both products fit in a byte.
Rgba colour(uint32_t i) { return {(uint8_t)(i * 10), (uint8_t)(255 - i * 10), 0x40, 255}; }

}  // namespace

TEST_F(Capture, StepBitmapsAfterEveryNthCommandAndThePictureAsShown) {
  TestFrame &f = frame();
  f.clear(0xFF000000);
  // The clear is command 0, so quad i is command i. Each quad covers the whole target, and the
  // colour of a single pixel therefore tells which command ran last.
  for (uint32_t i = 1; i < 25; i++) f.quad(-1, 1, 0.5f, colour_argb(i));
  ASSERT_EQ(f.commands.size(), 25u);
  EnvSwitch step("KVR_CAPTURE_STEP", "10");
  gfx_set_capture(7, 1);
  LogCapture log;
  present(f.record(), 6);
  EXPECT_EQ(log.count("capture:"), 0) << "not the capture frame";
  present(f.record(), 7);
  EXPECT_TRUE(exists("capture_00007_0010.bmp"));
  EXPECT_TRUE(exists("capture_00007_0020.bmp"));
  // A step bitmap belongs to a full multiple of 10 commands: none for 0, none for the remaining 5
  // at the end, and 30 is past the 25 recorded.
  EXPECT_FALSE(exists("capture_00007_0000.bmp"));
  EXPECT_FALSE(exists("capture_00007_0025.bmp"));
  EXPECT_FALSE(exists("capture_00007_0030.bmp"));
  // Counting the directory entries also catches files under names the checks above do not list.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 3) << "two steps and the picture";
  // The number in the name counts the commands run, so the last one visible is one less: 0010
  // shows quad 9 and 0020 shows quad 19.
  Bitmap ten = read_bitmap("capture_00007_0010.bmp"), twenty = read_bitmap("capture_00007_0020.bmp");
  ASSERT_EQ(ten.width, kSide);
  EXPECT_EQ(ten.at(4, 4), colour(9)) << "commands 0 to 9";
  EXPECT_EQ(twenty.at(4, 4), colour(19));
  Bitmap shown_picture = read_bitmap("capture_00007.bmp");
  ASSERT_EQ(shown_picture.width, kSide);
  EXPECT_EQ(shown_picture.at(4, 4), colour(24)) << "the whole frame";
  EXPECT_TRUE(log.has("capture: saved capture_00007.bmp"));
  // The dump comes from the run without a command limit only.
  EXPECT_EQ(log.count_prefix("capture: 0 clear flags f3 color ff000000"), 1) << log.joined();
  EXPECT_EQ(log.count_prefix("capture: 24 draw 6 idx topo 0 blend 0 0/0 op 0 z 0/0/201 cull 0 bias 0 vp 0,0 8x8 ps 0 "),
            1);
  // One such line for each of the 24 quads; the clear has no vertices or stages to dump.
  EXPECT_EQ(log.count_prefix("capture:     interp cpu nv 4 2d unpaired 0, tex0 00000000, corners 0.0,0.0,0.0,0.0 - "
                             "0.0,0.0,0.0,0.0"),
            24);
  EXPECT_EQ(log.count_prefix("capture:     v pos -1.000 -1.000 0.500 1.000 d "), 24);
  EXPECT_EQ(log.count_prefix("capture:     stage 0 cop 2 0 0 0 aop 2 0 0 0 tex 00000000 "), 24) << "no texture";
  EXPECT_EQ(log.count_prefix("capture:     stage 1 "), 0) << "disabled stages are left out";
}

TEST_F(Capture, ShadowAndNoShadowRunsAndAFrameOfTargetsAndCopies) {
  TestFrame &f = frame();
  SurfaceRef surface = linear_surface(0x00200000, kSide, kSide);
  // The commands are numbered 0 target, 1 clear, 2 back to the main target, 3 copy, which are the
  // indices the dump is searched for below.
  f.switch_to(surface);
  f.clear(0xFF00FF00);
  f.switch_to({});
  f.copy(surface, {}, 0, 0, 4, 4, 2, 2);
  EnvSwitch noshadow("KVR_CAPTURE_NOSHADOW", "1");
  gfx_set_capture(3, 1);
  LogCapture log;
  present(f.record(), 3);
  EXPECT_TRUE(exists("capture_00003_shadow.bmp"));
  EXPECT_TRUE(exists("capture_00003_noshadow.bmp"));
  EXPECT_EQ(log.count_prefix("capture: 0 target data 00200000 format 00001200 size "), 3) << "each run dumps\n"
                                                                                          << log.joined();
  EXPECT_EQ(log.count_prefix("capture: 3 copy 00200000 -> 00000000 (0,0 4x4) at 2,2"), 3);
  // The flag is global: left set, it would carry over into later frames and tests.
  EXPECT_FALSE(gfx_capture_no_shadow) << "cleared after the runs";
}

// ---- guest textures ----
namespace {

const uint32_t kTexture = 0x00010000, kMipmapped = 0x00011000;
// The window's base has no bits in common with the texture addresses, so OR forms the guest
// address: 0x80000000 | 0x00010000 is 0x80010000. Both textures end well inside the 0x20000 bytes.
const uint32_t kWindow = 0x80000000, kWindowBytes = 0x20000;
// From bit 16 up, four bits each: the level count, log2 of the width, log2 of the height. This one
// is 0x01110600, the value the log lines below expect.
const uint32_t kFormat2x2 = 0x06u << 8 | 1u << 16 | 1u << 20 | 1u << 24;
const uint32_t kFormat4x4Mips = 0x06u << 8 | 3u << 16 | 2u << 20 | 2u << 24;  // 4x4, 2x2, 1x1
// Four different colours with unequal channels, so that a wrong texel order or swapped red and
// blue shows up in the comparison.
const Rgba kTexels[4] = {{200, 30, 40, 255}, {20, 180, 60, 255}, {10, 40, 220, 255}, {230, 220, 20, 255}};

class CapturedTextures : public Capture {
 protected:
  void SetUp() override {
    Capture::SetUp();
    ASSERT_TRUE(mem.ok());
    ASSERT_TRUE(mem.back(kWindow, kWindowBytes));
    // The window list is global, so it is emptied before this test's window is added and again in
    // TearDown, before the memory fixture goes away.
    guest_windows_clear();
    ASSERT_TRUE(guest_window_add(kWindow, kWindowBytes, nullptr));
    write_2x2(kTexels);
    // 84 bytes are (16 + 4 + 1) texels of 4 bytes. The pattern wraps at a byte: i = 36 gives 255,
    // i = 37 gives 6.
    for (uint32_t i = 0; i < 84; i++) mem.host(kWindow | kMipmapped)[i] = (uint8_t)(i * 7 + 3);  // 3 levels
  }
  void TearDown() override {
    guest_windows_clear();
    Capture::TearDown();
  }
  // Takes the texels row by row and stores them as the guest does, in swizzled order with the
  // bytes blue, green, red, alpha. Tests call it again to change guest memory under an uploaded
  // texture.
  void write_2x2(const Rgba texels[4]) {
    for (uint32_t y = 0; y < 2; y++)
      for (uint32_t x = 0; x < 2; x++) {
        const Rgba &t = texels[y * 2 + x];
        uint8_t *p = mem.host(kWindow | kTexture) + 4 * texfmt_swizzle_offset(x, y, 2, 2);
        p[0] = t.b, p[1] = t.g, p[2] = t.r, p[3] = t.a;
      }
  }
  // Draws of the 2x2 texture on stages 0 and 1 twice, and one of the mipmapped texture.
  TestFrame &textured() {
    TestFrame &f = frame();
    f.clear(0xFF000000);
    // The repeated address tests that a texture used by several draws and stages is saved and
    // checked once.
    for (uint32_t address : {kTexture, kTexture, kMipmapped}) {
      DrawState &s = f.quad(-1, 1, 0.5f, 0xFF000000).state;
      s.ff.color_op[0][1] = s.ff.alpha_op[0][1] = 2;  // the texture
      s.ff.stage_misc[0][1] = 1;
      s.ff.tc_scale[0][0] = s.ff.tc_scale[0][1] = 1;
      uint32_t format = address == kTexture ? kFormat2x2 : kFormat4x4Mips;
      s.stages[0] = {address, format, 0, 1, 1, 0, 1, 1, {}};
      // Stage 1 keeps its disabling operation 1 and only carries the texture; the dump still lists
      // it, unlike a disabled stage without one.
      s.stages[1] = s.stages[0];
    }
    // The texture data is taken over here. Tests may then change guest memory or drop its window,
    // and must present f.rec as it stands.
    f.handed_over();
    return f;
  }

  GuestMemoryFixture mem{1u << 20};
};

}  // namespace

TEST_F(CapturedTextures, EachTextureIsSavedOnceAsItsLevel0) {
  TestFrame &f = textured();
  EnvSwitch noshadow("KVR_CAPTURE_NOSHADOW", "1");  // three dumping runs
  gfx_set_capture(5, 1);
  LogCapture log;
  present(&f.rec, 5);
  ASSERT_TRUE(exists("capture_tex_00010000.bmp"));
  ASSERT_TRUE(exists("capture_tex_00011000.bmp"));
  Bitmap b = read_bitmap("capture_tex_00010000.bmp");
  ASSERT_EQ(b.width, 2u);
  // The bitmap is in row order, so this holds only if the capture undoes the swizzling.
  EXPECT_EQ(b.pixels, (std::vector<Rgba>(kTexels, kTexels + 4)));
  EXPECT_EQ(read_bitmap("capture_tex_00011000.bmp").width, 4u) << "level 0 only";
  // Two draws with this address in each of three runs make 6; the mipmapped draw has another
  // address.
  EXPECT_EQ(log.count_prefix("capture:     stage 1 cop 1 0 0 0 aop 1 0 0 0 tex 00010000 fmt 01110600 size 00000000 "
                             "A8R8G8B8 2x2"),
            6)
      << log.joined();
  // With the file gone, a second save would be visible as its return.
  std::filesystem::remove("capture_tex_00010000.bmp");
  present(&f.rec, 5);  // the list is for the whole run
  EXPECT_FALSE(exists("capture_tex_00010000.bmp"));
}

TEST_F(CapturedTextures, TheTextureCheckFindsTheUploadsEqualAndAChangeInGuestMemory) {
  TestFrame &f = textured();
  EnvSwitch check("KVR_CAPTURE_TEXCHECK", "1");
  gfx_set_capture(5, 1);
  LogCapture log;
  present(&f.rec, 5);
  // One level of the 2x2 texture and three of the mipmapped one, however many draws and stages use
  // them.
  EXPECT_TRUE(log.has("capture: 4 texture levels checked against guest memory, 0 differ")) << log.joined();
  // Only the last texel changes, from {230, 220, 20, 255}, and in all four channels: hence 4 of 16
  // bytes and one differing level.
  const Rgba changed[4] = {kTexels[0], kTexels[1], kTexels[2], {1, 2, 3, 4}};
  write_2x2(changed);  // after the hand-off: the GPU keeps the old texels
  // Without this, lines of the first present could satisfy the searches below.
  log.clear();
  present(&f.rec, 5);
  EXPECT_TRUE(log.has("capture: 4 texture levels checked against guest memory, 1 differ")) << log.joined();
  std::string line = log.find("capture: texture 00010000 fmt 01110600 level 0 (2x2 of 1 levels): 4 of 16 bytes "
                              "differ on the GPU (hash kept ");
  ASSERT_FALSE(line.empty()) << log.joined();
  EXPECT_NE(line.find(", last used 5, staged in 0, frame 5)"), std::string::npos) << line;
}

TEST_F(CapturedTextures, AnEmptyCacheChecksNothing) {
  EnvSwitch check("KVR_CAPTURE_TEXCHECK", "1");
  TestFrame &f = frame();
  f.clear(0xFF000000);
  gfx_set_capture(2, 1);
  LogCapture log;
  present(f.record(), 2);
  // The summary line is written even with nothing to check, so the log shows that the check ran.
  EXPECT_TRUE(log.has("capture: 0 texture levels checked against guest memory, 0 differ")) << log.joined();
}

TEST_F(CapturedTextures, ATextureNoLongerInGuestMemoryIsSkippedWithOneLine) {
  TestFrame &f = textured();
  // This must follow textured(), whose hand-off still needs to read the texels through the window.
  guest_windows_clear();  // the guest data is gone after the hand-off
  EnvSwitch check("KVR_CAPTURE_TEXCHECK", "1");
  gfx_set_capture(5, 1);
  LogCapture log;
  present(&f.rec, 5);
  EXPECT_TRUE(log.has("capture: 0 texture levels checked against guest memory, 0 differ")) << log.joined();
  // Both textures are out of reach, but only the first is reported, with its 2 x 2 x 4 = 16 bytes.
  // Skipped levels count neither as checked nor as differing.
  EXPECT_EQ(log.count("lies outside guest memory: skipped"), 1) << log.joined();
  EXPECT_TRUE(log.has("capture: texture at 0x80010000 (16 bytes) lies outside guest memory: skipped"));
  EXPECT_FALSE(exists("capture_tex_00010000.bmp"));
  EXPECT_FALSE(exists("capture_tex_00011000.bmp"));
}
