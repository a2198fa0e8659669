// The Direct3D layer's diagnostics: the trace switch and its lines, the entry probes against the
// programs' probe lists, the light trace and the guest-memory peek.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "d3d/diagnostics.h"
#include "d3d/probes.h"
#include "d3d_fixture.h"
#include "recomp_lists.h"
#include "support/hook_call.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// ---- the switch ----

TEST(D3dTraceSwitch, ParsesEachForm) {
  // A value with a dash is an inclusive frame range, and a missing first number counts as 0, so -4
  // means 0 to 4. Without a dash the number itself is not used: 1, 12 and yes all give frames 0 to
  // 2, while a leading 0 turns the trace off, as 01 shows. 0-0 is on because the dash decides
  // before the zero.
  struct Case {
    const char *value;
    bool on;
    uint64_t first, last;
  } cases[] = {
      {nullptr, false, 0, 2}, {"", false, 0, 2},   {"0", false, 0, 2},  {"0-9", true, 0, 9},
      {"1", true, 0, 2},      {"5-5", true, 5, 5}, {"12", true, 0, 2},  {"3-40", true, 3, 40},
      {"-4", true, 0, 4},     {"yes", true, 0, 2}, {"01", false, 0, 2}, {"0-0", true, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    D3dTraceRange r = d3d_trace_parse(c.value);
    EXPECT_EQ(r.on, c.on);
    if (c.on) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

// Fixture for the tests that run once per guest program. It starts each with the diagnostic
// switches unset and known registers, so neither the caller's environment nor an earlier test can
// add lines to the log.
template <typename P>
struct D3dDiagnostics : D3dTest<P> {
  void SetUp() override {
    // The base maps guest memory and resets the layer, so it goes first here and last in TearDown.
    D3dTest<P>::SetUp();
    d3d_diagnostics_reset_for_test<P::value>();
    unsetenv("KVR_D3D_TRACE");
    unsetenv("KVR_LIGHT_TRACE");
    unsetenv("KVR_PEEK");
    unsetenv("KVR_CAPTURE");
    unsetenv("KVR_PS_DEBUG");
    GuestState &g = guest_state();
    // Leaves 0x1000 bytes below the stack top for the return address and arguments; the longest
    // call here writes 200 arguments, 804 bytes in all.
    g.esp = kStackTop - 0x1000;
    g.ecx = 0x11;
    g.edx = 0x22;
  }
  void TearDown() override {
    unsetenv("KVR_D3D_TRACE");
    unsetenv("KVR_LIGHT_TRACE");
    unsetenv("KVR_PEEK");
    d3d_diagnostics_reset_for_test<P::value>();
    D3dTest<P>::TearDown();
  }
  // The guest stack: the return address at [ESP], then the arguments.
  void stack(uint32_t ret, const std::vector<uint32_t> &args) {
    uint32_t esp = guest_state().esp;
    guest_write32(esp, ret);
    for (size_t i = 0; i < args.size(); i++) guest_write32(esp + 4 + 4 * (uint32_t)i, args[i]);
  }
};
TYPED_TEST_SUITE(D3dDiagnostics, Programs);

// ---- the trace line ----

TYPED_TEST(D3dDiagnostics, CreateTextureLineShowsItsSevenArgumentsAndProgramZerosAddress) {
  setenv("KVR_D3D_TRACE", "0-0", 1);
  this->stack(0x0001A2B4, {0x100, 0x80, 1, 0, 0x12, 0, 0xD00D0});
  LogCapture log;
  d3d_probe_D3DDevice_CreateTexture2<TestFixture::kProgram>();
  EXPECT_TRUE(log.has("d3d 0: D3DDevice_CreateTexture2(0x100, 0x80, 0x1, 0x0, 0x12, 0x0, 0xd00d0) ecx=0x11 "
                      "edx=0x22 [0x002b0fc0] from 0x0001a2b4"))
      << log.joined();
  EXPECT_EQ(log.count("d3d "), 1);
}

TYPED_TEST(D3dDiagnostics, FramesOutsideTheRangeAndTheSwitchOffGiveNoLine) {
  struct Case {
    const char *value;
    uint32_t frame;
    bool line;
  } cases[] = {
      {nullptr, 0, false}, {"", 0, false},  {"0", 0, false}, {"1", 0, true},   {"1", 2, true},
      {"1", 3, false},     {"5-5", 4, false}, {"5-5", 5, true}, {"5-5", 6, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "(unset)") + " frame " + std::to_string(c.frame));
    if (c.value)
      setenv("KVR_D3D_TRACE", c.value, 1);
    else
      unsetenv("KVR_D3D_TRACE");
    // Resetting after the environment change lets each row's value be read afresh. The frame count
    // restarts at 0 as well, and each swap below raises it by one.
    d3d_diagnostics_reset_for_test<TestFixture::kProgram>();
    gfx_handoff_reset_for_test();
    for (uint32_t f = 0; f < c.frame; f++) gfx_swap();
    ASSERT_EQ(gfx_frame_number(), c.frame);
    this->stack(0x00012000, {});
    LogCapture log;
    d3d_probe_D3DDevice_AddRef<TestFixture::kProgram>();
    EXPECT_EQ(log.count_prefix("d3d " + std::to_string(c.frame) + ": D3DDevice_AddRef() ecx=0x11"), c.line ? 1 : 0)
        << log.joined();
  }
}

TYPED_TEST(D3dDiagnostics, TwoHundredArgumentsStopAt496CharactersAndKeepTheTail) {
  for (uint32_t word : {0xFFFFFFFFu, 0u}) {
    SCOPED_TRACE(word);
    std::vector<uint32_t> args(200, word);
    this->stack(0xCAFEF00D, args);
    guest_state().ecx = guest_state().edx = 0xFFFFFFFF;
    char line[D3D_TRACE_LINE_BYTES + 64];
    memset(line, 'Z', sizeof line);
    // The largest frame number and a long name put 79 characters before the arguments. Those of
    // 0xffffffff then reach 79 + 10 + 34 x 12 = 497 characters, and zeros reach 79 + 3 + 83 x 5 =
    // 497.
    size_t n = d3d_trace_format(line, 18446744073709551615ull, "D3DDevice_SetRenderState_MultiSampleRenderTargetMode",
                                0xFFFFFFFF, 200);
    std::string s(line);
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(line[D3D_TRACE_LINE_BYTES], 'Z');  // nothing written past the line's bytes
    const std::string tail = ") ecx=0xffffffff edx=0xffffffff [0xffffffff] from 0xcafef00d";
    ASSERT_GE(s.size(), tail.size());
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
    // The argument that took the line to 496 characters is the last one.
    size_t close = s.size() - tail.size();
    size_t arg = word ? 12 : 5;  // ", 0xffffffff" or ", 0x0"
    // Together the two bounds say that the list stops at the first argument to reach the limit:
    // with it the text is at least 496 long, without it shorter.
    EXPECT_GE(close, (size_t)D3D_TRACE_ARGS_STOP);
    EXPECT_LT(close - arg, (size_t)D3D_TRACE_ARGS_STOP);
  }
}

TYPED_TEST(D3dDiagnostics, ArgumentsOutsideGuestMemoryReadAsZero) {
  // The return address lies at 0xFFFFF8 and the 7 at 0xFFFFFC; the next word would be at 16 MB,
  // outside the window.
  guest_state().esp = kRam - 8;  // the return address and one argument are mapped, the rest not
  this->stack(0x00012000, {7});
  char line[D3D_TRACE_LINE_BYTES];
  d3d_trace_format(line, 1, "F", 0x2B0FC0, 3);
  EXPECT_STREQ(line, "d3d 1: F(0x7, 0x0, 0x0) ecx=0x11 edx=0x22 [0x002b0fc0] from 0x00012000");
}

// ---- the probes ----

TEST(D3dProbeTable, AgreesWithBothProgramsProbeLists) {
  const std::string simple = "d3d_probe_D3DDevice_SetRenderState_Simple";
  std::map<std::string, const D3dProbeRow *> table;
  // Keyed by name, so a name used twice would shrink the map and miss the count of 80.
  for (uint32_t i = 0; i < d3d_probe_count; i++) table[d3d_probe_rows[i].name] = &d3d_probe_rows[i];
  EXPECT_EQ(table.size(), 80u);
  EXPECT_EQ(table.count(simple), 0u);  // the simple-state probe is built beside the hooks

  // Addresses are compared for program 0 alone, because a row has a single address and it is that
  // program's. Program 1 is checked by name.
  std::map<std::string, uint32_t> kavo = list_of("kavo.probes"), ts1 = list_of("ts1.probes");
  std::set<std::string> listed0, listed1;
  for (auto &[name, va] : kavo)
    if (name.rfind("d3d_probe_", 0) == 0 && name != simple) {
      listed0.insert(name);
      auto it = table.find(name);
      ASSERT_NE(it, table.end()) << name << " is listed but not in the table";
      EXPECT_EQ(it->second->va, va) << name;
    }
  for (auto &[name, va] : ts1)
    if (name.rfind("d3d_probe_", 0) == 0 && name != simple) {
      listed1.insert(name);
      EXPECT_EQ(table.count(name), 1u) << name << " is listed for program 1 but not in the table";
    }
  EXPECT_EQ(listed0.size(), 80u);
  // Program 1's names are all looked up in the table above, so the three names checked as absent
  // below account for the whole difference from 80.
  EXPECT_EQ(listed1.size(), 77u);
  for (auto &[name, row] : table) {
    EXPECT_EQ(listed0.count(name), 1u) << name << " is in the table but not listed";
    // The name scheme: the trace name after the prefix, or sub_ and the address for "?".
    char expected[64];
    if (std::string(row->trace) == "?")
      snprintf(expected, sizeof expected, "d3d_probe_sub_%06X", row->va);
    else
      snprintf(expected, sizeof expected, "d3d_probe_%s", row->trace);
    EXPECT_EQ(name, expected);
    EXPECT_LE(row->args, 7u);
  }
  for (const char *absent : {"d3d_probe_D3DDevice_KickPushBuffer", "d3d_probe_D3DDevice_SetStipple",
                             "d3d_probe_D3DBaseTexture_GetLevelCount"})
    EXPECT_EQ(listed1.count(absent), 0u) << absent;
}

// Every probe of the table, called through its function, leaves guest registers and memory alone.
#define D3D_PROBE_POINTER(name, va, trace, args) d3d_probe_##name<P>,
// Expands the probe table into one function pointer per row for program P, so a row added to the
// table is called by the test below without a change here.
template <int P>
constexpr void (*probe_functions[])(void) = {D3D_PROBE_TABLE(D3D_PROBE_POINTER)};
#undef D3D_PROBE_POINTER

TYPED_TEST(D3dDiagnostics, ProbesLeaveGuestStateUnchangedAndPrintProgramZerosAddresses) {
  constexpr int P = TestFixture::kProgram;
  setenv("KVR_D3D_TRACE", "1", 1);
  std::vector<uint32_t> args(8);
  for (uint32_t i = 0; i < 8; i++) args[i] = 0x100 + i;
  this->stack(0x00013000, args);
  GuestState before = guest_state();
  // All 16 MB are copied, since a probe may not write anywhere, not just near the stack.
  std::vector<uint8_t> memory_before((uint8_t *)guest_host_ptr(0), (uint8_t *)guest_host_ptr(0) + kRam);
  LogCapture log;
  for (void (*probe)(void) : probe_functions<P>) probe();
  EXPECT_EQ(memcmp(&before, &guest_state(), sizeof before), 0);
  EXPECT_EQ(memcmp(memory_before.data(), guest_host_ptr(0), kRam), 0);
  ASSERT_EQ(log.count_prefix("d3d 0: "), (int)d3d_probe_count) << log.joined();
  for (uint32_t i = 0; i < d3d_probe_count; i++) {
    const D3dProbeRow &r = d3d_probe_rows[i];
    char want[160];
    std::string list;
    for (uint32_t a = 0; a < r.args; a++) {
      char w[16];
      snprintf(w, sizeof w, "%s0x%x", a ? ", " : "", 0x100 + a);
      list += w;
    }
    snprintf(want, sizeof want, "d3d 0: %s(%s) ecx=0x11 edx=0x22 [0x%08x] from 0x00013000", r.trace, list.c_str(),
             r.va);
    EXPECT_TRUE(log.has(want)) << want;
  }
}

TYPED_TEST(D3dDiagnostics, SimpleStateProbeTracesAndStillMirrors) {
  constexpr int P = TestFixture::kProgram;
  setenv("KVR_D3D_TRACE", "0-0", 1);
  // The probe finds the state by looking up ECX in the program's method table. Entry 3 holds that
  // address, so EDX, 0x55, must land three slots past the first simple one, and tracing must not
  // replace that write.
  guest_write32(this->lib.layout.simple_methods + 4 * 3, 0x0000ABC0);
  guest_state().ecx = 0x0000ABC0;
  guest_state().edx = 0x55;
  this->stack(0x00014000, {});
  LogCapture log;
  d3d_probe_D3DDevice_SetRenderState_Simple<P>();
  EXPECT_TRUE(log.has("d3d 0: D3DDevice_SetRenderState_Simple() ecx=0xabc0 edx=0x55 [0x002af710] from 0x00014000"))
      << log.joined();
  EXPECT_EQ(this->lib.rs(D3D_SIMPLE_FIRST_SLOT + 3), 0x55u);
}

// ---- the draw dumps ----

TYPED_TEST(D3dDiagnostics, CaptureDumpsRenderStatesAtTheFirstDrawOfItsFrameOnly) {
  constexpr int P = TestFixture::kProgram;
  setenv("KVR_CAPTURE", "1", 1);
  // Each value carries its slot number, so a line shows which slots it printed: 0xC0DE004C is slot
  // 76. The filled range reaches past both ends of the dump, six lines of eight for slots 76 to
  // 123.
  for (uint32_t slot = 70; slot < 130; slot++) this->lib.rs(slot, 0xC0DE0000u + slot);
  DrawState state = {};
  LogCapture log;
  d3d_draw_diagnostics<P>(&state, nullptr, 0);  // frame 0: not yet
  EXPECT_EQ(log.count("capture:"), 0);
  // The variable names frame 1, which this swap begins. The second draw in it must add nothing, so
  // six lines is the total for both calls.
  gfx_swap();
  d3d_draw_diagnostics<P>(&state, nullptr, 0);
  d3d_draw_diagnostics<P>(&state, nullptr, 0);
  EXPECT_EQ(log.count_prefix("capture: RS["), 6) << log.joined();
  EXPECT_TRUE(log.has("capture: RS[76..] c0de004c c0de004d c0de004e c0de004f c0de0050 c0de0051 c0de0052 c0de0053"));
  EXPECT_TRUE(log.has("capture: RS[116..] c0de0074 c0de0075 c0de0076 c0de0077 c0de0078 c0de0079 c0de007a c0de007b"));
  unsetenv("KVR_CAPTURE");
}

// The 32-bit top-down bitmap's pixels as RGBA words (0xAABBGGRR), or nothing when it is not one.
std::vector<uint32_t> read_bmp32(const std::string &path, uint32_t *width, uint32_t *height) {
  std::string f = read_text(path);
  // A file header of 14 bytes and an info header of 40 make 54; the fields below may be read only
  // once that length is known. On failure width and height keep the caller's values.
  if (f.size() < 54 || f[0] != 'B' || f[1] != 'M') return {};
  auto u32 = [&](size_t at) {
    uint32_t v;
    memcpy(&v, f.data() + at, 4);
    return v;
  };
  uint32_t offset = u32(10), w = u32(18), bits = (uint8_t)f[28] | (uint8_t)f[29] << 8;
  // A negative height marks rows stored from the top down; other bitmaps are turned away because
  // the loop below takes rows in file order. The 4ull in the check keeps the size sum from
  // wrapping at 32 bits.
  int32_t h = (int32_t)u32(22);
  if (bits != 32 || h >= 0 || f.size() < offset + 4ull * w * (uint32_t)-h) return {};
  *width = w, *height = (uint32_t)-h;
  std::vector<uint32_t> out;
  for (size_t i = 0; i < (size_t)w * *height; i++) {
    const uint8_t *b = (const uint8_t *)f.data() + offset + 4 * i;
    out.push_back(b[2] | b[1] << 8 | b[0] << 16 | (uint32_t)b[3] << 24);
  }
  return out;
}

TYPED_TEST(D3dDiagnostics, PixelShaderDumpLogsTheDrawAndSavesItsLinearTexture) {
  constexpr int P = TestFixture::kProgram;
  // The stage names the texels by 0x00100000, while they are written at that address with the top
  // bit set. The 4096 bytes mapped there easily hold 64 x 4 = 256.
  const uint32_t data = 0x00100000, va = 0x80000000u | data, width = 16, height = 4;
  ASSERT_TRUE(this->memory.back(va, 4096));
  ASSERT_TRUE(guest_window_add(va, 4096, nullptr));
  // A8R8G8B8 texels: bytes blue, green, red, alpha.
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++) guest_write32(va + 64 * y + 4 * x, 0x80000000u | y << 16 | x << 8 | (x ^ y));
  DrawState state = {};
  state.vertex_shader = 0x00000142;
  // The format code sits from bit 8 up, and the size word holds width - 1 in its low bits and
  // height - 1 from bit 12: 15 and 3 give 0x300F. A size word of 0, as in stage 2, is logged as
  // 1x1.
  state.stages[0] = {data, 0x12u << 8, (width - 1) | (height - 1) << 12, 0, 0, 0, 0, 0, {}};
  state.stages[2].format = 0xEEu << 8;  // unknown format, no data
  state.ff.tc_scale[0][0] = 16, state.ff.tc_scale[0][1] = 4;
  for (int i = 0; i < 4; i++) state.ff.ps_c0[0][i] = 0.25f * i, state.ff.ps_c1[0][i] = 1.0f - 0.25f * i;
  CpuVertex v[3] = {};
  v[0].diffuse = 0xFF102030, v[0].specular = 0x01020304;
  v[0].tc[0][0] = 0.5f, v[0].tc[0][1] = 0.25f, v[0].tc[0][3] = 1;
  this->shadow().pixel_shader = 0x00ABC000;

  TempDir dir;
  // The bitmap is saved under a relative name, so the dump runs inside a temporary directory, and
  // the old one is restored before any check can end the test early.
  std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Unlike in KVR_D3D_TRACE, 0 does not switch this one off.
  setenv("KVR_PS_DEBUG", "0", 1);
  LogCapture log;
  d3d_draw_diagnostics<P>(&state, nullptr, 3);  // vertices not made on the CPU: no dump
  EXPECT_EQ(log.count("ps draw:"), 0);
  d3d_draw_diagnostics<P>(&state, v, 3);
  std::filesystem::current_path(was);
  unsetenv("KVR_PS_DEBUG");

  EXPECT_TRUE(log.has("ps draw: ps 0x00abc000 vs 0x00000142 3 verts; v0 diffuse ff102030 spec 01020304"))
      << log.joined();
  EXPECT_TRUE(log.has("  T0: data 00100000 LIN_A8R8G8B8 16x4 pitch 64 scale 16,4 tc 0.5,0.25,0,1 c0 "
                      "0.00,0.25,0.50,0.75 c1 1.00,0.75,0.50,0.25"))
      << log.joined();
  EXPECT_TRUE(log.has("  T2: data 00000000 - 1x1 pitch 0 scale 0,0 tc 0,0,0,0 c0 0.00,0.00,0.00,0.00 c1 "
                      "0.00,0.00,0.00,0.00"))
      << log.joined();
  EXPECT_EQ(log.count_prefix("  T"), 4);

  uint32_t w = 0, h = 0;
  std::vector<uint32_t> texels = read_bmp32(dir / "ps_tex_00100000.bmp", &w, &h);
  ASSERT_EQ(texels.size(), (size_t)width * height);
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++) {
      // Red and blue change places: at x 5, y 3 the guest word 0x80030506 becomes 0x80060503.
      uint32_t want = 0x80000000u | (x ^ y) << 16 | x << 8 | y;  // RGBA: red y, green x, blue x ^ y
      EXPECT_EQ(texels[y * width + x], want) << x << "," << y;
    }
  EXPECT_FALSE(path_exists(dir / "ps_tex_00000000.bmp"));
}

