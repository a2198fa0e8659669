// Vertex programs in the Direct3D layer: creation and the slot table, the constant mirror, the
// GPU-or-CPU decision, the viewport constants, the CPU run (serial, pooled and constant-writing)
// and the draws recorded for them.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "d3d/d3d_callbacks.h"
#include "d3d_fixture.h"
#include "gfx/vsh_ready.h"
#include "guest/vsh/vsh.h"
#include "support/hook_call.h"
#include "support/log_capture.h"
#include "support/vsh_asm.h"

namespace {

// A vertex is 12 bytes of position and 4 of colour. The type codes serve the declarations, the
// direct fetches and the expected attribute types alike.
enum : uint32_t {
  kStride = 16,  // FLOAT3 position, D3DCOLOR diffuse
  kFloat3 = 0x32,
  kColour = 0x40,
};

// The callbacks hold pointers to these flags, so a test can switch a path on or off in mid-run
// without installing the callbacks again.
uint8_t gpu_vertex_on, gpu_fixed_on = 0, depth_on = 1;
const char *no_folder() { return ""; }
const D3dCallbacks test_callbacks = {&depth_on, &gpu_vertex_on, &gpu_fixed_on, no_folder, {}, {}, {}, {}};

// The fake renderer upload: the indices to answer in turn, and the calls seen.
std::vector<int32_t> upload_answers;
// Counts every call of the fake upload, refused ones too, and is also the index of the next
// answer.
int uploads;
uint32_t uploaded_count;
bool path_failed;
// When the answers run out it returns -1 but still counts the call, so an upload the test did not
// plan for shows in uploads.
int32_t fake_upload(const VshGpuInstruction *, uint32_t count) {
  uploaded_count = count;
  return uploads < (int)upload_answers.size() ? upload_answers[uploads++] : (uploads++, -1);
}
// Reports a failure only for the vertex-program path; the fixed-function path never fails here.
bool fake_failed(bool fixed_function) { return !fixed_function && path_failed; }
const D3dProgramSeams fake_seams = {fake_upload, fake_failed};

// oPos = (v0 . c0, v0 . c1, v0 . c2, v0 . c3), oD0 = v3, oT0 = v0.
std::vector<uint32_t> transform_program() { return asm_transform_program(); }

// oT0 = c10; c10 = v0 + c10: each vertex sees the sum of the positions before it.
std::vector<uint32_t> accumulating_program() {
  // The read comes before the add on purpose: the other way round, a vertex would see its own
  // position in the sum.
  AsmInsn rd;
  rd.mac = VSH_MAC_MOV, rd.a = asm_c(), rd.const_index = 10, rd.out_mask = 0xF, rd.out_address = VSH_O_T0;
  AsmInsn acc;
  acc.mac = VSH_MAC_ADD, acc.a = asm_v(), acc.c = asm_c(), acc.const_index = 10;
  // Bank 0 sends the result to constant register 10 instead of an output register. This is what
  // makes the decoder mark the program as writing constants.
  acc.out_mask = 0xF, acc.out_bank = 0, acc.out_address = 10;
  AsmInsn pos;
  pos.mac = VSH_MAC_MOV, pos.a = asm_v(), pos.out_mask = 0xF, pos.out_address = VSH_O_POS;
  return asm_program({rd, acc, pos});
}

// A 0x2 token selects the stream, a 0x4 token gives the type in bits 16 and up and the input
// register in the low bits, and all ones ends the list. Offsets add up in token order, which puts
// the colour of v3 at byte 12.
const std::vector<uint32_t> kDeclaration = {0x20000000u, 0x40000000u | kFloat3 << 16 | 0,
                                            0x40000000u | kColour << 16 | 3, 0xFFFFFFFFu};

// c0..c3 rows of the test transform, and the viewport they are drawn into.
const float kRows[4][4] = {{2, 0, 0, 10}, {0, -3, 0, 20}, {0, 0, 0.5f, 0}, {0, 0, 1, 0}};

// Installs the fake upload and the switchable settings, and offers helpers to file programs, fill
// the guest's constant copy and build vertices. Teardown checks that no program is left over.
template <typename P>
struct D3dVertexPrograms : D3dTest<P> {
  static constexpr int kP = P::value;
  // The live count is shared state, so tests compare against its value at the start and not
  // against 0.
  uint32_t live_before = 0;
  bool spec_was = false;

