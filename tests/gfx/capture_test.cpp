// Frame captures on lavapipe: the step bitmaps, the shadow and no-shadow runs, the command dump,
// the guest texture images (each address once) and the GPU-versus-guest texture check, with guest
// textures in the contiguous window of test guest memory.
#include <gtest/gtest.h>

#include "gfx/interp.h"
#include "gfx/stand_ins.h"
#include "gfx/texture_formats.h"
#include "guest/guest_access.h"
#include "pair_frame.h"
#include "presented_frame_fixture.h"
#include "support/guest_memory_fixture.h"
#include "support/env_switch.h"
#include "support/log_capture.h"

namespace {

class Capture : public PresentedFrame {
 protected:
  void SetUp() override {
    PresentedFrame::SetUp();
    start_presenting();
  }
};

// The colour of the full-target quad at command i.
uint32_t colour_argb(uint32_t i) { return 0xFF000000u | (i * 10) << 16 | (255 - i * 10) << 8 | 0x40; }
Rgba colour(uint32_t i) { return {(uint8_t)(i * 10), (uint8_t)(255 - i * 10), 0x40, 255}; }

}  // namespace

TEST_F(Capture, StepBitmapsAfterEveryNthCommandAndThePictureAsShown) {
  TestFrame &f = frame();
  f.clear(0xFF000000);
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
  EXPECT_FALSE(exists("capture_00007_0000.bmp"));
  EXPECT_FALSE(exists("capture_00007_0025.bmp"));
  EXPECT_FALSE(exists("capture_00007_0030.bmp"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 3) << "two steps and the picture";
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
  EXPECT_FALSE(gfx_capture_no_shadow) << "cleared after the runs";
}

// ---- guest textures ----
namespace {

const uint32_t kTexture = 0x00010000, kMipmapped = 0x00011000;
const uint32_t kWindow = 0x80000000, kWindowBytes = 0x20000;
const uint32_t kFormat2x2 = 0x06u << 8 | 1u << 16 | 1u << 20 | 1u << 24;
const uint32_t kFormat4x4Mips = 0x06u << 8 | 3u << 16 | 2u << 20 | 2u << 24;  // 4x4, 2x2, 1x1
const Rgba kTexels[4] = {{200, 30, 40, 255}, {20, 180, 60, 255}, {10, 40, 220, 255}, {230, 220, 20, 255}};

class CapturedTextures : public Capture {
 protected:
  void SetUp() override {
    Capture::SetUp();
    ASSERT_TRUE(mem.ok());
    ASSERT_TRUE(mem.back(kWindow, kWindowBytes));
    guest_windows_clear();
    ASSERT_TRUE(guest_window_add(kWindow, kWindowBytes, nullptr));
    write_2x2(kTexels);
    for (uint32_t i = 0; i < 84; i++) mem.host(kWindow | kMipmapped)[i] = (uint8_t)(i * 7 + 3);  // 3 levels
  }
  void TearDown() override {
    guest_windows_clear();
    Capture::TearDown();
  }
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
    for (uint32_t address : {kTexture, kTexture, kMipmapped}) {
      DrawState &s = f.quad(-1, 1, 0.5f, 0xFF000000).state;
      s.ff.color_op[0][1] = s.ff.alpha_op[0][1] = 2;  // the texture
      s.ff.stage_misc[0][1] = 1;
      s.ff.tc_scale[0][0] = s.ff.tc_scale[0][1] = 1;
      uint32_t format = address == kTexture ? kFormat2x2 : kFormat4x4Mips;
      s.stages[0] = {address, format, 0, 1, 1, 0, 1, 1, {}};
      s.stages[1] = s.stages[0];
    }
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
  EXPECT_EQ(b.pixels, (std::vector<Rgba>(kTexels, kTexels + 4)));
  EXPECT_EQ(read_bitmap("capture_tex_00011000.bmp").width, 4u) << "level 0 only";
  EXPECT_EQ(log.count_prefix("capture:     stage 1 cop 1 0 0 0 aop 1 0 0 0 tex 00010000 fmt 01110600 size 00000000 "
                             "A8R8G8B8 2x2"),
            6)
      << log.joined();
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
  EXPECT_TRUE(log.has("capture: 4 texture levels checked against guest memory, 0 differ")) << log.joined();
  const Rgba changed[4] = {kTexels[0], kTexels[1], kTexels[2], {1, 2, 3, 4}};
  write_2x2(changed);  // after the hand-off: the GPU keeps the old texels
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
  EXPECT_TRUE(log.has("capture: 0 texture levels checked against guest memory, 0 differ")) << log.joined();
}

TEST_F(CapturedTextures, ATextureNoLongerInGuestMemoryIsSkippedWithOneLine) {
  TestFrame &f = textured();
  guest_windows_clear();  // the guest data is gone after the hand-off
  EnvSwitch check("KVR_CAPTURE_TEXCHECK", "1");
  gfx_set_capture(5, 1);
  LogCapture log;
  present(&f.rec, 5);
  EXPECT_TRUE(log.has("capture: 0 texture levels checked against guest memory, 0 differ")) << log.joined();
  EXPECT_EQ(log.count("lies outside guest memory: skipped"), 1) << log.joined();
  EXPECT_TRUE(log.has("capture: texture at 0x80010000 (16 bytes) lies outside guest memory: skipped"));
  EXPECT_FALSE(exists("capture_tex_00010000.bmp"));
  EXPECT_FALSE(exists("capture_tex_00011000.bmp"));
}

// ---- the GPU- and CPU-vertex runs ----
namespace {
std::vector<int> prefer_cpu_seen;
void note_prefer_cpu(GpuCommandBuffer *, FrameRecord *) { prefer_cpu_seen.push_back(gfx_capture_prefer_cpu); }
}  // namespace

TEST_F(Capture, TheGpuAndCpuVertexRunsEachSaveTheirBitmap) {
  TestFrame &f = frame();
  f.clear(0xFF000000);
  gfx_set_capture(4, 1);
  prefer_cpu_seen.clear();
  gfx_set_replay_for_test(note_prefer_cpu);
  {
    EnvSwitch cpuvsh("KVR_CAPTURE_CPUVSH", "0");
    present(f.record(), 4);
    EXPECT_FALSE(exists("capture_00004_gpuvsh.bmp")) << "0 is off";
  }
  prefer_cpu_seen.clear();
  EnvSwitch cpuvsh("KVR_CAPTURE_CPUVSH", "1");
  present(f.record(), 4);
  gfx_set_replay_for_test(nullptr);
  EXPECT_EQ(prefer_cpu_seen, (std::vector<int>{0, 1, 0})) << "GPU, CPU, then the presentation's own run";
  EXPECT_TRUE(exists("capture_00004_gpuvsh.bmp"));
  EXPECT_TRUE(exists("capture_00004_cpuvsh.bmp"));
  EXPECT_TRUE(exists("capture_00004.bmp"));
}

// ---- a captured pair ----
namespace {

// A red quad over the left half of the earlier frame and the right half of the later one, drawn
// from the same guest data, and two small quads outside the picture that form a group of two.
void pair_scene(TestFrame &f, float x0, float shift) {
  f.clear(0xFF000000);
  f.quad(x0, x0 + 1, 0.5f, 0xFFFF0000).source = (const void *)0x1000;
  for (float x : {2.0f, 4.0f}) f.quad(x + shift, x + shift + 0.5f, 0.5f, 0xFF00FF00).source = (const void *)0x2000;
  for (CpuVertex &v : f.vertices) v.tc[0][0] = v.tc[0][1] = 0;  // one texture-coordinate key for all
  f.record();
}

class CapturedPair : public Capture {
 protected:
  void SetUp() override {
    Capture::SetUp();
    pair_scene(before, -1, 0);
    pair_scene(after, 0, 0.1f);
    before.rec.number = 8, after.rec.number = 9;
    gfx_set_capture(9, 1);
  }
  void TearDown() override {
    gfx_release_record_buffers(&before.rec);
    gfx_release_record_buffers(&after.rec);
    Capture::TearDown();
  }
  TestFrame before, after;
};

}  // namespace

TEST_F(CapturedPair, InBetweenFramesAtThreeBlendFactorsAndTheEarlierFrameAlone) {
  EnvSwitch interp("KVR_CAPTURE_INTERP", "1");
  EnvSwitch groups("KVR_DBG_GROUPS", "1");
  LogCapture log;
  gfx_capture_interp_main(&before.rec, &after.rec);
  EXPECT_EQ(gfx_replaying, 0) << "cleared again";
  EXPECT_EQ(gfx_partner, nullptr);
  EXPECT_EQ(gfx_blend_t, 1.0f);
  EXPECT_EQ(gfx_rec_replay, &after.rec);
  const std::pair<const char *, BlendCase> files[] = {
      {"capture_00009_t000.bmp", {0, 0.0f, 0, 4}},
      {"capture_00009_t050.bmp", {0, 0.5f, 2, 6}},
      {"capture_00009_t100.bmp", {0, 1.0f, 4, 8}},
      {"capture_00009_prev.bmp", {-1, 1.0f, 0, 4}},
  };
  for (const auto &[name, k] : files) {
    SCOPED_TRACE(name);
    Bitmap b = read_bitmap(name);
    ASSERT_EQ(b.width, kSide);
    expect_red_columns(b.pixels, k);
  }
  // The pairing's log: the group of two, the move of the red quad, no unblended draw.
  EXPECT_EQ(log.count_prefix("grp: cmd "), 2) << log.joined();
  EXPECT_EQ(log.count_prefix("grp: cmd 2 kind 3 na 2 n 2 nv 4 b 0 -> a 0 d "), 1) << log.joined();
  EXPECT_EQ(log.count_prefix("grp: cmd 3 kind 3 na 2 n 2 nv 4 b 1 -> a 1 d "), 1);
  EXPECT_TRUE(log.has("moved: cmd 1 kind 3 nv 4 tex 00000000 clip -1.00,-1.00 -> 0.00,-1.00")) << log.joined();
  EXPECT_EQ(log.count_prefix("moved: "), 1) << "the small quads moved 0.1";
  EXPECT_EQ(log.count_prefix("unp: "), 0);
  // Every run of the capture frame dumps its commands; the earlier frame's run does not.
  EXPECT_EQ(log.count_prefix("capture:     interp cpu nv 4 2d paired with 1, "), 3) << log.joined();
  EXPECT_EQ(log.count_prefix("capture:     interp cpu nv 4 2d paired with 3, "), 3);
}

TEST_F(CapturedPair, NothingWithoutTheSwitchAndNoGroupLogWithoutKvrDbgGroups) {
  {
    EnvSwitch groups("KVR_DBG_GROUPS", "1");
    LogCapture log;
    gfx_capture_interp_main(&before.rec, &after.rec);
    EXPECT_EQ(log.count_prefix("grp: "), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0);
  }
  EnvSwitch interp("KVR_CAPTURE_INTERP", "1");
  LogCapture log;
  gfx_capture_interp_main(&before.rec, &after.rec);
  EXPECT_EQ(log.count_prefix("grp: "), 0);
  EXPECT_EQ(log.count_prefix("moved: "), 0);
  EXPECT_TRUE(exists("capture_00009_t050.bmp"));
  EXPECT_EQ(after.commands[1].unblended, 0) << "paired all the same";
}

TEST_F(CapturedPair, UnblendedDrawsAreListedAndDumpedUnpaired) {
  after.commands[1].source = (const void *)0x3000;  // nothing in the earlier frame drew it
  EnvSwitch interp("KVR_CAPTURE_INTERP", "1");
  EnvSwitch groups("KVR_DBG_GROUPS", "1");
  LogCapture log;
  gfx_capture_interp_main(&before.rec, &after.rec);
  EXPECT_TRUE(log.has("unp: cmd 1 kind 3 pre 0 src 1 nv 4 idx 6 tex 00000000 blend 0 v0 0.0 -1.0 0.5 1.0"))
      << log.joined();
  EXPECT_EQ(log.count_prefix("capture:     interp cpu nv 4 2d unpaired 0, "), 3);
  Bitmap b = read_bitmap("capture_00009_t000.bmp");
  ASSERT_EQ(b.width, kSide);
  expect_red_columns(b.pixels, {-1, 0.0f, 4, 8});
}

// A blended program draw whose partner ran another program says so in the dump.
TEST_F(Capture, TheDumpNamesAProgramDrawsPartnerAndAnotherProgram) {
  TestFrame &prev = frame(), &f = frame();
  for (TestFrame *t : {&prev, &f}) {
    FrameCommand &c = t->quad(-1, 1, 0.5f, 0xFFFF0000);
    c.program_draw = 1;
    c.draw.info[0] = t == &f ? 7 : 5;
  }
  prev.quad(-1, 1, 0.5f, 0xFFFF0000);
  FrameCommand &c = f.commands[0];
  c.unblended = 0, c.partner = 0;
  f.record(), prev.record();
  const std::pair<int32_t, const char *> cases[] = {
      {5, "capture:     interp vsh program 7 (was another) nv 4 3d paired with 0, "},
      {7, "capture:     interp vsh program 7 nv 4 3d paired with 0, "},
  };
  for (const auto &[program, line] : cases) {
    prev.commands[0].draw.info[0] = program;
    gfx_partner = &prev.rec;
    LogCapture log;
    gfx_capture_dump_command(&f.rec, 0, c);
    gfx_partner = nullptr;
    EXPECT_EQ(log.count_prefix(line), 1) << log.joined();
  }
  c.partner = 1;  // a partner that is no program draw
  gfx_partner = &prev.rec;
  LogCapture log;
  gfx_capture_dump_command(&f.rec, 0, c);
  gfx_partner = nullptr;
  EXPECT_EQ(log.count_prefix("capture:     interp vsh program 7 nv 4 3d paired with 1, "), 1) << log.joined();
}

// Pairing's own lines while the group log is on: the program pairs it tests and the fixed-function
// draws it refuses (vertices refilled, quads re-sorted).
TEST(CaptureGroupLog, ProgramPairsAndFixedFunctionRefusalsAreLoggedOnlyWhileOn) {
  PairFrame p, c;
  std::vector<std::array<float, 4>> regs(16, {1, 0.5f, 0.25f, 0}), flipped = regs;
  for (int r = 10; r < 16; r++) flipped[r][0] = -1;
  p.program(pair_source(1), 5, quads(2, 0, 1), regs, {10, 11, 12, 13, 14, 15});
  c.program(pair_source(1), 5, quads(2, 0, 1), flipped, {10, 11, 12, 13, 14, 15});
  Positions refill = quads(4, 0, 1);
  std::swap(refill[0], refill[9]);
  p.ff(pair_source(2), 0x200, quads(4, 0, 1));
  c.ff(pair_source(2), 0x200, refill);
  // Two neighbouring quads of a batch of 64 drawn in each other's place: a small stray, out of order.
  Positions before = quads(64, -1, 0.01f), after = before;
  for (int v = 0; v < 4; v++) std::swap(after[v], after[4 + v]);
  for (PairFrame *f : {&p, &c}) {
    FrameCommand &d = f->ff(pair_source(3), 0x300, f == &p ? before : after);
    d.state.blend_enable = 1, d.state.depth_write = 0;
  }
  interp_reset_for_test();
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    interp_group_log = on;
    LogCapture log;
    interp_pair_frame(p.record(1), c.record(2));
    interp_group_log = false;
    EXPECT_EQ(log.count_prefix("vsh pair: cmd 0 nv 8 worst input -1 (stride 0, prev 0) stray 0.00, 6 of 6 read constant "
                               "registers jumped -> not blended"),
              on ? 1 : 0)
        << log.joined();
    EXPECT_EQ(log.count_prefix("rebuilt: cmd 1 nv 16 tex 00000200"), on ? 1 : 0) << log.joined();
    EXPECT_EQ(log.count_prefix("resorted: cmd 2 nv 256 tex 00000300"), on ? 1 : 0) << log.joined();
  }
  interp_reset_for_test();
}
