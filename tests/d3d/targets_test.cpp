// Render targets, clears, rectangle copies, the gamma ramp and the movie picture: the commands
// recorded, the pops, the MPEG header read from synthetic bytes and the order in which movie files
// are looked for in a game folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio_callbacks.h"
#include "audio/dsound.h"
#include "d3d/d3d_callbacks.h"
#include "d3d_fixture.h"
#include "support/hook_call.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// Adds access to the frame record the hooks append to. The index is not checked, so the tests
// assert command_count before they read a command.
template <typename P>
struct D3dTargets : D3dTest<P> {
  FrameRecord *rec() { return gfx_current_record(); }
  const FrameCommand &command(uint32_t i) { return rec()->commands[i]; }
};
TYPED_TEST_SUITE(D3dTargets, Programs);

TYPED_TEST(D3dTargets, SetRenderTargetKeepsTheColourTargetForAZeroTargetAndTakesTheDepthFormat) {
  constexpr int P = TestFixture::kProgram;
  uint32_t colour = this->lib.surface(0x00400000, 0x00001E29, 0x0001D27F);
  uint32_t depth = this->lib.surface(0x00500000, 0x00002C29, 0x0001D27F);  // format number 0x2C
  this->bind_spy(D3D_HOOK_SetRenderTarget);
  // The 12 bytes popped are the return address and two 4-byte arguments; the other hook calls here
  // count their pops the same way.
  ASSERT_TRUE(call_hook(d3d_hook_SetRenderTarget<P>, kStackTop, kReturn, {colour, depth}, 12, TranslationSpy::eax));
  EXPECT_EQ(TranslationSpy::calls, 1);
  EXPECT_EQ(this->shadow().colour_target.address, 0x00400000u);
  // The format number is the second byte of the format word: 0x00002C29 gives 0x2C.
  EXPECT_EQ(this->shadow().depth_format, 0x2C);
  ASSERT_TRUE(call_hook(d3d_hook_SetRenderTarget<P>, kStackTop, kReturn, {0, 0}, 12));
  EXPECT_EQ(this->shadow().colour_target.address, 0x00400000u);  // kept
  EXPECT_EQ(this->shadow().depth_format, 0);
  // At least two, not exactly two: the test reads only the first and the last command, so it does
  // not depend on what may be recorded between them.
  ASSERT_GE(this->rec()->command_count, 2u);
  const FrameCommand &last = this->command(this->rec()->command_count - 1);
  EXPECT_EQ(last.kind, FRAME_TARGET);
  // The record must carry the kept colour target, not the zero passed in; a zero depth argument,
  // in contrast, really removes the depth buffer.
  EXPECT_EQ(last.colour.address, 0x00400000u);
  EXPECT_EQ(last.depth.address, 0u);
  const FrameCommand &first = this->command(0);
  EXPECT_EQ(first.depth.address, 0x00500000u);
  EXPECT_EQ(first.colour.format, 0x00001E29u);
}

TYPED_TEST(D3dTargets, ClearRecordsTheWholeTargetPopsItsSixArgumentsAndSkipsTheTranslation) {
  constexpr int P = TestFixture::kProgram;
  LogCapture log;
  // The spy is bound although it must not run, so that a call of the translation would be counted.
  this->bind_spy(D3D_HOOK_Clear);
  uint32_t rects = this->lib.words({0, 0, 10, 10});
  // In order: rectangle count, rectangle array, flags, colour, depth as float bits, stencil. Six
  // arguments and the return address make 28 bytes.
  ASSERT_TRUE(call_hook(d3d_hook_Clear<P>, kStackTop, kReturn, {0, 0, 0x7, 0xFF102030, float_bits(0.75f), 0x55}, 28, 0u));
  ASSERT_TRUE(call_hook(d3d_hook_Clear<P>, kStackTop, kReturn, {1, rects, 0x1, 0x11223344, float_bits(1.0f), 0}, 28, 0u));
  // A different count from the call before, to show that the message is given once and not once
  // per count.
  ASSERT_TRUE(call_hook(d3d_hook_Clear<P>, kStackTop, kReturn, {2, rects, 0x1, 0x11223344, float_bits(1.0f), 0}, 28, 0u));
  EXPECT_EQ(TranslationSpy::calls, 0);
  ASSERT_EQ(this->rec()->command_count, 3u);
  const FrameCommand &c = this->command(0);
  EXPECT_EQ(c.kind, FRAME_CLEAR);
  EXPECT_EQ(c.clear_flags, 7u);
  EXPECT_EQ(c.clear_colour, 0xFF102030u);
  EXPECT_EQ(c.clear_z, 0.75f);
  EXPECT_EQ(c.clear_stencil, 0x55u);
  EXPECT_EQ(this->command(1).clear_colour, 0x11223344u);  // rectangles clear the whole target
  EXPECT_EQ(log.count("d3d: Clear with 1 rectangles: clearing the whole target for now"), 1);
  // The shorter text would match a message with any count, so a total of 1 proves that the call
  // with 2 rectangles logged nothing.
  EXPECT_EQ(log.count("d3d: Clear with "), 1);
}