  void SetUp() override {
    D3dTest<P>::SetUp();
    // These are globals that outlive a test, so each one starts from both GPU settings off, no
    // failure and no uploads.
    gpu_vertex_on = 0, path_failed = false, uploads = 0, uploaded_count = 0;
    upload_answers.clear();
    d3d_set_callbacks(&test_callbacks);
    d3d_set_program_seams_for_test(&fake_seams);
    live_before = d3d_vertex_programs_live();
    spec_was = vsh_spec_enabled();
  }
  void TearDown() override {
    vsh_spec_set_enabled(spec_was);
    // The reset must come before the count is compared, because it is what frees the programs
    // still in the slot table.
    d3d_reset_for_test<P::value>();
    EXPECT_EQ(d3d_vertex_programs_live(), live_before) << "the reset frees every filed program";
    // Gives up any worker count a test has forced, so it does not carry over to the next one.
    vsh_pool_force_workers(-1);
    d3d_set_program_seams_for_test(nullptr);
    d3d_set_callbacks(nullptr);
    D3dTest<P>::TearDown();
  }
  // CreateVertexShader(declaration, function, handle out, usage) with the handle already written.
  void create(uint32_t handle, uint32_t function, uint32_t declaration = 0) {
    // The handle-out word is filled in beforehand because the hook files the program under the
    // handle it finds there.
    uint32_t out = this->lib.alloc(4);
    guest_write32(out, handle);
    ASSERT_TRUE(call_hook(d3d_hook_CreateVertexShader<P::value>, kStackTop, kReturn, {declaration, function, out, 0},
                          20));
  }
  // Places the program words in guest memory first. With declared false the declaration address is
  // 0.
  void create(uint32_t handle, const std::vector<uint32_t> &function, bool declared = true) {
    create(handle, this->lib.words(function), declared ? this->lib.words(kDeclaration) : 0);
  }
  // Reads the guest's own copy of the constants: 16 bytes per register, four words each.
  uint32_t constant_copy(uint32_t reg, uint32_t word) {
    return guest_read32(d3d_layouts[P::value].vs_constants + 16 * reg + 4 * word);
  }
  void set_rows() {
    for (uint32_t r = 0; r < 4; r++)
      for (uint32_t k = 0; k < 4; k++)
        guest_write32(d3d_layouts[P::value].vs_constants + 16 * r + 4 * k, float_bits(kRows[r][k]));
  }
  // n vertices: position (i, 2 i, 0.25 i + 1), diffuse 0xFF102030 + i.
  uint32_t vertices(uint32_t n) {
    // The position sums, colours and streams expected further down follow from this pattern, so
    // changing it changes their numbers.
    uint32_t at = this->lib.alloc(kStride * n);
    for (uint32_t i = 0; i < n; i++) {
      uint32_t v = at + kStride * i;
      guest_write32(v, float_bits((float)i));
      guest_write32(v + 4, float_bits(2.0f * (float)i));
      guest_write32(v + 8, float_bits(0.25f * (float)i + 1));
      guest_write32(v + 12, 0xFF102030u + i);
    }
    return at;
  }
  void keep_viewport(uint32_t x, uint32_t y, uint32_t w, uint32_t h, float zmin, float zmax) {
    // Writes the shadow state directly, without a SetViewport call. Without viewport_set the kept
    // values would not count and the back buffer size would be used.
    this->shadow().viewport = {x, y, w, h, zmin, zmax};
    this->shadow().viewport_set = 1;
  }
  FrameRecord *rec() { return gfx_current_record(); }
};
TYPED_TEST_SUITE(D3dVertexPrograms, Programs);

// ---- creation ----

TYPED_TEST(D3dVertexPrograms, TheFunctionHeaderGivesTheWordsRead) {
  constexpr int P = TestFixture::kP;
  // Each function is placed so that its last word is the last of guest memory: one word fewer
  // fits (refused), the counted words fit (loaded or refused by the decoder).
  std::vector<uint32_t> four = transform_program();
  // Cuts the six-instruction program to four: one header word and 4 * 4 instruction words.
  four.resize(4 * 4 + 1);
  // The instruction count is in bits 16 to 23 of the header, here 4.
  four[0] = 0x00042078;
  // Word 16 is the last word of the fourth instruction; its lowest bit marks the end of the
  // program, which the cut has removed.
  four[16] |= 1;
  // The words read are 1 + 4 * count, with the count held at 136: a header with 0x89 = 137 reads 1
  // + 4 * 136 = 545 words. A count of 0 reads the header alone.
  struct Case {
    const char *name;
    uint32_t header;
    uint32_t words;      // placed at the end of memory
    bool filed;
    bool logged;
  } cases[] = {
      {"4 instructions: 17 words", 0x00042078, 17, true, false},
      {"4 instructions with 16 words in memory", 0x00042078, 16, false, true},
      {"above 0x88FFFF: 545 words, then the decoder refuses", 0x00892078, 545, false, true},
      {"below 0x10000: the header alone, refused", 0x00002078, 1, false, true},
  };
  // A new handle for each case, so a lookup cannot find the program filed by an earlier one.
  uint32_t handle = 0x100001;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Ends the function exactly at the end of guest memory, so reading one word too many would
    // leave it. With 16 words the four instructions no longer fit.
    uint32_t at = kRam - 4 * c.words;
    // Words past the small program are zero; the header is then overwritten with the one under
    // test.
    for (uint32_t i = 0; i < c.words; i++) guest_write32(at + 4 * i, i < four.size() ? four[i] : 0);
    guest_write32(at, c.header);
    this->create(handle, at);
    EXPECT_EQ(d3d_find_vertex_shader<P>(handle) != nullptr, c.filed);
    char line[96];
    snprintf(line, sizeof line, "d3d: vertex shader 0x%08x: function header 0x%08x not handled", handle, c.header);
    EXPECT_EQ(log.count(line), c.logged ? 1 : 0);
    if (c.filed) {
      EXPECT_EQ(d3d_find_vertex_shader<P>(handle)->instruction_count, 4u);
    }
    handle += 2;
  }
  // One more than at the start: the refused functions must not leave a half-made program behind.
  EXPECT_EQ(d3d_vertex_programs_live(), this->live_before + 1);
}

