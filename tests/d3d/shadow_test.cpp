// Device creation and the device shadow: the presentation parameters' case table, the back-buffer
// notes, the pixel-shader log, the constants' written flags, arguments out of range, and the end of
// the process when graphics cannot start.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "d3d_fixture.h"
#include "support/hook_call.h"
#include "support/log_capture.h"

namespace {

// The typed tests here run once for each program and drive the device hooks as guest code would. A
// spy is bound in place of a hook's translation, call_hook lays the arguments on the guest stack
// and checks the bytes popped, and the test then reads the device shadow, the captured log and the
// spy's call count. bind_spy has to come before each call whose count is checked, because it
// starts that count again. Graphics never really start: the seams below answer for the renderer
// and for the message box, and the last test uses a failing pair to follow the path that ends the
// process.
template <typename P>
using D3dShadow = D3dTest<P>;
TYPED_TEST_SUITE(D3dShadow, Programs);

// The start seam: the size asked for, kept as the back buffer's as a started renderer keeps it.
uint32_t asked_width, asked_height;
// Counted rather than flagged, so that a second start within one CreateDevice would show.
int asked;
bool spy_start(uint32_t width, uint32_t height) {
  asked++;
  asked_width = width, asked_height = height;
  gfx_set_back_buffer_size((int32_t)width, (int32_t)height);
  // Success lets the hook go on to its translation.
  return true;
}
void no_box(uint32_t, const char *, const char *) {}
const D3dStartSeams spy_seams = {spy_start, no_box};

// One row of the case table: the first fields go into guest memory, the later ones are what the
// shadow, the log and the start seam must show.
struct Presentation {
  const char *name;
  bool given;  // presentation parameters at all
  int32_t width, height;
  uint32_t interval_word;
  // Derived from interval_word: 0 and 1 give 1, 0x12 gives 2, 4 gives 3, 8 gives 4 and 0x80000000
  // gives 0. The 0x10 bit makes no difference, so 0x14 is kept as 3 just like 4.
  uint32_t kept;  // the interval after the call
  // A width or height that is not positive replaces the whole size, not just the bad half: 0x576
  // and 720x-1 both become 640x480.
  uint32_t want_width, want_height;
};

TYPED_TEST(D3dShadow, CreateDeviceStartsGraphicsWithThePresentationParameters) {
  constexpr int P = TestFixture::kProgram;
  const Presentation cases[] = {
      {"interval two", true, 640, 480, 0x12, 2, 640, 480},
      {"immediate", true, 1280, 720, 0x80000000, 0, 1280, 720},
      {"default", true, 640, 480, 0, 1, 640, 480},
      {"one", true, 640, 480, 1, 1, 640, 480},
      {"three", true, 640, 480, 4, 3, 640, 480},
      {"three, immediate bit", true, 640, 480, 0x14, 3, 640, 480},
      {"four", true, 640, 480, 8, 4, 640, 480},
      {"four, immediate bit", true, 640, 480, 0x18, 4, 640, 480},
      {"width 0", true, 0, 576, 0x12, 2, 640, 480},
      {"negative height", true, 720, -1, 0x12, 2, 640, 480},
      {"none", false, 0, 0, 0, 3, 640, 480},
  };
  // Installed once for all cases: d3d_reset_for_test leaves the seams in place, as the count of
  // one start in every case shows.
  d3d_set_start_seams_for_test(&spy_seams);
  for (const Presentation &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has to begin as a first device creation, without the interval or back buffer of
    // the case before.
    d3d_reset_for_test<P>();
    // Three is used because the default is 1, so an interval that was kept can be told from one
    // that was set to the default.
    this->shadow().presentation_interval = 3;  // kept when no parameters come
    this->bind_spy(D3D_HOOK_CreateDevice);
    uint32_t pp = 0;
    if (c.given) {
      pp = this->lib.alloc(64);
      guest_write32(pp, (uint32_t)c.width);
      // A height of -1 is stored as 0xFFFFFFFF, so it is only seen as negative if the hook reads
      // the word as signed.
      guest_write32(pp + 4, (uint32_t)c.height);
      // The format, multisample and flags words all differ, so the log line checked below also
      // proves that each was read from its own offset.
      guest_write32(pp + 8, 0x14);
      guest_write32(pp + 16, 0x11);
      guest_write32(pp + 36, 0x2);
      guest_write32(pp + 48, c.interval_word);
    }
    LogCapture log;
    asked = 0;
    // The 28 bytes popped are the return address and six arguments: 4 + 6 * 4.
    EXPECT_TRUE(call_hook(d3d_hook_CreateDevice<P>, kStackTop, kReturn, {0, 1, 0, 0x40, pp, 0x00C00000}, 28,
                          TranslationSpy::eax));
    EXPECT_EQ(TranslationSpy::calls, 1);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(asked_width, c.want_width);
    EXPECT_EQ(asked_height, c.want_height);
    EXPECT_EQ(this->shadow().presentation_interval, c.kept);
    char line[128];
    snprintf(line, sizeof line, "d3d: CreateDevice, back buffer %ux%u, presentation interval %u", c.want_width,
             c.want_height, c.kept);
    EXPECT_TRUE(log.has(line)) << log.joined();
    // Compared with c.given, so the line must be there when parameters came and must be missing
    // when they did not.
    EXPECT_EQ(log.has("d3d: back buffer format 0x14, multisample 0x11, flags 0x2"), c.given) << log.joined();
    int32_t w, h;
    // No colour target has been set since the reset, so the render target's size is the back
    // buffer's.
    d3d_render_target_size<P>(&w, &h);
    EXPECT_EQ((uint32_t)w, c.want_width);
    EXPECT_EQ((uint32_t)h, c.want_height);
  }
}

// After the translation made the device, its three back buffers are noted and a colour target set
// to one of them earlier becomes the back buffer again.
TYPED_TEST(D3dShadow, CreateDeviceNotesTheBackBuffersAndResetsTheColourTarget) {
  constexpr int P = TestFixture::kProgram;
  d3d_set_start_seams_for_test(&spy_seams);
  uint32_t device = this->lib.device(), bb[3];
  for (uint32_t i = 0; i < 3; i++) {
    bb[i] = this->lib.surface(0x03000000 + 0x100000 * i, 0x00002900, 0);
    // The spy creates no device, so the back buffers the hook looks up after the translation must
    // already be in guest memory.
    guest_write32(device + D3D_DEVICE_BACK_BUFFERS + 4 * i, bb[i]);
  }
  // This is the data address of the second back buffer, 0x03000000 + 0x100000. The size differs
  // from that surface's 0, so the match cannot depend on it.
  this->shadow().colour_target = {0x03100000, 0x00002900, 0x1234};
  this->bind_spy(D3D_HOOK_CreateDevice);
  LogCapture log;
  EXPECT_TRUE(call_hook(d3d_hook_CreateDevice<P>, kStackTop, kReturn, {0, 1, 0, 0x40, 0, 0}, 28));
  for (uint32_t i = 0; i < 3; i++) {
    char line[96];
    snprintf(line, sizeof line, "d3d: back buffer %u: surface 0x%08x data 0x%08x", i, bb[i], 0x03000000 + 0x100000 * i);
    EXPECT_TRUE(log.has(line)) << log.joined();
  }
  EXPECT_EQ(this->shadow().back_buffer_count, 3u);
  const SurfaceRef &t = this->shadow().colour_target;
  // A SurfaceRef with all three words 0 stands for the back buffer; OR-ing them checks the three
  // at once.
  EXPECT_EQ(t.address | t.format | t.size, 0u);
  FrameRecord *r = gfx_current_record();
  // The change of target must also reach the frame's command list. ASSERT stops the test here if
  // the list is empty, before commands[0] is read.
  ASSERT_EQ(r->command_count, 1u);
  EXPECT_EQ(r->commands[0].kind, FRAME_TARGET);
  EXPECT_EQ(r->commands[0].colour.address, 0u);

  // A target that is no back buffer stays as it is.
  this->shadow().colour_target = {0x02000000, 0x00002900, 0x1234};
  this->bind_spy(D3D_HOOK_CreateDevice);
  EXPECT_TRUE(call_hook(d3d_hook_CreateDevice<P>, kStackTop, kReturn, {0, 1, 0, 0x40, 0, 0}, 28));
  EXPECT_EQ(this->shadow().colour_target.address, 0x02000000u);
  EXPECT_EQ(this->shadow().back_buffer_count, 3u);  // the same three again
}

// The shadow has room for eight back buffers, numbered 0 to 7. Nine surfaces are returned, each of
// them twice, so both the limit and the skipping of repeats are covered.
TYPED_TEST(D3dShadow, ANinthBackBufferIsNeitherNotedNorLogged) {
  constexpr int P = TestFixture::kProgram;
  LogCapture log;
  for (uint32_t i = 0; i < 9; i++) {
    this->bind_spy(D3D_HOOK_get_back_buffer);
    TranslationSpy::eax = this->lib.surface(0x03000000 + 0x1000 * i);
    EXPECT_TRUE(call_hook(d3d_hook_get_back_buffer<P>, kStackTop, kReturn, {}, 4, TranslationSpy::eax));
    EXPECT_TRUE(call_hook(d3d_hook_get_back_buffer<P>, kStackTop, kReturn, {}, 4));  // the same again
    hooked_unbind<P>();
  }
  // The spy's eax is static and outlives this test, so the last surface address is not left in it.
  TranslationSpy::eax = 0x7A7A0001;
  EXPECT_EQ(this->shadow().back_buffer_count, 8u);
  EXPECT_EQ(log.count_prefix("d3d: back buffer "), 8);
  EXPECT_EQ(log.count("d3d: back buffer 7: "), 1);
  EXPECT_EQ(log.count("d3d: back buffer 8: "), 0);
  // Surfaces: the back buffer for a noted one and for one sharing its data, else the words.
  uint32_t noted = this->shadow().back_buffer[2], twin = this->lib.surface(0x03002000, 7, 9),
           other = this->lib.surface(0x02000000, 0x00000600, 0x3FF);
  // The twin is a different surface whose data address, 0x03002000, is that of back buffer 2. Its
  // format 7 and size 9 would show in the result if it were not recognised. Surface address 0
  // means the back buffer as well.
  for (uint32_t s : {0u, noted, twin}) {
    SurfaceRef r = d3d_surface_ref<P>(s);
    EXPECT_EQ(r.address | r.format | r.size, 0u) << s;
  }
  SurfaceRef r = d3d_surface_ref<P>(other);
  EXPECT_EQ(r.address, 0x02000000u);
  EXPECT_EQ(r.format, 0x600u);
  EXPECT_EQ(r.size, 0x3FFu);
}

TYPED_TEST(D3dShadow, PixelShadersAreLoggedOnceEachUpToSixtyFourAndAlwaysBecomeCurrent) {
  constexpr int P = TestFixture::kProgram;
  uint32_t words[D3D_PS_DEFINITION_WORDS];
  // Each word holds 0x100 plus its index, so a logged value tells its place: word 50 prints as
  // 00000132.
  for (uint32_t i = 0; i < D3D_PS_DEFINITION_WORDS; i++) words[i] = 0x100 + i;
  uint32_t first = this->lib.pixel_shader(words);
  LogCapture log;
  auto set = [&](uint32_t handle) {
    this->bind_spy(D3D_HOOK_set_pixel_shader);
    EXPECT_TRUE(call_hook(d3d_hook_set_pixel_shader<P>, kStackTop, kReturn, {handle}, 8, TranslationSpy::eax));
    EXPECT_EQ(TranslationSpy::calls, 1);
    hooked_unbind<P>();
  };
  set(first);
  char line[128];
  snprintf(line, sizeof line, "d3d: pixel shader 0x%08x set (1 distinct so far), definition:", first);
  EXPECT_TRUE(log.has(line)) << log.joined();
  EXPECT_TRUE(log.has("  ps[ 0] 00000100 00000101 00000102 00000103 00000104 00000105 00000106 00000107 "
                      "00000108 00000109"))
      << log.joined();
  EXPECT_TRUE(log.has("  ps[50] 00000132 00000133 00000134 00000135 00000136 00000137 00000138 00000139 "
                      "0000013a 0000013b"))
      << log.joined();
  // Ten words go on a line, so six lines cover words 0 to 59.
  EXPECT_EQ(log.count_prefix("  ps["), 6);
  set(0);
  set(first);  // listed already
  // With the first shader these 64 handles make 65 distinct ones, one more than the log takes.
  for (uint32_t i = 1; i < 65; i++) set(0x00C00000 + 16 * i);
  EXPECT_EQ(log.count_prefix("d3d: pixel shader "), 64);
  EXPECT_EQ(log.count("(64 distinct so far)"), 1);
  // The last handle, 0x00C00400, is the one that was not logged, yet it is current.
  EXPECT_EQ(this->shadow().pixel_shader, 0x00C00000u + 16 * 64);
  EXPECT_EQ(this->shadow().pixel_shader_count, 64u);
}

// Setting a pixel shader, the same one too, clears every written flag; constants copy as far as
// register 15 with a count that cannot wrap, from a range that is guest memory.
TYPED_TEST(D3dShadow, PixelShaderConstantsAreCopiedWithinTheSixteenRegisters) {
  constexpr int P = TestFixture::kProgram;
  D3dDeviceShadow &s = this->shadow();
  uint32_t end_data = kRam - 32;  // two registers' worth at the end of guest memory
  // The values start at 1 because an untouched register reads 0 after the clearing below.
  for (uint32_t i = 0; i < 8; i++) guest_write32(end_data + 4 * i, float_bits(1.0f + (float)i));
  uint32_t data = this->lib.alloc(16 * 16);
  for (uint32_t i = 0; i < 64; i++) guest_write32(data + 4 * i, float_bits((float)i));
  // The count is cut to the registers left before the data range is checked: from register 14 a
  // count of 0xFFFFFFFF becomes 2, whose 32 bytes just fit at end_data. From 13, three registers
  // need 48 bytes, and then none is copied, not even the two that would fit. 0xFFFFFFF0 + 0x20
  // wraps to 0x10, which would pass for an end within the sixteen registers, so the start has to
  // be checked by itself.
  const struct {
    const char *name;
    uint32_t reg, data, count;
    uint32_t first, n;  // registers written
  } cases[] = {
      {"four", 2, data, 4, 2, 4},
      {"a wild count from 14", 14, end_data, 0xFFFFFFFF, 14, 2},
      {"a count that wraps 32 bits", 0xFFFFFFF0, data, 0x20, 0, 0},
      {"register 16", 16, data, 1, 0, 0},
      {"count 0", 3, data, 0, 0, 0},
      {"no data", 3, 0, 1, 0, 0},
      {"data past guest memory", 13, end_data, 3, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    this->bind_spy(D3D_HOOK_set_pixel_shader);
    // The handle is the same in every round, so from the second case on this shows that setting
    // the current shader again clears the flags.
    EXPECT_TRUE(call_hook(d3d_hook_set_pixel_shader<P>, kStackTop, kReturn, {0x00C00000}, 8));
    for (uint8_t f : s.ps_written) ASSERT_EQ(f, 0);
    // Cleared by hand, so that values copied in one case cannot be mistaken for the next one's.
    memset(s.ps_constant, 0, sizeof s.ps_constant);
    this->bind_spy(D3D_HOOK_set_pixel_shader_constant);
    EXPECT_TRUE(call_hook(d3d_hook_set_pixel_shader_constant<P>, kStackTop, kReturn, {c.reg, c.data, c.count}, 16,
                          TranslationSpy::eax));
    EXPECT_EQ(TranslationSpy::calls, 1);
    for (uint32_t r = 0; r < 16; r++) {
      bool written = r >= c.first && r < c.first + c.n;
      EXPECT_EQ(s.ps_written[r], written) << r;
      // Register r comes from 16 * (r - first) bytes into the data: in the case from 14, register
      // 15 reads end_data + 16, which holds 5.0.
      float want = written ? guest_read_f32(c.data + 16 * (r - c.first)) : 0.0f;
      EXPECT_EQ(s.ps_constant[r][0], want) << r;
      if (written) {
        EXPECT_EQ(s.ps_constant[r][3], guest_read_f32(c.data + 16 * (r - c.first) + 12)) << r;
      }
    }
  }
}

// Transforms become identity on first use; material, viewport, textures, streams, indices and the
// vertex shader are kept; arguments out of range are ignored while the translation still runs.
TYPED_TEST(D3dShadow, TheStateHooksKeepWhatTheyWereGivenAndIgnoreWhatIsOutOfRange) {
  constexpr int P = TestFixture::kProgram;
  D3dDeviceShadow &s = this->shadow();
  // A matrix takes 16 of the 17 floats; the material needs the last one, 26.0, for its power.
  uint32_t matrix = this->lib.alloc(68);
  for (uint32_t i = 0; i < 17; i++) guest_write32(matrix + 4 * i, float_bits(10.0f + (float)i));
  auto run = [&](D3dHook hook, GuestFn fn, std::vector<uint32_t> args) {
    this->bind_spy(hook);
    EXPECT_TRUE(call_hook(fn, kStackTop, kReturn, args, 4 + 4 * (uint32_t)args.size(), TranslationSpy::eax));
    EXPECT_EQ(TranslationSpy::calls, 1) << d3d_hook_names[hook];
    hooked_unbind<P>();
  };
  // Index 10 is out of range, so the matrix is dropped, but the call still counts as the first use
  // and fills in the identities.
  run(D3D_HOOK_set_transform, d3d_hook_set_transform<P>, {10, matrix});
  EXPECT_TRUE(s.transforms_ready);
  for (uint32_t t = 0; t < D3D_TRANSFORMS; t++)
    for (uint32_t i = 0; i < 16; i++) ASSERT_EQ(s.transform[t][i], i % 5 == 0 ? 1.0f : 0.0f) << t << " " << i;
  run(D3D_HOOK_set_transform, d3d_hook_set_transform<P>, {6, matrix});
  EXPECT_EQ(s.transform[6][0], 10.0f);
  EXPECT_EQ(s.transform[6][15], 25.0f);
  EXPECT_EQ(s.transform[0][0], 1.0f);

  run(D3D_HOOK_set_material, d3d_hook_set_material<P>, {matrix});
  EXPECT_EQ(s.material.diffuse[0], 10.0f);
  EXPECT_EQ(s.material.emissive[3], 25.0f);
  EXPECT_EQ(s.material.power, 26.0f);
  // A null material leaves the previous one whole, and a null viewport below does the same.
  run(D3D_HOOK_set_material, d3d_hook_set_material<P>, {0});
  EXPECT_EQ(s.material.power, 26.0f);

  uint32_t vp = this->lib.words({8, 16, 320, 240, float_bits(0.25f), float_bits(0.75f)});
  EXPECT_FALSE(s.viewport_set);
  run(D3D_HOOK_set_viewport, d3d_hook_set_viewport<P>, {vp});
  EXPECT_TRUE(s.viewport_set);
  EXPECT_EQ(s.viewport.width, 320u);
  EXPECT_EQ(s.viewport.max_z, 0.75f);
  run(D3D_HOOK_set_viewport, d3d_hook_set_viewport<P>, {0});
  EXPECT_TRUE(s.viewport_set);

  run(D3D_HOOK_set_texture, d3d_hook_set_texture<P>, {3, 0x00C01000});
  // Stage 4 is one past the last stage, just as stream 16 below is one past the last stream.
  run(D3D_HOOK_set_texture, d3d_hook_set_texture<P>, {4, 0x00C02000});
  EXPECT_EQ(s.stage_texture[3], 0x00C01000u);
  for (uint32_t t : {0u, 1u, 2u}) EXPECT_EQ(s.stage_texture[t], 0u);

  uint32_t vb = this->lib.surface(0x01234560);
  run(D3D_HOOK_set_stream_source, d3d_hook_set_stream_source<P>, {0, vb, 32});
  run(D3D_HOOK_set_stream_source, d3d_hook_set_stream_source<P>, {15, 0x00C03000, 12});
  run(D3D_HOOK_set_stream_source, d3d_hook_set_stream_source<P>, {16, 0x00C04000, 8});
  // Stream 0 is kept twice, in its own pair of fields and in entry 0 of the arrays, and both must
  // agree.
  EXPECT_EQ(s.stream0_buffer, vb);
  EXPECT_EQ(s.stream0_stride, 32u);
  EXPECT_EQ(s.stream_buffer[0], vb);
  EXPECT_EQ(s.stream_buffer[15], 0x00C03000u);
  EXPECT_EQ(s.stream_stride[15], 12u);
  // The address is the buffer's data word with the top bit set: 0x01234560 becomes 0x81234560.
  EXPECT_EQ(d3d_stream0_address<P>(), 0x81234560u);

  run(D3D_HOOK_set_indices, d3d_hook_set_indices<P>, {0x00C05000, 100});
  EXPECT_EQ(s.base_vertex_index, 100u);
  run(D3D_HOOK_set_vertex_shader, d3d_hook_set_vertex_shader<P>, {0x00C06001});
  EXPECT_EQ(s.vertex_shader, 0x00C06001u);
}

TYPED_TEST(D3dShadow, NoStreamZeroBufferGivesNoStreamAddress) {
  // With no buffer the result is a plain 0, not 0x80000000, so callers can test it for absence.
  EXPECT_EQ(d3d_stream0_address<TestFixture::kProgram>(), 0u);
}

// Graphics that cannot start: the message box's text, then exit code 1.
void box_to_stderr(uint32_t flags, const char *title, const char *text) {
  fprintf(stderr, "box 0x%x [%s] %s\n", flags, title, text);
}
bool no_start(uint32_t, uint32_t) { return false; }
const D3dStartSeams failing_seams = {no_start, box_to_stderr};

TYPED_TEST(D3dShadow, GraphicsThatCannotStartEndTheProcessAfterTheMessageBox) {
  constexpr int P = TestFixture::kProgram;
  // In this style the child runs the test again from its start instead of continuing from a bare
  // fork, so the seams and the spy set up before EXPECT_EXIT are set up in the child too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  d3d_set_start_seams_for_test(&failing_seams);
  this->bind_spy(D3D_HOOK_CreateDevice);
  // The hook does not return here, so the stack is laid out with hook_stack and the hook is called
  // directly. The SDL error set first must turn up in brackets in the box's text.
  EXPECT_EXIT(
      {
        SDL_SetError("no Vulkan device");
        hook_stack(kStackTop, kReturn, {0, 1, 0, 0x40, 0, 0});
        d3d_hook_CreateDevice<P>();
      },
      ::testing::ExitedWithCode(1),
      "box 0x10 \\[Kavo Recomp\\] The graphics could not start on this device's GPU, so the game cannot show "
      "anything \\(no Vulkan device\\)\\.\n\nKavo Recomp needs Vulkan 1\\.1\\. The log has the details\\.");
  EXPECT_EQ(TranslationSpy::calls, 0);
}

}  // namespace