TYPED_TEST(D3dTargets, CopyRectsCopiesTheWholeSourceOrEachRectangleToItsPoint) {
  constexpr int P = TestFixture::kProgram;
  uint32_t src = this->lib.surface(0x00400000, 0x00001E29, 0x0001D27F);  // 640 x 480 in the SIZE word
  uint32_t dst = this->lib.surface(0x00600000, 0x00001E29, 0x0001D27F);
  this->bind_spy(D3D_HOOK_CopyRects);
  // No rectangle array and a count of 0 mean the whole source, placed at 0, 0.
  ASSERT_TRUE(call_hook(d3d_hook_CopyRects<P>, kStackTop, kReturn, {src, 0, 0, dst, 0}, 24, TranslationSpy::eax));
  EXPECT_EQ(TranslationSpy::calls, 1);
  ASSERT_EQ(this->rec()->command_count, 1u);
  const FrameCommand &whole = this->command(0);
  EXPECT_EQ(whole.kind, FRAME_COPY);
  EXPECT_EQ(whole.src.address, 0x00400000u);
  EXPECT_EQ(whole.dst.address, 0x00600000u);
  int32_t w, h;
  SurfaceRef s = {0x00400000, 0x00001E29, 0x0001D27F};
  // The expected size comes from the layer's own reading of the SIZE word, so the check is that
  // the copy spans exactly what gfx_surface_size reports.
  gfx_surface_size(&s, &w, &h);
  EXPECT_EQ(whole.width, w);
  EXPECT_EQ(whole.height, h);
  EXPECT_EQ(whole.dst_x, 0);
  EXPECT_EQ(whole.dst_y, 0);

  // Rectangles are left, top, right, bottom: 10, 20, 30, 60 is 30 - 10 = 20 wide and 60 - 20 = 40
  // high. The second one is 2 x 2.
  uint32_t rects = this->lib.words({10, 20, 30, 60, 1, 2, 3, 4});
  uint32_t points = this->lib.words({100, 200, 7, 8});
  ASSERT_TRUE(call_hook(d3d_hook_CopyRects<P>, kStackTop, kReturn, {src, rects, 2, dst, points}, 24));
  ASSERT_TRUE(call_hook(d3d_hook_CopyRects<P>, kStackTop, kReturn, {src, rects, 1, dst, 0}, 24));
  // A count of 0 with an array present is an empty list and not the whole-surface case above. The
  // total is therefore 1 + 2 + 1 + 0 = 4 commands.
  ASSERT_TRUE(call_hook(d3d_hook_CopyRects<P>, kStackTop, kReturn, {src, rects, 0, dst, 0}, 24));  // nothing
  ASSERT_EQ(this->rec()->command_count, 4u);
  // a and b are the two rectangles of the first call, c is the single rectangle of the call
  // without points.
  const FrameCommand &a = this->command(1), &b = this->command(2), &c = this->command(3);
  EXPECT_EQ(a.src_x, 10);
  EXPECT_EQ(a.src_y, 20);
  EXPECT_EQ(a.width, 20);
  EXPECT_EQ(a.height, 40);
  EXPECT_EQ(a.dst_x, 100);
  EXPECT_EQ(a.dst_y, 200);
  EXPECT_EQ(b.width, 2);
  EXPECT_EQ(b.dst_x, 7);
  EXPECT_EQ(c.dst_x, 10);  // without points: the rectangle's own corner
  EXPECT_EQ(c.dst_y, 20);

  // More than 64 rectangles: the first 64.
  std::vector<uint32_t> many;
  // Rectangle i is the single pixel at (i, 0), so the list is valid throughout and only its length
  // is out of the ordinary.
  for (uint32_t i = 0; i < 70; i++) many.insert(many.end(), {i, 0, i + 1, 1});
  uint32_t lots = this->lib.words(many);
  ASSERT_TRUE(call_hook(d3d_hook_CopyRects<P>, kStackTop, kReturn, {src, lots, 70, dst, 0}, 24));
  EXPECT_EQ(this->rec()->command_count, 4u + 64u);
}