TYPED_TEST(D3dVertexPrograms, NothingIsMadeWithoutAHandleOrFunction) {
  constexpr int P = TestFixture::kP;
  uint32_t function = this->lib.words(transform_program());
  this->create(0, function);  // handle 0 at the handle-out address
  // Called directly because create() always supplies a handle-out address, and here that address
  // is 0.
  ASSERT_TRUE(call_hook(d3d_hook_CreateVertexShader<P>, kStackTop, kReturn, {0, function, 0, 0}, 20));
  this->create(0x201, 0u);
  EXPECT_EQ(d3d_vertex_programs_live(), this->live_before);
  EXPECT_EQ(d3d_find_vertex_shader<P>(0x201), nullptr);
}

TYPED_TEST(D3dVertexPrograms, SlotsAreReplacedFilledAndRefusedFreeingWhatTheyDrop) {
  constexpr int P = TestFixture::kP;
  LogCapture log;
  std::vector<uint32_t> program = transform_program();
  this->create(0x301, program);
  VertexProgram *first = d3d_find_vertex_shader<P>(0x301);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->attributes[3].type, (uint8_t)kColour);
  // From here on first points to a freed program and must not be read.
  this->create(0x301, accumulating_program());  // the same handle: replaced, the old one freed
  VertexProgram *second = d3d_find_vertex_shader<P>(0x301);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->writes_constants);
  EXPECT_EQ(d3d_vertex_programs_live(), this->live_before + 1);
  // The replacement stays in the slot of the old one, so a handle never takes up two slots.
  EXPECT_EQ(this->shadow().vertex_shaders[0].handle, 0x301u);

  // Slot 0 already holds 0x301, so 255 more handles fill the table to its 256 slots.
  for (uint32_t i = 1; i < D3D_VERTEX_SHADER_SLOTS; i++) this->create(0x1001 + 2 * i, program);
  EXPECT_EQ(d3d_vertex_programs_live(), this->live_before + 256);
  EXPECT_EQ(log.count("d3d: more than"), 0);
  // With the table full the new program is dropped and freed, not put in place of another one: the
  // live count stays the same and the lookup finds nothing.
  this->create(0x9999, program);  // the 257th handle
  EXPECT_EQ(log.count("d3d: more than 256 vertex shaders"), 1);
  EXPECT_EQ(d3d_find_vertex_shader<P>(0x9999), nullptr);
  EXPECT_EQ(d3d_vertex_programs_live(), this->live_before + 256);
  this->create(0x301, program);  // a filed handle is still replaced
  // The program filed before under this handle wrote constants, so 0 here proves that the
  // replacement took place although the table is full.
  EXPECT_EQ(d3d_find_vertex_shader<P>(0x301)->writes_constants, 0);
  EXPECT_EQ(d3d_vertex_programs_live(), this->live_before + 256);
}

// ---- constants ----