// ---- the light trace ----

TYPED_TEST(D3dDiagnostics, LightTraceShowsTheCodeAddressesOnTheStack) {
  constexpr int P = TestFixture::kProgram;
  const D3dProgramLayout &l = this->lib.layout;
  setenv("KVR_LIGHT_TRACE", "", 1);
  // The spy takes the place of the guest function, which lets the test see that the hook hands on
  // the call with ESP untouched.
  this->bind_spy(D3D_HOOK_LightEnable);
  // [ESP] return address, index, enable, then data and further return addresses.
  this->stack(0x00020000, {3, 1, 0x7FFFFFFF, l.code_end - 1, l.code_end, 0x00011000, 0x10FFF, 0x00030000,
                           0x00040000, 0x00050000, 0x00060000});
  uint32_t esp = guest_state().esp;
  LogCapture log;
  d3d_hook_LightEnable<P>();
  char want[160];
  // Of the words after the arguments, those from 0x11000 up to but not including code_end are
  // shown, so 0x7FFFFFFF, code_end and 0x10FFF drop out. The expected line ends after five of
  // them, before 0x60000.
  snprintf(want, sizeof want, "light: frame 0 LightEnable(3, 1) from 00020000 %08x 00011000 00030000 00040000 00050000",
           l.code_end - 1);
  EXPECT_TRUE(log.has(want)) << log.joined();
  EXPECT_EQ(TranslationSpy::calls, 1);
  EXPECT_EQ(TranslationSpy::entry_esp, esp);
  // The spy pops the return address and two arguments, 4 + 2 x 4 = 12 bytes, which is why ESP is
  // put back before the second call.
  EXPECT_EQ(guest_state().esp, esp + 12);

  unsetenv("KVR_LIGHT_TRACE");
  // After the reset the hook reads the switch again; with the trace off, the call must still reach
  // the translation.
  d3d_diagnostics_reset_for_test<P>();
  log.clear();
  guest_state().esp = esp;
  d3d_hook_LightEnable<P>();
  EXPECT_EQ(log.count("light:"), 0);
  EXPECT_EQ(TranslationSpy::calls, 2);
}