TYPED_TEST(D3dTargets, TheGammaRampIsCopiedWhole) {
  constexpr int P = TestFixture::kProgram;
  uint32_t at = this->lib.alloc(768);
  // The product binds tighter than the xor, so the three runs of 256 bytes are k xored with 0,
  // 0x55 and 0xAA. That makes the channels differ at the same index.
  for (uint32_t k = 0; k < 768; k++) guest_write8(at + k, (uint8_t)(k ^ (k >> 8) * 0x55));
  this->bind_spy(D3D_HOOK_set_gamma_ramp);
  ASSERT_TRUE(call_hook(d3d_hook_set_gamma_ramp<P>, kStackTop, kReturn, {0, at}, 12));
  EXPECT_EQ(gfx_gamma_table[5][0], 5);
  // The source holds one channel after another while the table is indexed by level, then channel.
  // Level 5 of channel 1 is byte 261: 5 ^ 0x55 = 0x50. Level 255 of channel 2 is byte 767: 0xFF ^
  // 0xAA = 0x55.
  EXPECT_EQ(gfx_gamma_table[5][1], 0x50);
  EXPECT_EQ(gfx_gamma_table[255][2], 0x55);
  EXPECT_EQ(TranslationSpy::calls, 1);
  // Cleared so that a copy made by either of the next two calls would show. The first has no ramp,
  // the second has only 100 of the 768 bytes inside guest memory.
  gfx_gamma_table[5][0] = 0;
  ASSERT_TRUE(call_hook(d3d_hook_set_gamma_ramp<P>, kStackTop, kReturn, {0, 0}, 12));
  ASSERT_TRUE(call_hook(d3d_hook_set_gamma_ramp<P>, kStackTop, kReturn, {0, kRam - 100}, 12));  // not guest memory
  EXPECT_EQ(gfx_gamma_table[5][0], 0);
}

// ---- the movie picture ----

// An MPEG video stream head: some bytes, then a sequence header of width x height.
std::string mpeg_head(uint32_t width, uint32_t height, size_t lead = 37) {
  // The filler holds no zero byte, so it cannot form a start code ahead of the real one.
  std::string s(lead, '\x07');
  // The length is given because the literal begins with zero bytes, where a plain C string would
  // end.
  s += std::string("\x00\x00\x01\xB3", 4);
  // Width and height are 12 bits each, packed into three bytes: 720 x 480 is 0x2D0 and 0x1E0,
  // stored as 2D 01 E0.
  s += (char)(width >> 4);
  s += (char)((width & 0xF) << 4 | height >> 8);
  s += (char)(height & 0xFF);
  s += "\x13\xFF\xFF";
  return s;
}

