// A vertex-program draw on its own specialised shader, made in the background by the shader
// specialiser and its pipeline by the background builders while the frames keep drawing with the
// interpreter, gives the interpreter's image pixel for pixel, over a table of programs.
#include <SDL2/SDL.h>

#include "gfx/gfx.h"
#include "gfx/pipeline_queue.h"
#include "gfx/pipelines.h"
#include "gfx/shader_tables.h"
#include "gfx/vsh_ready.h"
#include "gfx/vout.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "program_draw_fixture.h"
#include "support/env_switch.h"

namespace {

struct ProgramCase {
  const char *name;
  std::vector<AsmInsn> tail;  // after the viewport transform of v0 into oPos
};

AsmInsn colour(uint32_t mac, AsmSrc a, AsmSrc b, uint32_t constant_index) {
  AsmInsn in;
  in.mac = mac, in.input = 1, in.a = a, in.b = b, in.const_index = constant_index;
  in.out_mask = 0xF, in.out_address = 3;
  return in;
}

// The pre-pass is off: a program it would serve never draws with its own graphics pipeline.
class SpecialisedDraw : public ProgramPath {
 protected:
  void SetUp() override {
    ProgramPath::SetUp();
    gfx_vout_reset_for_test();
  }
  void TearDown() override {
    vsh_spec_set_enabled(false);
    gfx_shader_tables_reset_for_test();
    ProgramPath::TearDown();
    gfx_vout_reset_for_test();
  }
  EnvSwitch no_prepass{"KVR_VOUT", "0"};
  void use_program(const std::vector<AsmInsn> &tail) {
    std::vector<AsmInsn> insns;
    asm_append_transform(insns, 0);
    insns.insert(insns.end(), tail.begin(), tail.end());
    std::vector<uint32_t> code = asm_program(insns);
    ASSERT_TRUE(vsh_load_program(&program, code.data(), (uint32_t)code.size(), nullptr, 0));
    words.assign(program.instruction_count, VshGpuInstruction{});
    ASSERT_TRUE(vsh_export_program(&program, words.data()));
  }
  std::vector<Rgba> frame_of_the_program() {
    TestFrame &f = frame();
    f.clear(0xFF000000);
    program_draw(f);
    return draw(f);
  }
  void restart() {
    for (TestFrame &t : frames) gfx_release_record_buffers(&t.rec);
    frames.clear();
    gfx_renderer_release_for_test();
    gfx_shader_tables_reset_for_test();
    gfx_renderer_use_device_for_test(dev);
    gfx_stats_reset_for_test();
    start();
  }
};

TEST_F(SpecialisedDraw, TheOwnShadersImageIsTheInterpretersPixelForPixel) {
  settings.render_scale = 8;  // 32 x 32 pixels
  const float c4[4] = {0.5f, 1.25f, 0.75f, 1}, c5[4] = {0.3f, 0.6f, 0.1f, 0.9f};
  memcpy(&constants[16], c4, 16);
  memcpy(&constants[20], c5, 16);
  const ProgramCase cases[] = {
      {"oD0 = v1", {colour(1, asm_v(), asm_zero(), 0)}},
      {"oD0 = v1.zyxw * c4", {colour(2, asm_v("zyxw"), asm_c(), 4)}},
      {"oD0 = max(v1, c5)", {colour(10, asm_v(), asm_c(), 5)}},
      {"oD0 = v1 + c5 from a temporary, then the ILU's reciprocal in oD0.w",
       {[] {
          AsmInsn in;
          in.mac = 1, in.input = 1, in.a = asm_v(), in.mac_reg = 3, in.mac_mask = 0xF;
          return in;
        }(),
        [] {
          AsmInsn in;
          in.mac = 3, in.const_index = 5, in.a = asm_r(3), in.c = asm_c(), in.out_mask = 0xE, in.out_address = 3;
          return in;
        }(),
        [] {
          AsmInsn in;
          in.ilu = 2, in.const_index = 4, in.c = asm_c("yyyy"), in.out_ilu = 1, in.out_mask = 0x1, in.out_address = 3;
          return in;
        }()}},
  };
  for (const ProgramCase &c : cases) {
    SCOPED_TRACE(c.name);
    use_program(c.tail);
    vsh_spec_set_enabled(false);
    restart();
    std::vector<Rgba> want = frame_of_the_program();
    ASSERT_EQ(gfx_stats.program_interpreted_draws.load(), 1u);
    vsh_spec_set_enabled(true);
    restart();
    // The frames ask for the program's shader until the specialiser has made it.
    uint32_t count = (uint32_t)words.size();
    for (int i = 0; i < 2000 && gfx_program_state(0, count) != 2 && gfx_program_state(0, count) != -1; i++) {
      frame_of_the_program();
      if (gfx_program_state(0, count) < 2) SDL_Delay(2);
    }
    ASSERT_EQ(gfx_program_state(0, count), 2) << "the program's own shader was made";
    uint64_t program_key = gfx_program_key((const uint32_t *)words.data(), count * 8, 0, count);
    ASSERT_EQ(program_key, vsh_spec_program_key(words.data(), count));
    // Its pipeline, with the fragment setup's own shader, is queued for the background builders:
    // the frames draw with the interpreter until a frame start collects it, and the Direct3D layer
    // still hears the program is pending.
    PipelineKey key = gfx_pipeline_key(state(), false, 1, false);
    key.program_key = program_key;
    FragmentSetup setup;
    vsh_spec_fragment_setup(state().ff, false, &setup);
    key.fragment_key = vsh_spec_fragment_key(setup);
    for (int i = 0; i < 2000 && (!gfx_find_pipeline(key) || gfx_pipeline_jobs_outstanding()); i++) {
      frame_of_the_program();
      if (!gfx_find_pipeline(key)) {
        // Until a pipeline of the program's own shader draws (with the interpreter's fragment
        // setup while that shader is still being made), the program is pending.
        if (!gfx_stats.program_own_draws.load()) {
          EXPECT_TRUE(gfx_program_shader_pending(0));
        }
        SDL_Delay(2);
      }
    }
    ASSERT_NE(gfx_find_pipeline(key), nullptr) << "the own pipeline was made and collected";
    EXPECT_GE(gfx_stats.program_interpreted_draws.load(), 1u) << "the interpreter draws while it is made";
    gfx_stats_reset_for_test();
    std::vector<Rgba> got = frame_of_the_program();
    EXPECT_EQ(gfx_stats.program_own_draws.load(), 1u) << "drawn by the program's own shader";
    EXPECT_EQ(gfx_stats.fragment_own_draws.load(), 1u) << "and its fragment setup's";
    EXPECT_EQ(gfx_pipeline_jobs_outstanding(), 0u);
    EXPECT_FALSE(gfx_program_shader_pending(0)) << "served by its own pipeline";
    ASSERT_EQ(got.size(), want.size());
    uint32_t coloured = 0, differing = 0;
    for (size_t i = 0; i < want.size(); i++) {
      coloured += want[i] != (Rgba{0, 0, 0, 255});
      if (got[i] != want[i] && differing++ < 4)
        ADD_FAILURE() << "pixel " << i % 32 << ", " << i / 32 << ": " << got[i] << " interpreter " << want[i];
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(coloured, 300u) << "the quad covers much of the target";
  }
}

}  // namespace
