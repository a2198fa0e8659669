// The hooks' calling convention in both programs, the two device routines answered here, the
// simple render-state mirror, and every hook address of the layouts against the programs' lists.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "d3d_fixture.h"
#include "recomp_lists.h"
#include "support/hook_call.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

template <typename P>
using D3dHooks = D3dTest<P>;
TYPED_TEST_SUITE(D3dHooks, Programs);

struct WrapCase {
  D3dHook hook;
  GuestFn fn[2];
  std::vector<uint32_t> args;
};

// Each wrapping hook, with arguments it takes in (nothing it follows is guest memory but what the
// case sets up): the translation runs once on the entry stack and the hook pops nothing itself.
TYPED_TEST(D3dHooks, AWrappingHookRunsItsTranslationOnceOnTheEntryStack) {
  constexpr int P = TestFixture::kProgram;
  uint32_t matrix = this->lib.alloc(64), vp = this->lib.alloc(24), ps_data = this->lib.alloc(64);
  const WrapCase cases[] = {
      {D3D_HOOK_set_transform, {d3d_hook_set_transform<0>, d3d_hook_set_transform<1>}, {2, matrix}},
      {D3D_HOOK_set_material, {d3d_hook_set_material<0>, d3d_hook_set_material<1>}, {matrix}},
      {D3D_HOOK_set_viewport, {d3d_hook_set_viewport<0>, d3d_hook_set_viewport<1>}, {vp}},
      {D3D_HOOK_set_texture, {d3d_hook_set_texture<0>, d3d_hook_set_texture<1>}, {1, 0x00C00000}},
      {D3D_HOOK_set_indices, {d3d_hook_set_indices<0>, d3d_hook_set_indices<1>}, {0x00C00100, 7}},
      {D3D_HOOK_set_stream_source, {d3d_hook_set_stream_source<0>, d3d_hook_set_stream_source<1>}, {0, 0x00C00200, 24}},
      {D3D_HOOK_set_vertex_shader, {d3d_hook_set_vertex_shader<0>, d3d_hook_set_vertex_shader<1>}, {0x142}},
      {D3D_HOOK_set_pixel_shader, {d3d_hook_set_pixel_shader<0>, d3d_hook_set_pixel_shader<1>}, {0}},
      {D3D_HOOK_set_pixel_shader_constant,
       {d3d_hook_set_pixel_shader_constant<0>, d3d_hook_set_pixel_shader_constant<1>}, {2, ps_data, 4}},
      {D3D_HOOK_get_back_buffer, {d3d_hook_get_back_buffer<0>, d3d_hook_get_back_buffer<1>}, {}},
      {D3D_HOOK_CreateDevice, {d3d_hook_CreateDevice<0>, d3d_hook_CreateDevice<1>}, {0, 1, 0, 0x40, 0, 0x00C00300}},
  };
  LogCapture log;
  for (const WrapCase &c : cases) {
    SCOPED_TRACE(d3d_hook_names[c.hook]);
    this->bind_spy(c.hook);
    ASSERT_EQ(d3d_hook_arguments[c.hook], c.args.size());
    uint32_t entry = kStackTop - 4 * (uint32_t)(c.args.size() + 1);
    EXPECT_TRUE(call_hook(c.fn[P], kStackTop, kReturn, c.args, 4 + 4 * (uint32_t)c.args.size(), TranslationSpy::eax));
    EXPECT_EQ(TranslationSpy::calls, 1);
    EXPECT_EQ(TranslationSpy::entry_esp, entry);
    hooked_unbind<P>();
  }
}

// Without a hooked translation the function returns at once, as it would with nothing to do.
TYPED_TEST(D3dHooks, AWrappingHookWithoutItsTranslationReturnsOnceReported) {
  constexpr int P = TestFixture::kProgram;
  LogCapture log;
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(call_hook(d3d_hook_set_stream_source<P>, kStackTop, kReturn, {1, 2, 3}, 16, 0u));
  EXPECT_EQ(log.count("d3d_hook_set_stream_source has no hooked translation"), 1);
  EXPECT_EQ(this->shadow().stream_buffer[1], 2u);
}

TYPED_TEST(D3dHooks, TheSecondDeviceRoutinePopsItsTwoArgumentsAndKeepsEax) {
  constexpr int P = TestFixture::kProgram;
  this->bind_spy(D3D_HOOK_sub_2B30B0);
  guest_state().eax = 0x5EE5;
  EXPECT_TRUE(call_hook(d3d_hook_sub_2B30B0<P>, kStackTop, kReturn, {1, 2}, 12, 0x5EE5u));
  EXPECT_EQ(TranslationSpy::calls, 0);
}