// A height within 16 lines of the 16:9 or 4:3 height for its width is replaced by that height. For
// 720 these are 405 and 540: 416 is 11 away and becomes 405, 544 is 4 away and becomes 540, while
// 480 is 60 or more from both and stays.
TEST(D3dMovieHeader, SequenceHeaderSizesSnapToWideOrStandardHeights) {
  TempDir dir;
  struct Case {
    const char *name;
    std::string bytes;
    bool ok;
    // The size expected after snapping, which can differ from the one written into the header. It
    // is not compared when ok is false.
    int32_t width, height;
  } cases[] = {
      {"720 x 480 kept", mpeg_head(720, 480), true, 720, 480},
      {"720 x 416 becomes 16:9", mpeg_head(720, 416), true, 720, 405},
      {"640 x 480 kept", mpeg_head(640, 480), true, 640, 480},
      {"720 x 544 becomes 4:3", mpeg_head(720, 544), true, 720, 540},
      {"640 x 368 becomes 16:9", mpeg_head(640, 368), true, 640, 360},
      {"320 x 250: 4:3 is 240, within 16", mpeg_head(320, 250), true, 320, 240},
      {"a header late in the file", mpeg_head(352, 240, 60000), true, 352, 240},
      {"a header beyond the first 64 KiB", mpeg_head(352, 240, 70000), false, 0, 0},
      {"no header", std::string(500, '\0'), false, 0, 0},
      {"a header cut short", std::string("\x00\x00\x01\xB3\x2D\x01", 6), false, 0, 0},
      {"width 0", mpeg_head(0, 240), false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "m.sfd", c.bytes);
    // Reset for each case, so that a size left by the previous one cannot pass for a result.
    int32_t w = -1, h = -1;
    EXPECT_EQ(d3d_movie_header((dir / "m.sfd").c_str(), &w, &h), c.ok);
    if (c.ok) {
      EXPECT_EQ(w, c.width);
      EXPECT_EQ(h, c.height);
    }
  }
  int32_t w, h;
  EXPECT_FALSE(d3d_movie_header((dir / "missing.sfd").c_str(), &w, &h));
  EXPECT_FALSE(d3d_movie_header(dir.path().c_str(), &w, &h));  // a folder
}

// Global because the callback is a plain function pointer and can capture nothing. The pointer
// folder_of_test returns is good only until this string is assigned again or destroyed.
std::string probe_folder;
const char *folder_of_test() { return probe_folder.c_str(); }
uint8_t on = 1;
// The first three entries are pointers to settings, all sharing one flag that is on; the trailing
// callbacks are left empty.
const D3dCallbacks folder_callbacks = {&on, &on, &on, folder_of_test, {}, {}, {}, {}};

// Runs the movie probe against a temporary game folder that starts empty in each test. Files are
// added with file(), then probe() passes a name through guest memory and reads back the picture
// size.
template <typename P>
struct D3dMovieProbe : D3dTargets<P> {
  TempDir dir;
  void SetUp() override {
    D3dTargets<P>::SetUp();
    // Set before the callbacks are installed, so the layer cannot ask for the folder of an earlier
    // test.
    probe_folder = dir.path();
    d3d_set_callbacks(&folder_callbacks);
  }
  void TearDown() override {
    // The callbacks go first: after this method the temporary folder is destroyed along with the
    // fixture.
    d3d_set_callbacks(nullptr);
    D3dTargets<P>::TearDown();
  }
  // Writes a movie stub at a path relative to the game folder, making its parent folders when it
  // has any. The height is the raw header value, which the probe may snap.
  void file(const std::string &relative, uint32_t width, uint32_t height) {
    size_t slash = relative.rfind('/');
    if (slash != std::string::npos) make_dirs(dir / relative.substr(0, slash));
    write_text(dir / relative, mpeg_head(width, height));
  }
  // The probe only stores its result in the layer for program P; the size is fetched by a second
  // call. Size 0, 0 means that no picture was found.
  std::pair<int32_t, int32_t> probe(const std::string &name) {
    uint32_t at = this->lib.alloc((uint32_t)name.size() + 1);
    // One byte more than the name, to bring over the terminating zero the guest string needs.
    memcpy(guest_host_ptr(at), name.c_str(), name.size() + 1);
    d3d_movie_probe<P::value>(at);
    std::pair<int32_t, int32_t> size;
    d3d_movie_size<P::value>(&size.first, &size.second);
    return size;
  }
};
TYPED_TEST_SUITE(D3dMovieProbe, Programs);

using Size = std::pair<int32_t, int32_t>;