TYPED_TEST(D3dVertexPrograms, ConstantSettersMirrorIntoTheGuestCopy) {
  constexpr int P = TestFixture::kP;
  std::vector<uint32_t> data(16);
  for (uint32_t i = 0; i < 16; i++) data[i] = 0xC0000000u + i;
  uint32_t src = this->lib.words(data);
  // The first word after register 191. Its value is saved to show that no setter writes past the
  // constants.
  const uint32_t copy_end = d3d_layouts[P].vs_constants + 192 * 16;
  uint32_t after = guest_read32(copy_end);
  GuestState &g = guest_state();

  // The register number is passed in ECX and the data address in EDX, so only the return address
  // is popped. Four registers from 190 would reach 193; the copy stops at 191, which leaves 8 of
  // the 16 words.
  g.ecx = 190, g.edx = src;
  ASSERT_TRUE(call_hook(d3d_hook_SetVertexShaderConstant4<P>, kStackTop, kReturn, {}, 4));
  for (uint32_t w = 0; w < 8; w++) EXPECT_EQ(this->constant_copy(190 + w / 4, w % 4), data[w]);
  EXPECT_EQ(guest_read32(copy_end), after) << "registers 190 and 191 only";

  // The source starts 16 bytes in, at data[4], so the values differ from those of the call before.
  g.ecx = 5, g.edx = src + 16;
  ASSERT_TRUE(call_hook(d3d_hook_SetVertexShaderConstant1<P>, kStackTop, kReturn, {}, 4));
  for (uint32_t w = 0; w < 4; w++) EXPECT_EQ(this->constant_copy(5, w), data[4 + w]);
  EXPECT_EQ(this->constant_copy(6, 0), 0u);

  g.ecx = 20, g.edx = src;
  // This setter counts words, not registers, and takes the count from the stack: 6 words fill
  // register 20 and half of 21, and the rest of 21 keeps its zeros.
  ASSERT_TRUE(call_hook(d3d_hook_SetVertexShaderConstantNotInline<P>, kStackTop, kReturn, {6}, 8));
  for (uint32_t w = 0; w < 6; w++) EXPECT_EQ(this->constant_copy(20 + w / 4, w % 4), data[w]);
  EXPECT_EQ(this->constant_copy(21, 2), 0u);

  g.ecx = 192, g.edx = src;  // past the last register
  ASSERT_TRUE(call_hook(d3d_hook_SetVertexShaderConstant4<P>, kStackTop, kReturn, {}, 4));
  EXPECT_EQ(guest_read32(copy_end), after);
  // Only 2 of the 16 words lie inside guest memory. The whole copy is refused, not shortened to
  // the part that fits.
  g.ecx = 30, g.edx = kRam - 8;  // data running off guest memory: nothing copied
  ASSERT_TRUE(call_hook(d3d_hook_SetVertexShaderConstant4<P>, kStackTop, kReturn, {}, 4));
  EXPECT_EQ(this->constant_copy(30, 0), 0u);
}

TYPED_TEST(D3dVertexPrograms, ConstantModeCopiesTwelveWordsToRegisterSixty) {
  constexpr int P = TestFixture::kP;
  const uint32_t source = d3d_layouts[P].constant_mode_source;
  // Thirteen words, one more than is copied: a thirteenth one would turn up in register 63.
  for (uint32_t i = 0; i < 13; i++) guest_write32(source + 4 * i, 0xA0 + i);
  // These modes have the lowest bit set and must copy nothing. They run first, while register 60
  // is still zero; after the other loop a wrong copy could not be seen.
  for (uint32_t mode : {0x1u, 0x11u}) {
    ASSERT_TRUE(call_hook(d3d_hook_SetShaderConstantMode<P>, kStackTop, kReturn, {mode}, 8));
    EXPECT_EQ(this->constant_copy(60, 0), 0u) << mode;
  }
  for (uint32_t mode : {0x0u, 0x10u}) {
    ASSERT_TRUE(call_hook(d3d_hook_SetShaderConstantMode<P>, kStackTop, kReturn, {mode}, 8));
    for (uint32_t w = 0; w < 12; w++) EXPECT_EQ(this->constant_copy(60 + w / 4, w % 4), 0xA0 + w) << mode;
    EXPECT_EQ(this->constant_copy(63, 0), 0u);
  }
}

// ---- GPU or CPU ----

TYPED_TEST(D3dVertexPrograms, TheGpuDecisionFollowsItsStepsAndRetriesAFailedUpload) {
  constexpr int P = TestFixture::kP;
  this->create(0x401, transform_program());
  this->create(0x403, accumulating_program());
  VertexProgram *p = d3d_find_vertex_shader<P>(0x401), *writer = d3d_find_vertex_shader<P>(0x403);
  ASSERT_TRUE(p && writer);
  // -1 means that no upload was tried yet, -2 that the last one was refused, and 0 or more is the
  // index of the uploaded program.
  ASSERT_EQ(p->gpu_index, -1);

  EXPECT_FALSE(d3d_program_on_gpu<P>(p)) << "setting off";
  gpu_vertex_on = 1;
  path_failed = true;
  EXPECT_FALSE(d3d_program_on_gpu<P>(p)) << "the vertex-program path failed";
  path_failed = false;
  EXPECT_FALSE(d3d_program_on_gpu<P>(writer)) << "writes constants";
  // The three refusals above are decided before the upload, so none of them may use up an answer.
  EXPECT_EQ(uploads, 0);

  upload_answers = {-1, 48};
  EXPECT_FALSE(d3d_program_on_gpu<P>(p)) << "upload refused";
  EXPECT_EQ(p->gpu_index, -2);
  EXPECT_EQ(uploaded_count, 6u);
  EXPECT_TRUE(d3d_program_on_gpu<P>(p)) << "tried again at the next draw";
  EXPECT_EQ(p->gpu_index, 48);
  EXPECT_TRUE(d3d_program_on_gpu<P>(p)) << "already uploaded";
  // Two uploads for three calls: the third relies on the kept index.
  EXPECT_EQ(uploads, 2);
  gpu_vertex_on = 0;
  EXPECT_FALSE(d3d_program_on_gpu<P>(p)) << "setting off wins over an uploaded program";
}