// The device routine: the translation when flag bit 13 or the switch word is set, else the stores.
TYPED_TEST(D3dHooks, TheDeviceRoutineRunsItsTranslationOrStoresTheAddressWord) {
  constexpr int P = TestFixture::kProgram;
  const struct {
    const char *name;
    uint32_t flags, switch_word;
    bool translation;
    uint32_t word;  // the address word taken
  } cases[] = {
      {"flag bit 13", 0x2000, 0, true, 0},
      {"switch word", 0, 1, true, 0},
      {"both", 0x2004, 5, true, 0},
      {"word at +0", 0, 0, false, 0xF1234568},
      {"word at +860", 0x4, 0, false, 0xE7654320},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t device = this->lib.alloc(D3D_DEVICE_AUX + 4), aux = this->lib.alloc(128);
    guest_write32(device + D3D_DEVICE_FLAGS, c.flags);
    guest_write32(device + D3D_DEVICE_ADDRESS, 0xF1234568);
    guest_write32(device + D3D_DEVICE_ADDRESS_ALT, 0xE7654320);
    guest_write32(device + D3D_DEVICE_AUX, aux);
    guest_write32(d3d_layouts[P].switch_word, c.switch_word);
    this->bind_spy(D3D_HOOK_sub_2B2F10);
    guest_state().ecx = device;
    guest_state().edx = 0xDDDD;
    EXPECT_TRUE(call_hook(d3d_hook_sub_2B2F10<P>, kStackTop, kReturn, {}, 4,
                          c.translation ? TranslationSpy::eax : 0u));
    EXPECT_EQ(TranslationSpy::calls, c.translation ? 1 : 0);
    EXPECT_EQ(guest_state().ecx, device);
    if (c.translation) {
      EXPECT_EQ(guest_read32(device + D3D_DEVICE_KEPT_ADDRESS), 0u);
      EXPECT_EQ(guest_read32(aux + D3D_AUX_ADDRESS), 0u);
      EXPECT_EQ(guest_state().edx, 0xDDDDu);
    } else {
      EXPECT_EQ(guest_read32(device + D3D_DEVICE_KEPT_ADDRESS), c.word);
      EXPECT_EQ(guest_read32(aux + D3D_AUX_ADDRESS), c.word & 0x0FFFFFFF);
      EXPECT_EQ(guest_state().edx, c.word & 0x0FFFFFFF);
    }
    hooked_unbind<P>();
  }
  guest_write32(d3d_layouts[P].switch_word, 0);
}

// A device whose record address is 0 takes no store at guest address 64.
TYPED_TEST(D3dHooks, TheDeviceRoutineWritesNothingThroughANullRecord) {
  constexpr int P = TestFixture::kProgram;
  uint32_t device = this->lib.alloc(D3D_DEVICE_AUX + 4);
  guest_write32(device + D3D_DEVICE_ADDRESS, 0x1234);
  guest_write32(D3D_AUX_ADDRESS, 0xAAAA);
  guest_state().ecx = device;
  EXPECT_TRUE(call_hook(d3d_hook_sub_2B2F10<P>, kStackTop, kReturn, {}, 4, 0u));
  EXPECT_EQ(guest_read32(D3D_AUX_ADDRESS), 0xAAAAu);
  EXPECT_EQ(guest_state().edx, 0x1234u);
}

// The method table is copied on the first call; a known method word stores its value, an unknown
// one nothing; the probe changes no guest register.
TYPED_TEST(D3dHooks, TheSimpleRenderStateMirrorStoresTheValueOfAKnownMethod) {
  constexpr int P = TestFixture::kProgram;
  const D3dProgramLayout &l = d3d_layouts[P];
  for (uint32_t i = 0; i < D3D_SIMPLE_STATES; i++) guest_write32(l.simple_methods + 4 * i, 0x00040300 + 4 * i);
  for (uint32_t slot = 57; slot < 84; slot++) this->lib.rs(slot, 0xCAFE);
  GuestState &g = guest_state();
  g.esp = kStackTop, g.eax = 0xA, g.ecx = 0x00040300 + 4 * 9, g.edx = 0x77;
  d3d_probe_D3DDevice_SetRenderState_Simple<P>();
  EXPECT_EQ(this->lib.rs(57 + 9), 0x77u);
  EXPECT_EQ(g.esp, (uint32_t)kStackTop);
  EXPECT_EQ(g.eax, 0xAu);
  EXPECT_EQ(g.ecx, 0x00040300u + 36);
  EXPECT_EQ(g.edx, 0x77u);

  guest_write32(l.simple_methods, 0x999);  // after the copy: not seen
  g.ecx = 0x999, g.edx = 0x55;
  d3d_probe_D3DDevice_SetRenderState_Simple<P>();
  for (uint32_t slot = 57; slot < 84; slot++) {
    uint32_t want = slot == 66 ? 0x77u : 0xCAFEu;
    EXPECT_EQ(this->lib.rs(slot), want) << slot;
  }
  g.ecx = 0x00040300, g.edx = 0x66;
  d3d_probe_D3DDevice_SetRenderState_Simple<P>();
  EXPECT_EQ(this->lib.rs(57), 0x66u);
  EXPECT_EQ(this->lib.rs(84), 0u);
}

// ---- the layouts ----

TEST(D3dLayout, EveryHookAddressIsItsProgramsListedAddress) {
  const char *keys[2] = {"kavo", "ts1"};
  for (int p = 0; p < 2; p++) {
    SCOPED_TRACE(keys[p]);
    std::map<std::string, uint32_t> hooks = list_of(std::string(keys[p]) + ".hooks");
    std::map<std::string, uint32_t> probes = list_of(std::string(keys[p]) + ".probes");
    for (uint32_t h = 0; h < D3D_HOOK_COUNT; h++) {
      auto it = hooks.find(d3d_hook_names[h]);
      ASSERT_NE(it, hooks.end()) << d3d_hook_names[h];
      EXPECT_EQ(d3d_layouts[p].hooks[h], it->second) << d3d_hook_names[h];
    }
    auto limiter = hooks.find("ts1_frame_limiter");
    EXPECT_EQ(d3d_layouts[p].frame_limiter, limiter == hooks.end() ? 0u : limiter->second);
    auto simple = probes.find("d3d_probe_D3DDevice_SetRenderState_Simple");
    EXPECT_EQ(d3d_layouts[p].simple_state_setter, simple == probes.end() ? 0u : simple->second);
  }
}

}  // namespace