// Files are added from the last choice to the first, and older ones stay in place, so each new
// size proves that its path ranks above those before it. In rank order: the path as given, movie
// in lower case, MOVIE in upper case, then the search through the folders by name.
TYPED_TEST(D3dMovieProbe, CandidatesAreTriedInOrder) {
  LogCapture log;
  const std::string name = "\\Device\\CdRom0\\Movie\\op.sfd";
  EXPECT_EQ(this->probe(name), Size(0, 0));
  EXPECT_TRUE(log.has("d3d: movie \\Device\\CdRom0\\Movie\\op.sfd: picture 0x0"));
  this->file("Data/OP.SFD", 320, 240);  // the pattern search, without case
  EXPECT_EQ(this->probe(name), Size(320, 240));
  this->file("Art/op.sfd", 352, 240);  // folders in name order: Art before Data
  EXPECT_EQ(this->probe(name), Size(352, 240));
  this->file("MOVIE/op.sfd", 640, 480);
  EXPECT_EQ(this->probe(name), Size(640, 480));
  this->file("movie/op.sfd", 720, 576);
  EXPECT_EQ(this->probe(name), Size(720, 576));
  this->file("Movie/op.sfd", 720, 416);  // the relative path itself comes first
  EXPECT_EQ(this->probe(name), Size(720, 405));
  EXPECT_TRUE(log.has("d3d: movie \\Device\\CdRom0\\Movie\\op.sfd: picture 720x405"));
  // A drive letter and its separator are taken off; the relative path is tried before the folders.
  this->file("intro/op.sfd", 480, 272);
  EXPECT_EQ(this->probe("d:\\intro\\op.sfd"), Size(480, 270));  // 272 snaps to 16:9
  // The same file with an upper-case drive, no separator after the colon and a forward slash.
  EXPECT_EQ(this->probe("D:intro/op.sfd"), Size(480, 270));  // 272 snaps to 16:9
  // A file without a sequence header is passed over.
  write_text(this->dir / "elsewhere.sfd", "no picture here");
  EXPECT_EQ(this->probe("\\Device\\CdRom0\\elsewhere.sfd"), Size(0, 0));
}

TYPED_TEST(D3dMovieProbe, AGuestNameCannotLeaveTheGameFolderAndIsCutAt127Characters) {
  LogCapture log;
  this->file("Movie/x.sfd", 720, 480);
  // the game folder's parent holds a file the name would reach
  write_text(this->dir.path() + "/../kvr_movie_probe_outside.sfd", mpeg_head(640, 480));
  // The file exists and has a good header, so only the refusal of the .. step can give 0, 0.
  EXPECT_EQ(this->probe("\\Device\\CdRom0\\..\\kvr_movie_probe_outside.sfd"), Size(0, 0));
  // The file lies beside the temporary folder, not in it, so the test removes it itself.
  remove((this->dir.path() + "/../kvr_movie_probe_outside.sfd").c_str());
  EXPECT_EQ(this->probe("d:\\.."), Size(0, 0));
  // The name starts with the path of a file that exists, but is 226 characters long. Cut at 127 it
  // still ends in a run of z, so it must not match x.sfd.
  std::string longname = "\\Device\\CdRom0\\Movie\\x.sfd" + std::string(200, 'z');
  this->probe(longname);
  std::string logged = "d3d: movie " + longname.substr(0, 127) + ": picture 0x0";
  EXPECT_TRUE(log.has(logged));
}