TYPED_TEST(D3dVertexPrograms, ViewportConstantsWithAndWithoutAKeptViewport) {
  constexpr int P = TestFixture::kP;
  // Only x, y and z of registers 58 and 59 are replaced by the viewport, so a w written by the
  // game has to survive.
  guest_write32(d3d_layouts[P].vs_constants + 16 * 58 + 12, float_bits(7.0f));  // w untouched
  guest_write32(d3d_layouts[P].vs_constants + 16 * 100, float_bits(3.5f));
  float scale[3], offset[3], depth;
  d3d_program_viewport<P>(scale, offset, &depth);  // the 640 x 480 back buffer
  // The pointer stays good over the later viewport calls, which refill the same array; the checks
  // on c below rely on that.
  const float (*c)[4] = d3d_program_constants<P>();
  // The scale is half the width, minus half the height, and the depth range times 16777215, which
  // is 2^24 - 1. The offset is the centre plus 0.53125.
  const float want_scale[3] = {320, -240, 16777215}, want_offset[3] = {320.53125f, 240.53125f, 0};
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(scale[k], want_scale[k]);
    EXPECT_EQ(offset[k], want_offset[k]);
    EXPECT_EQ(c[58][k], want_scale[k]);
    EXPECT_EQ(c[59][k], want_offset[k]);
  }
  EXPECT_EQ(c[58][3], 7.0f);
  EXPECT_EQ(c[100][0], 3.5f);
  EXPECT_EQ(depth, 16777215.0f);

  this->keep_viewport(10, 20, 100, 50, 0.25f, 0.75f);
  d3d_program_viewport<P>(scale, offset, &depth);
  // Offsets are the corner plus half the size plus 0.53125: 10 + 50 gives 60.53125 and 20 + 25
  // gives 45.53125. The depth offset is the near value, 0.25 * 16777215.
  const float kept_scale[3] = {50, -25, 0.5f * 16777215}, kept_offset[3] = {60.53125f, 45.53125f, 0.25f * 16777215};
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(c[58][k], kept_scale[k]);
    EXPECT_EQ(c[59][k], kept_offset[k]);
  }
  this->keep_viewport(0, 0, 100, 50, 0.5f, 0.5f);  // zero depth range: depth scale 1
  d3d_program_viewport<P>(scale, offset, &depth);
  EXPECT_EQ(scale[2], 0.0f);
  // The depth scale is used as a divisor, so a range of zero gives 1 here while the z scale itself
  // stays 0.
  EXPECT_EQ(depth, 1.0f);
}

// ---- the CPU run ----

TYPED_TEST(D3dVertexPrograms, ATransformProgramsVerticesAreComputedByHand) {
  constexpr int P = TestFixture::kP;
  this->create(0x501, transform_program());
  this->set_rows();
  // Gives a scale of 100 and -50 and an offset of 100.53125 and 50.53125, the numbers used in the
  // working below.
  this->keep_viewport(0, 0, 200, 100, 0, 1);
  VertexProgram *p = d3d_find_vertex_shader<P>(0x501);
  uint32_t at = this->vertices(3);
  CpuVertex out[3];
  ASSERT_TRUE(d3d_run_programs_cpu<P>(p, at, kStride, 0, 3, out));
  // Vertex 2: v0 = (2, 4, 1.5, 1): oPos = (2*2 + 10, -3*4 + 20, 0.75, 1.5).
  // Undone: x = (14 - 100.53125) / 100 * 1.5, y = (8 - 50.53125) / -50 * 1.5, z = 0.75 / 16777215 * 1.5.
  const CpuVertex &v = out[2];
  EXPECT_FLOAT_EQ(v.x, (14 - 100.53125f) / 100 * 1.5f);
  EXPECT_FLOAT_EQ(v.y, (8 - 50.53125f) / -50 * 1.5f);
  EXPECT_FLOAT_EQ(v.z, 0.75f / 16777215 * 1.5f);
  // The fourth row passes z through as w, so w is vertex 2's z: 0.25 * 2 + 1 = 1.5.
  EXPECT_EQ(v.w, 1.5f);
  EXPECT_EQ(v.diffuse, 0xFF102032u);
  EXPECT_EQ(v.tc[0][0], 2.0f);
  EXPECT_EQ(v.tc[0][1], 4.0f);
  EXPECT_EQ(v.tc[0][2], 1.5f);
  EXPECT_EQ(v.tc[0][3], 1.0f) << "FLOAT3 reads w as 1";

  // The same as the interpreter gives for the fetched inputs, converted.
  float inputs[16][4] = {}, outputs[16][4], constants[192][4] = {};
  // A copy of its own, so the interpreter runs below work on the same constants without touching
  // those of the layer.
  memcpy(constants, d3d_program_constants<P>(), sizeof constants);
  for (int i = 0; i < 3; i++) {
    // Inputs the declaration does not supply read as 0, 0, 0, 1. They are reset for each vertex,
    // as a fetch may leave components unwritten.
    for (auto &r : inputs) r[0] = r[1] = r[2] = 0, r[3] = 1;
    kvr_vsh_fetch(kFloat3, guest_host_ptr(at + kStride * i), inputs[0]);
    kvr_vsh_fetch(kColour, guest_host_ptr(at + kStride * i + 12), inputs[3]);
    vsh_run_vertex(p, inputs, constants, outputs);
    const float scale[3] = {100, -50, 16777215}, offset[3] = {100.53125f, 50.53125f, 0};
    float clip[4];
    // The program gives screen positions; this takes the viewport back out of them, as the CPU run
    // does before it stores a vertex.
    vsh_clip_from_screen(outputs[VSH_O_POS], scale, offset, clip);
    // Compares 16 bytes from x on, so x, y, z and w must stay next to each other in CpuVertex.
    EXPECT_EQ(0, memcmp(&out[i].x, clip, 16)) << i;
  }
}

