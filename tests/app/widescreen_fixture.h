// The widescreen tests' guest: pretransformed sprites in guest memory, the draw call's return
// address on the guest stack, a stubbed render-target size, the game's view object with a stub
// aspect method, and stand-ins bound for the query and start-up routines the hooks wrap.
#pragma once
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/patches.h"
#include "app/settings.h"
#include "d3d/d3d.h"
#include "guest/dispatch.h"
#include "guest/hooked.h"
#include "support/hook_call.h"
#include "support/kernel_call.h"

namespace {

constexpr uint32_t kTop = KERNEL_TEST_STACK_TOP, kReturn = KERNEL_TEST_RETURN;
constexpr uint32_t kVerts = 0x00500000, kStride = 20;  // x y z rhw colour
constexpr uint32_t kFrame = 0x00600000;                 // the sprite routine's frame
constexpr uint32_t kFvf = 0x44;                         // XYZRHW with a diffuse colour
constexpr float kW = 640, kH = 480;

void target_640x480(int, int32_t *w, int32_t *h) { *w = (int32_t)kW, *h = (int32_t)kH; }
bool capture = false;
bool capture_frame(void) { return capture; }
uint64_t frame_no(void) { return 77; }
const WidescreenSources stubs = {target_640x480, capture_frame, frame_no};

struct Seen {
  uint32_t query_answer = 0;
  std::vector<float> pushed;
  std::vector<uint32_t> pushed_view;
};
Seen seen;

void stub_query(void) {
  guest_state().eax = seen.query_answer;
  guest_state().esp += 4;
}
void stub_started(void) { guest_state().esp += 4; }
void stub_set_aspect(void) {  // stdcall (view, value)
  GuestState &g = guest_state();
  EXPECT_EQ(guest_read32(g.esp), 0u);
  seen.pushed_view.push_back(guest_read32(g.esp + 4));
  seen.pushed.push_back(guest_read_f32(g.esp + 8));
  g.eax = g.ecx = g.edx = 0xDEAD;
  g.esp += 12;
}

constexpr uint32_t kView = 0x00700000, kMethods = 0x00701000, kMethod = 0x00123450;

// A rectangle of n vertices (4, or 8 for two) with every vertex's colour.
struct Quad {
  float x0, y0, x1, y1;
};

class Wide : public KernelCallFixture {
 protected:
  void SetUp() override {
    KernelCallFixture::SetUp();
    saved = *settings_get();
    widescreen_reset();
    widescreen_set_sources(&stubs);
    d3d_reset_for_test<0>();
    d3d_reset_for_test<1>();
    seen = Seen{};
    capture = false;
    static const HookedRow hooked[] = {{0x281330, stub_query}, {0x03D020, stub_started}};
    ASSERT_TRUE(hooked_bind<0>(hooked, 2));
    static const DispatchRow rows[] = {{kMethod, stub_set_aspect}};
    ASSERT_TRUE(dispatch_bind<0>(rows, 1));
    guest_write32(0x41A06C, kView);
    guest_write32(kView, kMethods);
    guest_write32(kMethods + 0x208, kMethod);
    guest_write_f32(0x342724, 1.5f);
    settings_get()->hud_edges = 1;
    d3d_shadow<0>().vertex_shader = kFvf;
  }
  void TearDown() override {
    *settings_get() = saved;
    widescreen_set_sources(nullptr);
    hooked_unbind<0>();
    dispatch_unbind<0>();
    KernelCallFixture::TearDown();
  }
  // Tells the game widescreen as it asks at start (selector 15), then runs its start-up routine.
  void start(int32_t aspect) {
    settings_get()->aspect = aspect;
    call_hook(patch_widescreen_query<0>, kTop, kReturn, {0, 15}, 4);
    call_hook(patch_game_started<0>, kTop, kReturn, {}, 4);
  }
  // Lays out the quads from vertex 0 and puts the draw's return address (and caller frame) in place.
  void sprite(std::vector<Quad> quads, uint32_t colour = 0xFF000000, uint32_t ret = 0x6A24B) {
    uint32_t v = 0;
    for (const Quad &q : quads) {
      const float xy[4][2] = {{q.x0, q.y0}, {q.x1, q.y0}, {q.x1, q.y1}, {q.x0, q.y1}};
      for (auto &p : xy) {
        uint32_t at = kVerts + kStride * v++;
        guest_write_f32(at, p[0]);
        guest_write_f32(at + 4, p[1]);
        guest_write_f32(at + 8, 0);
        guest_write_f32(at + 12, 1);
        guest_write32(at + 16, colour);
      }
    }
    hook_stack(kTop, ret, {});
    guest_write32(kFrame + 4, 0x6A4D6);
    guest_state().ebp = kFrame;
  }
  uint32_t count(std::vector<Quad> quads) { return 4 * (uint32_t)quads.size(); }
  void adjust(uint32_t n, float *scale, float *shift) {
    widescreen_adjust_sprite<0>(kVerts, kStride, 0, n, scale, shift);
  }
  void swap() {
    widescreen_reapply<0>();
    widescreen_end_frame<0>();
    widescreen_log_hud_edges<0>();
  }
  Settings saved;
};

}  // namespace