TYPED_TEST(D3dMovieProbe, TheMovieRectangleFollowsThePlayersQuad) {
  constexpr int P = TestFixture::kProgram;
  // pre-transformed, diffuse, one set: x, y, z, rhw, diffuse, u, v (28 bytes)
  auto quad = [&](float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1) {
    std::vector<uint32_t> w;
    // Corner order is top left, top right, bottom left, bottom right.
    const float xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1}, us[4] = {u0, u1, u0, u1}, vs[4] = {v0, v0, v1, v1};
    for (int i = 0; i < 4; i++)
      w.insert(w.end(), {float_bits(xs[i]), float_bits(ys[i]), 0, float_bits(1), 0xFFFFFFFF, float_bits(us[i]),
                         float_bits(vs[i])});
    return this->lib.words(w);
  };
  // One pointer serves for the whole test because the calls below overwrite the rectangle of the
  // same record.
  FrameRecord *r = this->rec();
  // Size unknown: the quad's width with a 16:9 height.
  d3d_movie_rect<P>(0x144, quad(-0.5f, -0.5f, 639.5f, 479.5f, 0, 0, 1, 1), 28, 0, 4);
  ASSERT_TRUE(r->movie_rect_valid);
  EXPECT_FLOAT_EQ(r->movie_rect[0], 0);
  EXPECT_FLOAT_EQ(r->movie_rect[2], 640);
  // Corners are moved by half a pixel, so -0.5 to 639.5 becomes 0 to 640. The height is then 640 *
  // 9 / 16 = 360, not the 480 of the quad.
  EXPECT_FLOAT_EQ(r->movie_rect[3], 360);
  // Known size and texel coordinates: where the whole 720 x 405 picture would lie.
  this->file("Movie/op.sfd", 720, 416);
  this->probe("\\Device\\CdRom0\\Movie\\op.sfd");
  // The texture coordinates cover exactly the 720 x 405 picture, so the rectangle is the quad
  // itself after the half-pixel shift: 59.5 to 419.5 becomes 60 to 420.
  d3d_movie_rect<P>(0x144, quad(-0.5f, 59.5f, 639.5f, 419.5f, 0, 0, 720, 405), 28, 0, 4);
  EXPECT_FLOAT_EQ(r->movie_rect[0], 0);
  EXPECT_FLOAT_EQ(r->movie_rect[1], 60);
  EXPECT_FLOAT_EQ(r->movie_rect[2], 640);
  EXPECT_FLOAT_EQ(r->movie_rect[3], 420);
  // Coordinates in 0..1 (not texels): the quad again.
  d3d_movie_rect<P>(0x144, quad(99.5f, 9.5f, 419.5f, 200, 0, 0, 1, 1), 28, 0, 4);
  EXPECT_FLOAT_EQ(r->movie_rect[0], 100);
  // The quad's own bottom edge at 200 is ignored: its width of 320 gives a height of 180, so the
  // rectangle ends at 190.
  EXPECT_FLOAT_EQ(r->movie_rect[3], 10 + 320 * 9 / 16.0f);
}

// ---- the audio layer's call of the probe ----

uint32_t probed_name;
int probes;
// Keeps only the address and never reads the name, so the test can pass a number with no string
// behind it.
void spy_probe(uint32_t name) {
  probes++;
  probed_name = name;
}

TYPED_TEST(D3dTargets, TheSpeakerConfigurationHookProbesTheMovieOnlyAtProgramZerosMoviePlayer) {
  constexpr int P = TestFixture::kProgram;
  int32_t audio_3d = 0, volume = 100;
  uint8_t hrtf = 0;
  // Only the probe is replaced by a spy; the game folder callback is carried over from the current
  // set. The struct is local, so it is uninstalled before the test returns.
  const AudioCallbacks audio = {&audio_3d, &hrtf, &volume, audio_callbacks()->game_folder, spy_probe};
  audio_set_callbacks(&audio);
  uint32_t out = this->lib.alloc(4), name = 0x00123450;
  struct Case {
    const char *name;
    uint32_t return_address;
    // The second address is one byte past the first, which shows that the return address is
    // compared exactly. Programs other than 0 expect no probe from either.
    int probes;  // for program 0
  } cases[] = {{"the movie player", 0x687E9, 1}, {"any other caller", 0x687EA, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Arguments begin at ESP+4, so the seventh word is at 4 + 6 * 4 = 0x1C, where the name is
    // looked for. Only the first two words are arguments, hence 12 bytes popped and not 32.
    probes = 0, probed_name = 0;
    // [ESP+4] object, [ESP+8] out, and the player's frame holds the name at [ESP+0x1C]
    ASSERT_TRUE(call_hook(dsound_hook_GetSpeakerConfig<P>, kStackTop, c.return_address,
                          {0x00200000, out, 0, 0, 0, 0, name}, 12, 0u));
    EXPECT_EQ(probes, P == 0 ? c.probes : 0);
    if (probes) {
      EXPECT_EQ(probed_name, name);
    }
  }
  audio_set_callbacks(nullptr);
}

}  // namespace