TYPED_TEST(D3dVertexPrograms, PooledRunsEqualTheSerialOneBitForBit) {
  constexpr int P = TestFixture::kP;
  this->create(0x601, transform_program());
  this->set_rows();
  VertexProgram *p = d3d_find_vertex_shader<P>(0x601);
  const uint32_t n = 10000;
  uint32_t at = this->vertices(n);
  std::vector<CpuVertex> serial(n), pooled(n);
  // No workers: the calling thread computes the reference result alone.
  vsh_pool_force_workers(0);
  ASSERT_TRUE(d3d_run_programs_cpu<P>(p, at, kStride, 0, n, serial.data()));
  vsh_pool_force_workers(3);
  // Filled with a value the run does not leave, so a vertex skipped between two workers' shares
  // shows up in the comparison. Whole structures are compared, which means that unused fields must
  // be written too.
  memset(pooled.data(), 0xEE, n * sizeof(CpuVertex));
  ASSERT_TRUE(d3d_run_programs_cpu<P>(p, at, kStride, 0, n, pooled.data()));
  EXPECT_EQ(0, memcmp(serial.data(), pooled.data(), n * sizeof(CpuVertex)));
  EXPECT_EQ(serial[n - 1].diffuse, 0xFF102030u + n - 1);
}

TYPED_TEST(D3dVertexPrograms, AConstantWritingProgramSeesItsOwnWritesInOrder) {
  constexpr int P = TestFixture::kP;
  this->create(0x701, accumulating_program());
  VertexProgram *p = d3d_find_vertex_shader<P>(0x701);
  const uint32_t n = 1000;
  uint32_t at = this->vertices(n);
  std::vector<CpuVertex> out(n);
  // Workers are offered on purpose: a program that writes constants depends on vertex order, so it
  // has to give the serial result even then.
  vsh_pool_force_workers(3);
  ASSERT_TRUE(d3d_run_programs_cpu<P>(p, at, kStride, 0, n, out.data()));
  // Vertex i sees 0 + 1 + ... + (i - 1) = i * (i - 1) / 2; for i = 111 that is 6105. The sums stay
  // far below 2^24, so floats hold them exactly.
  for (uint32_t i = 0; i < n; i += 111) EXPECT_EQ(out[i].tc[0][0], (float)(i * (i - 1) / 2)) << i;
  EXPECT_EQ(out[n - 1].tc[0][0], (float)((n - 1) * (n - 2) / 2));
}

TYPED_TEST(D3dVertexPrograms, AStreamOutsideGuestMemoryIsRefused) {
  constexpr int P = TestFixture::kP;
  this->create(0x801, transform_program());
  VertexProgram *p = d3d_find_vertex_shader<P>(0x801);
  CpuVertex out[4];
  // Room for two vertices but three are asked for: the run is refused as a whole.
  EXPECT_FALSE(d3d_run_programs_cpu<P>(p, kRam - 2 * kStride, kStride, 0, 3, out));
  // In 32 bits, 0x1000 + 0x7FFFFFFF * 16 wraps round to 0x0FF0, which looks like a good address.
  // The range check must therefore not be done in wrapping arithmetic.
  EXPECT_FALSE(d3d_run_programs_cpu<P>(p, 0x1000, kStride, 0x7FFFFFFF, 3, out));
  // The third vertex ends exactly at the end of guest memory, which is still allowed.
  EXPECT_TRUE(d3d_run_programs_cpu<P>(p, kRam - 3 * kStride, kStride, 0, 3, out));
}

