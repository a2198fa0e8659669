// Guest memory laid out for the Direct3D layer's tests: 16 MB of RAM from 0 (every program global
// of both layouts lies in it) registered as one window, a guest stack, and a builder that writes
// the guest library's state at each program's own addresses.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "d3d/d3d.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "guest/hooked.h"
#include "support/guest_memory_fixture.h"

using Programs = ::testing::Types<std::integral_constant<int, 0>, std::integral_constant<int, 1>>;

enum : uint32_t {
  kRam = 16u << 20,
  kStackTop = 0x00F00000,
  kReturn = 0x00012345,
  kScratch = 0x00A00000,  // objects the builder makes, above every program global
};

inline uint32_t float_bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// One program's guest library state, written in place.
template <int Program>
struct GuestLibrary {
  const D3dProgramLayout &layout = d3d_layouts[Program];
  uint32_t next = kScratch;

  uint32_t alloc(uint32_t bytes) {  // zeroed, 16-byte aligned
    uint32_t at = next;
    next += (bytes + 15) & ~15u;
    memset(guest_host_ptr(at), 0, bytes);
    return at;
  }
  void rs(uint32_t slot, uint32_t value) { guest_write32(layout.render_states + 4 * slot, value); }
  void rsf(uint32_t slot, float value) { rs(slot, float_bits(value)); }
  uint32_t rs(uint32_t slot) { return guest_read32(layout.render_states + 4 * slot); }
  void tss(uint32_t stage, uint32_t offset, uint32_t value) {
    guest_write32(layout.stage_blocks + D3D_STAGE_BLOCK_BYTES * stage + offset, value);
  }
  // The device object, its pointer written to the program's global.
  uint32_t device(void) {
    uint32_t d = guest_read32(layout.device_pointer);
    if (!d) {
      d = alloc(D3D_DEVICE_VBLANK_CALLBACK + 4);
      guest_write32(layout.device_pointer, d);
    }
    return d;
  }
  // A surface or texture object {.., data, .., FORMAT, SIZE}.
  uint32_t surface(uint32_t data, uint32_t format = 0, uint32_t size = 0) {
    uint32_t s = alloc(20);
    guest_write32(s + D3D_RESOURCE_DATA, data);
    guest_write32(s + D3D_RESOURCE_FORMAT, format);
    guest_write32(s + D3D_RESOURCE_SIZE, size);
    return s;
  }
  // A pixel-shader handle whose definition holds the 60 words.
  uint32_t pixel_shader(const uint32_t (&words)[D3D_PS_DEFINITION_WORDS]) {
    uint32_t def = alloc(4 * D3D_PS_DEFINITION_WORDS);
    for (uint32_t i = 0; i < D3D_PS_DEFINITION_WORDS; i++) guest_write32(def + 4 * i, words[i]);
    uint32_t h = alloc(16);
    guest_write32(h + D3D_PIXEL_SHADER_DEFINITION, def);
    return h;
  }
  uint32_t words(const std::vector<uint32_t> &w) {
    uint32_t at = alloc(4 * (uint32_t)w.size());
    for (size_t i = 0; i < w.size(); i++) guest_write32(at + 4 * (uint32_t)i, w[i]);
    return at;
  }
};

// The layer's state for one program and the renderer's recording side as at start, with a
// 640 x 480 back buffer and depth written forward.
template <int Program>
inline void d3d_layer_reset_for_test(void) {
  d3d_reset_for_test<Program>();
  gfx_handoff_reset_for_test();
  gfx_set_back_buffer_size(640, 480);
  gfx_set_depth_reversed(false);
}

// A stand-in for a hooked translation: notes the ESP it was entered with and returns as a stdcall
// function with translation_pop argument bytes would, with EAX translation_eax.
struct TranslationSpy {
  static inline int calls;
  static inline uint32_t entry_esp, pop, eax = 0x7A7A0001;
  static void run(void) {
    calls++;
    entry_esp = guest_state().esp;
    guest_state().eax = eax;
    guest_state().esp += 4 + pop;
  }
  static void reset(uint32_t argument_bytes) {
    calls = 0;
    entry_esp = 0;
    pop = argument_bytes;
  }
};

template <typename P>
struct D3dTest : ::testing::Test {
  static constexpr int kProgram = P::value;
  GuestMemoryFixture memory{kRam};
  GuestLibrary<P::value> lib;

  void SetUp() override {
    ASSERT_TRUE(memory.ok());
    guest_windows_clear();
    ASSERT_TRUE(guest_window_add(0, kRam, nullptr));
    d3d_layer_reset_for_test<P::value>();
  }
  void TearDown() override {
    hooked_unbind<0>();
    hooked_unbind<1>();
    guest_windows_clear();
    d3d_set_start_seams_for_test(nullptr);
  }
  // Registers the spy as the hooked translation of one hook.
  void bind_spy(D3dHook hook) {
    const HookedRow rows[] = {{d3d_layouts[P::value].hooks[hook], TranslationSpy::run}};
    ASSERT_TRUE(hooked_bind<P::value>(rows, 1));
    TranslationSpy::reset(4 * d3d_hook_arguments[hook]);
  }
  D3dDeviceShadow &shadow() { return d3d_shadow<P::value>(); }
};