// ---- the peek ----

TEST(D3dPeekParse, ReadsItemsUntilOneIsNotFollowedByAComma) {
  D3dPeekItem items[8];
  // Addresses are hexadecimal without a prefix; counts follow C's prefixes, so 0x10 is 16 and 010
  // is 8, and default to 1. An item that cannot be read ends the list, as zz does, whereas
  // 1FFFFFFFF, too big for 32 bits, is passed over and 40 is still taken.
  struct Case {
    const char *value;
    std::vector<std::pair<uint32_t, uint32_t>> want;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {"2BD708,2BD918:16", {{0x2BD708, 1}, {0x2BD918, 16}}},
      {"10:0x10,20:010", {{0x10, 16}, {0x20, 8}}},
      {"10;20", {{0x10, 1}}},
      {"10,zz,30", {{0x10, 1}}},
      {"10:,30", {}},
      {"1FFFFFFFF,40", {{0x40, 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    uint32_t n = d3d_peek_parse(c.value, items, 8);
    ASSERT_EQ(n, c.want.size());
    for (uint32_t i = 0; i < n; i++) {
      EXPECT_EQ(items[i].address, c.want[i].first);
      EXPECT_EQ(items[i].count, c.want[i].second);
    }
  }
  EXPECT_EQ(d3d_peek_parse("1,2,3,4", items, 2), 2u);
}

TYPED_TEST(D3dDiagnostics, PeekDumpsWordsAndRefusesUnmappedRangesOnce) {
  for (uint32_t i = 0; i < 16; i++) guest_write32(0x2BD918 + 4 * i, 0xA0000000u + i);
  guest_write32(0x2BD708, 0x00C0FFEE);
  // The third item starts in guest memory and runs past it; the fourth wraps past 4 GiB.
  setenv("KVR_PEEK", "2BD708,2BD918:16,FFFFF8:16,FFFFFFFC:4", 1);
  LogCapture log;
  d3d_peek_report<TestFixture::kProgram>();
  EXPECT_TRUE(log.has("peek 002BD708: 00C0FFEE")) << log.joined();
  EXPECT_TRUE(log.has("peek 002BD918: A0000000 A0000001 A0000002 A0000003 A0000004 A0000005 A0000006 A0000007"));
  // Words go eight to a line, each line with its own address: 0x2BD918 + 8 x 4 = 0x2BD938.
  EXPECT_TRUE(log.has("peek 002BD938: A0000008 A0000009 A000000A A000000B A000000C A000000D A000000E A000000F"));
  // 16 words need 64 bytes, but just 8 are left below 16 MB. The item is refused whole: the total
  // of five lines leaves no room for the two words that are mapped.
  EXPECT_EQ(log.count_prefix("peek 00FFFFF8:16: not mapped"), 1) << log.joined();
  EXPECT_EQ(log.count_prefix("peek FFFFFFFC:4: not mapped"), 1);
  EXPECT_EQ(log.count_prefix("peek "), 5);
  log.clear();
  d3d_peek_report<TestFixture::kProgram>();
  EXPECT_EQ(log.count_prefix("peek "), 3) << log.joined();  // the refused items are not tried again
  EXPECT_EQ(log.count("not mapped"), 0);
}

}  // namespace