TYPED_TEST(D3dVertexPrograms, ADrawLatchesTheNormalOfItsProgramsRegisterTwo) {
  constexpr int P = TestFixture::kP;
  // v0 FLOAT3 from stream 0, v2 FLOAT3 from stream 1 (a buffer of its own, stride 12).
  const std::vector<uint32_t> declaration = {0x20000000u, 0x40000000u | kFloat3 << 16 | 0, 0x20000001u,
                                             0x40000000u | kFloat3 << 16 | 2, 0xFFFFFFFFu};
  this->create(0xB01, this->lib.words(transform_program()), this->lib.words(declaration));
  const uint32_t normals = 0x80B00000;  // a buffer's data word | 0x80000000
  // The buffer lies in a separate address window, so that range needs both host memory behind it
  // and an entry among the guest windows before it can be written.
  ASSERT_TRUE(this->memory.back(normals, 1u << 20));
  ASSERT_TRUE(guest_window_add(normals, 1u << 20, nullptr));
  for (uint32_t i = 0; i < 12; i++) guest_write32(normals + 4 * i, float_bits(0.5f * (float)i));
  // The surface stores the address without the D3D_DATA_TO_GUEST bit, which the layer puts back
  // when it follows the stream.
  uint32_t buffer = this->lib.surface(normals & ~D3D_DATA_TO_GUEST);
  this->shadow().stream_buffer[1] = buffer;
  this->shadow().stream_stride[1] = 12;
  this->shadow().vertex_shader = 0xB01;
  uint32_t at = this->vertices(4);
  const uint32_t idx[2] = {0, 2};
  // The last index is 2 and the base vertex 1, so vertex 3 is latched: 3 * 12 = 36 bytes in, which
  // is word 9 with the value 9 * 0.5 = 4.5.
  d3d_latch_last_vertex<P>(at, kStride, 1, idx, 2);  // vertex 1 + 2: normal words 9..11
  const float *n = d3d_latched_normal<P>();
  EXPECT_EQ(n[0], 4.5f);
  EXPECT_EQ(n[1], 5.0f);
  EXPECT_EQ(n[2], 5.5f);
  // Vertex 3 would now be 0x30000000 bytes past the buffer. The latch keeps the old normal, and n
  // still points to it.
  this->shadow().stream_stride[1] = 0x10000000;  // the normal lies outside guest memory: kept
  d3d_latch_last_vertex<P>(at, kStride, 1, idx, 2);
  EXPECT_EQ(n[0], 4.5f);
}

// ---- the draw record ----

TYPED_TEST(D3dVertexPrograms, SetupKeepsTheFirstAndLastPositionsAndTheStreams) {
  constexpr int P = TestFixture::kP;
  this->create(0x901, transform_program());
  this->set_rows();
  VertexProgram *p = d3d_find_vertex_shader<P>(0x901);
  uint32_t at = this->vertices(5);
  ProgramDraw d;
  ASSERT_TRUE(d3d_program_draw_setup<P>(p, at, kStride, 1, 3, &d));  // vertices 1..3
  EXPECT_EQ(d.positions_known, 1);
  // These are the program's raw screen outputs, with the viewport not undone. Vertex 1 is (1, 2,
  // 1.25), giving 2 * 1 + 10 = 12, -3 * 2 + 20 = 14, 0.625 and 1.25.
  const float first[4] = {12, 14, 0.625f, 1.25f}, last[4] = {16, 2, 0.875f, 1.75f};  // v0 = vertex 1 and 3
  EXPECT_EQ(0, memcmp(d.first_position, first, 16));
  EXPECT_EQ(0, memcmp(d.last_position, last, 16));
  // The stream pointer already includes the first vertex, so vertex 1 of the buffer is vertex 0 of
  // the draw.
  EXPECT_EQ(d.streams[0], guest_host_ptr(at + kStride));
  // Three vertices and 64 bytes more. Whoever uses the stream must allow for this longer length.
  EXPECT_EQ(d.stream_bytes[0], 3 * kStride + 64);
  EXPECT_EQ(d.streams[1], nullptr);
  EXPECT_EQ(d.inputs[0].stream, 0);
  EXPECT_EQ(d.inputs[3].offset, 12u);
  EXPECT_EQ(d.inputs[3].type, (uint32_t)kColour);
  EXPECT_EQ(d.inputs[3].stride, kStride);
  // -1 marks an input that no stream feeds.
  EXPECT_EQ(d.inputs[1].stream, -1);
  EXPECT_EQ(d.program_length, 6u);
  // The draw points at the layer's constants and does not copy them, so they must be used before
  // they change.
  EXPECT_EQ(d.constants, d3d_program_constants<P>());
  EXPECT_EQ(d.depth_scale, 16777215.0f);
  // An empty draw still succeeds but has no first or last position, and the flag must be cleared
  // although d was filled by the call before.
  ASSERT_TRUE(d3d_program_draw_setup<P>(p, at, kStride, 0, 0, &d));
  EXPECT_EQ(d.positions_known, 0);
}

TYPED_TEST(D3dVertexPrograms, DrawsGoToTheCpuOrTheGpuRecord) {
  constexpr int P = TestFixture::kP;
  this->create(0xA01, transform_program());
  this->set_rows();
  uint32_t at = this->vertices(4);
  const uint32_t seq[4] = {0, 1, 2, 3};
  this->shadow().vertex_shader = 0xA01;

  d3d_draw<P>(D3D_PT_TRIANGLE_LIST, at, kStride, 0, 3, seq, 3);  // setting off: CPU vertices
  ASSERT_EQ(this->rec()->command_count, 1u);
  const FrameCommand &cpu = this->rec()->commands[0];
  EXPECT_EQ(cpu.program_draw, 0);
  EXPECT_EQ(cpu.vertex_count, 3u);
  // The recorded vertices are found through vertex_start; the second one carries colour 0xFF102030
  // + 1.
  EXPECT_EQ(this->rec()->vertices[cpu.vertex_start + 1].diffuse, 0xFF102031u);

  d3d_draw<P>(D3D_PT_POINT_LIST, at, kStride, 0, 2, seq, 2);  // CPU point list: sprite quads
  ASSERT_EQ(this->rec()->command_count, 2u);
  // Each point becomes a quad of 4 vertices and two triangles of 6 indices: 2 points give 8 and
  // 12.
  EXPECT_EQ(this->rec()->commands[1].vertex_count, 8u);
  EXPECT_EQ(this->rec()->commands[1].cpu_index_count, 12u);

  // With specialised vertex programs on, a program whose own shader is not ready yet would get CPU
  // vertices beside its GPU data: here the draw goes to the GPU alone.
  vsh_spec_set_enabled(false);
  gpu_vertex_on = 1;
  // Index 0 is a valid place for an uploaded program; only negative answers are refusals.
  upload_answers = {0};
  d3d_draw<P>(D3D_PT_TRIANGLE_LIST, at, kStride, 0, 3, seq, 3);
  ASSERT_EQ(this->rec()->command_count, 3u);
  const FrameCommand &gpu = this->rec()->commands[2];
  EXPECT_EQ(gpu.program_draw, 1);
  EXPECT_EQ(gpu.cpu_vertices, 0);
  EXPECT_EQ(gpu.positions_known, 1);

  d3d_draw<P>(D3D_PT_POINT_LIST, at, kStride, 0, 3, seq, 3);  // GPU point list: four vertices a point
  ASSERT_EQ(this->rec()->command_count, 4u);
  const FrameCommand &points = this->rec()->commands[3];
  EXPECT_EQ(points.program_draw, 1);
  // Three points give 3 * 4 = 12 vertices and 3 * 6 = 18 indices.
  EXPECT_EQ(points.vertex_count, 12u);
  EXPECT_EQ(points.gpu_index_count, 18u);
  // Four draws so far, of which the second, the CPU point list, is left out.
  EXPECT_EQ(d3d_draw_counters<P>().drawn, 3u) << "CPU point sprites are not counted as drawn";
  // The point list reuses the program uploaded by the triangle draw before it.
  EXPECT_EQ(uploads, 1);

  // With own shaders on, a program draw carries CPU vertices too until frame execution says that
  // the program's own pipeline or the pre-pass serves it.
  vsh_spec_set_enabled(true);
  d3d_draw<P>(D3D_PT_TRIANGLE_LIST, at, kStride, 0, 3, seq, 3);
  ASSERT_EQ(this->rec()->command_count, 5u);
  const FrameCommand &pending = this->rec()->commands[4];
  EXPECT_EQ(pending.program_draw, 1);
  EXPECT_EQ(pending.cpu_vertices, 1);
  EXPECT_EQ(pending.vertex_count, 3u);
  // Served programs are known by the first info word of their draw, so the value is taken from the
  // recorded command.
  gfx_mark_program_served(pending.draw.info[0], true);
  d3d_draw<P>(D3D_PT_TRIANGLE_LIST, at, kStride, 0, 3, seq, 3);
  ASSERT_EQ(this->rec()->command_count, 6u);
  EXPECT_EQ(this->rec()->commands[5].program_draw, 1);
  EXPECT_EQ(this->rec()->commands[5].cpu_vertices, 0);
  // The mark belongs to the renderer and not to this fixture, so it is taken back for the tests
  // that follow.
  gfx_mark_program_served(pending.draw.info[0], false);
}

}  // namespace
