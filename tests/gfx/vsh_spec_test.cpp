// The shader specialiser: the generated text of programs and fragment setups, validation, the
// builder's states and failures, and the compute form's outputs against the CPU interpreter for
// every program of the vertex-program shader's table, compiled at run time through glslang.
#include <SDL2/SDL.h>

#include <fstream>
#include <sstream>
#include <string>

#include "gfx/vsh_ready.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "support/log_capture.h"
#include "vsh_program_cases.h"

namespace {

// Takes short assembled vertex programs through encoding, export, GLSL generation and SPIR-V,
// checking what comes out at each stage. export_words and glsl are the shared front half; both
// answer a refusal with an empty result, so callers test for emptiness before using it. The
// builder tests instead hand the words to the background specialiser under a key and poll for an
// answer. They never clear what it has stored, so each uses an output address of its own, which
// gives its program a separate key. The last test dispatches the compute form and compares each
// vertex with the CPU interpreter.
std::vector<VshGpuInstruction> export_words(const std::vector<AsmInsn> &insns) {
  // A single static program is reloaded by each call, so the exported words go into a vector of
  // their own and stay valid after the next call.
  static VertexProgram program;
  std::vector<uint32_t> code = asm_program(insns);
  if (!vsh_load_program(&program, code.data(), (uint32_t)code.size(), nullptr, 0)) return {};
  std::vector<VshGpuInstruction> words(program.instruction_count);
  if (!vsh_export_program(&program, words.data())) return {};
  return words;
}

// Gives the generated source, or an empty string if the generator refuses the words. The text is
// copied by its stated length before it is freed, so callers have nothing to release.
std::string glsl(const std::vector<VshGpuInstruction> &words, bool compute = false) {
  VshSpecText t;
  if (!vsh_spec_generate_glsl(words.data(), (uint32_t)words.size(), compute, &t)) return "";
  std::string s(t.text, t.length);
  vsh_spec_text_free(&t);
  return s;
}

// The text of instruction k's block.
std::string block(const std::string &text, unsigned k) {
  // The newline after the number is part of the search, so asking for block 1 cannot stop at block
  // 10.
  std::string head = "    {   // " + std::to_string(k) + "\n";
  size_t at = text.find(head);
  if (at == std::string::npos) return "";
  // The closing line is six characters long (four spaces, the brace and the newline), so adding 6
  // keeps it in the returned block.
  return text.substr(at, text.find("    }\n", at) + 6 - at);
}

// Uses the smallest useful program, mac 1 from c[5] to output 3, so the whole block can be
// compared character by character. The operands it leaves out become vec4(1.0), and the full mask
// makes the write a plain O3 = M without component names.
TEST(VshSpecText, AConstantMovedIntoAnOutputReadsItIntoKAndWritesAllOfM) {
  AsmInsn in;
  in.mac = 1, in.a = asm_c(), in.const_index = 5, in.out_address = 3, in.out_mask = asm_mask("xyzw");
  std::string text = glsl(export_words({in}));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(block(text, 0),
            "    {   // 0\n"
            "        vec4 K = cread(5);\n"
            "        vec4 A = K;\n"
            "        vec4 B = vec4(1.0);\n"
            "        vec4 C = vec4(1.0);\n"
            "        vec4 M = vec4(0.0), I = vec4(0.0);\n"
            "        M = A;\n"
            "        O3 = M;\n"
            "    }\n");
  // The source's first line, the define, then the rest; no a0 without ARL or relative reads.
  EXPECT_EQ(text.rfind("#version 450\n#define KVR_VSH_SPEC 1\n#extension", 0), 0u) << text.substr(0, 60);
  // The vertex form must not carry the compute define; the last check of this test finds it
  // directly after the specialiser's define when the compute form is asked for.
  EXPECT_EQ(text.find("KVR_VSH_COMPUTE 1\n"), std::string::npos);
  ASSERT_NE(text.find("\nvoid run_spec()\n{\n    vec4 Z = vec4(opaque_zero());\n    vec4 R0 = Z;\n"), std::string::npos);
  // The search starts at run_spec, so a matching declaration earlier in the source would not
  // count.
  EXPECT_EQ(text.find("    int a0 = 0;\n", text.find("void run_spec()")), std::string::npos);
  // Vertex inputs live in the rows from 13 on: v0 is R13 here, and v2 is R15 in the next test.
  EXPECT_NE(text.find("    vec4 R13 = Z;\n"), std::string::npos) << "v0 is not read, so not fetched";
  // R12 starts with 1 in w where R13 above is plain Z, and it is copied back into the R array at
  // the end together with the outputs.
  EXPECT_NE(text.find("    vec4 R12 = vec4(Z.xyz, 1.0);\n"), std::string::npos);
  EXPECT_NE(text.find("    R[12] = R12;\n    O[0] = O0;\n"), std::string::npos);
  EXPECT_NE(glsl(export_words({in}), true).find("#define KVR_VSH_SPEC 1\n#define KVR_VSH_COMPUTE 1\n"),
            std::string::npos);
}

TEST(VshSpecText, AMaskedRowWriteNamesItsComponentsInOrderOnBothSides) {
  AsmInsn in;
  // In a mask x is 8 and w is 1, so 9 selects x and w. The output mask of 0 leaves the temporary
  // register as the only destination.
  in.mac = 1, in.a = asm_v("wzyx", true), in.input = 2, in.mac_reg = 2, in.mac_mask = 9, in.out_mask = 0;
  std::string b = block(glsl(export_words({in})), 0);
  EXPECT_NE(b.find("        vec4 A = -R15.wzyx;\n"), std::string::npos) << b;
  // Both sides name the same components; writing M.xy to R2.xw would put M's y into w.
  EXPECT_NE(b.find("        R2.xw = M.xw;\n"), std::string::npos) << b;
  EXPECT_NE(glsl(export_words({in})).find("    vec4 R15 = fetch(2);\n"), std::string::npos);
}

// One instruction loads a0 and the next reads a constant relative to it, so the declaration that
// the first test found absent must now be present.
TEST(VshSpecText, RelativeConstantsAndArlDeclareA0) {
  AsmInsn arl;
  arl.mac = 13, arl.a = asm_v(), arl.input = 2, arl.out_mask = 0;
  AsmInsn rel;
  rel.mac = 1, rel.a = asm_c(), rel.const_index = 7, rel.relative = true, rel.out_address = 9,
  rel.out_mask = asm_mask("xyzw");
  std::string text = glsl(export_words({arl, rel}));
  EXPECT_NE(text.find("    int a0 = 0;\n", text.find("void run_spec()")), std::string::npos);
  // Two clamps bound the index. With a0 = 300 the inner one gives 256, and 7 + 256 = 263 is cut to
  // 191; with a0 = -20 the sum is -13 and constant 0 is read.
  EXPECT_NE(block(text, 1).find("cread(clamp(7 + clamp(a0, -256, 256), 0, 191))"), std::string::npos) << text;
}

TEST(VshSpecValidate, RowsOutputsAndOperandsOutsideTheRegistersFail) {
  // Starts from one valid instruction, so each case below breaks a single field and a refusal can
  // only come from that field.
  std::vector<VshGpuInstruction> words = export_words({[] {
    AsmInsn in;
    in.mac = 1, in.a = asm_v(), in.out_mask = asm_mask("xyzw");
    return in;
  }()});
  ASSERT_EQ(words.size(), 1u);
  EXPECT_TRUE(vsh_spec_validate(words.data(), 1));
  // An empty program is refused as well.
  EXPECT_FALSE(vsh_spec_validate(words.data(), 0));
  // Clear removes the field's bits and set puts the bad value there. Word 1 holds the MAC row in
  // its low byte, the ILU row in the next, and the output's kind and index in the upper half: row
  // output 30 is 1 << 16 | 30 << 24, or 0x1E010000.
  struct Bad {
    const char *name;
    int word;
    uint32_t clear, set;
  } cases[] = {
      {"MAC row 30", 1, 0xFFu, 30},         {"ILU row 30", 1, 0xFF00u, 30u << 8},
      {"row output 30", 1, 0xFFFF0000u, 1u << 16 | 30u << 24},
      {"output 16", 1, 0xFFFF0000u, 2u << 16 | 16u << 24},
      {"operand A row 30", 3, 0x1FFu, 30}, {"operand C row 200", 5, 0x1FFu, 200},
  };
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.name);
    VshGpuInstruction w = words[0];
    w.word[c.word] = (w.word[c.word] & ~c.clear) | c.set;
    EXPECT_FALSE(vsh_spec_validate(&w, 1));
    // The generator must refuse the same word by itself and leave the text pointer null, so there
    // is nothing to free on this path.
    VshSpecText t;
    EXPECT_FALSE(vsh_spec_generate_glsl(&w, 1, false, &t));
    EXPECT_EQ(t.text, nullptr);
  }
  // Bit 0x100 marks the operand as a constant. Row 200 passes with it, while the same 200 without
  // it was refused for operand C above.
  VshGpuInstruction constant_row = words[0];
  constant_row.word[3] = (constant_row.word[3] & ~0xFFu) | 0x100u | 200u;  // a constant's row is not checked
  EXPECT_TRUE(vsh_spec_validate(&constant_row, 1));
}

// The fragment text as the build writes the fixtures of the pipeline tests, whose images are shown
// there to be the interpreter's.
std::string read_text(const std::string &path) {
  // Binary mode keeps the line ends as stored, since the comparison with the generated text is
  // exact.
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Follows the same contract as glsl: a copy of the text, or an empty string if the setup is
// refused.
std::string fragment_glsl(const FragmentSetup &setup) {
  VshSpecText t;
  if (!vsh_spec_fragment_glsl(setup, &t)) return "";
  std::string s(t.text, t.length);
  vsh_spec_text_free(&t);
  return s;
}

// A setup keeps only what affects the drawn result, so blocks differing in ignored fields give the
// same text. Each half plants values that must be dropped and then compares the text with a stored
// shader.
TEST(VshSpecFragment, SetupsGiveTheTextOfThePipelineTestsOwnShaders) {
  FfFragmentBlock stages{};
  int32_t op[4] = {4, 2, 0, 0};
  memcpy(stages.color_op[0], op, 16);
  memcpy(stages.alpha_op[0], op, 16);
  // Stage 1 is disabled, so the operation 5 given to stage 2 must come out as 0.
  stages.color_op[1][0] = 1, stages.color_op[2][0] = 5;  // a disabled stage ends the copy
  stages.stage_misc[0][1] = 1;
  stages.stage_misc[2][1] = 1;
  stages.fog_mode[0] = 1, stages.fog_mode[1] = 3;
  stages.alpha_test[0] = 1, stages.alpha_test[1] = 0x204, stages.alpha_test[2] = 10;
  stages.ps_final[2] = 3;  // not part of a texture-stage setup
  FragmentSetup s;
  vsh_spec_fragment_setup(stages, false, &s);
  EXPECT_EQ(s.color_op[2][0], 0);
  EXPECT_EQ(s.ps_final[2], 0);
  EXPECT_EQ(fragment_glsl(s), read_text(SETUPS_DIR "/setup_stages.frag"));

  FfFragmentBlock combiners{};
  // For a pixel shader the roles swap: the texture-stage operation is ignored and the combiner
  // words count.
  combiners.color_op[0][0] = 4;  // not part of a pixel-shader setup
  combiners.stage_misc[0][1] = 1;
  combiners.stage_misc[0][2] = 3;  // the coordinate set neither
  combiners.ps_rgb_in[0][0] = 67633152, combiners.ps_rgb_out[0][0] = 192;
  combiners.ps_a_in[0][0] = 337117184, combiners.ps_a_out[0][0] = 192;
  combiners.ps_rgb_in[0][1] = 99;  // beyond the combiner count
  combiners.ps_final[2] = 1, combiners.ps_final[3] = 1;
  combiners.alpha_test[1] = 0x204;  // the function of a test that is off
  // The struct still holds the texture-stage result, so fields that do not apply now have to be
  // cleared, not merely skipped; alpha_func must return to 0.
  vsh_spec_fragment_setup(combiners, true, &s);
  EXPECT_EQ(s.alpha_func, 0);
  EXPECT_EQ(fragment_glsl(s), read_text(SETUPS_DIR "/setup_combiners.frag"));

  uint32_t *spirv = nullptr;
  uint64_t size = 0;
  // Kind 1 compiles the text as a fragment shader; the compute test below passes 2.
  ASSERT_TRUE(vsh_spec_compile(fragment_glsl(s).c_str(), 1, 1, &spirv, &size));
  // A SPIR-V module opens with a header of five 4-byte words, 20 bytes, of which the first is the
  // magic number checked next.
  EXPECT_GT(size, 20u);
  EXPECT_EQ(spirv[0], 0x07230203u);
  SDL_free(spirv);
}

// ---- the builder ----
int32_t wait_for(int32_t (*ask)(const std::vector<VshGpuInstruction> &, uint64_t, const void **, uint64_t *),
                 const std::vector<VshGpuInstruction> &words, uint64_t key, const void **spirv, uint64_t *size) {
  int32_t state = 0;
  // State 0 means still waiting, 1 made and -1 failed. After 20000 waits of 1 ms the loop gives up
  // and returns 0, which fails the caller's comparison.
  for (int i = 0; i < 20000 && state == 0; i++) {
    state = ask(words, key, spirv, size);
    if (state == 0) SDL_Delay(1);
  }
  return state;
}
// Gives the vertex request the signature wait_for expects; ask_compute does the same for the
// compute form and takes the program's plain key too.
int32_t ask_vertex(const std::vector<VshGpuInstruction> &w, uint64_t key, const void **spirv, uint64_t *size) {
  return vsh_spec_request_vertex(key, w.data(), (uint32_t)w.size(), spirv, size);
}
int32_t ask_compute(const std::vector<VshGpuInstruction> &w, uint64_t key, const void **spirv, uint64_t *size) {
  return vsh_spec_request_compute(key, w.data(), (uint32_t)w.size(), spirv, size);
}

// Appends a line that is not GLSL and calls the real compiler, so the failure and its log come
// from glslang itself.
bool failing_compile(const char *text, int32_t kind, uint64_t key, uint32_t **spirv, uint64_t *size) {
  std::string broken = std::string(text) + "\nthis is not GLSL;\n";
  return vsh_spec_compile(broken.c_str(), kind, key, spirv, size);
}

// The enable switch and the compile hook outlive a test. SetUp switches the specialiser on because
// another test may have left it off, and TearDown puts the real compiler back.
class VshSpecBuilder : public ::testing::Test {
 protected:
  void SetUp() override { vsh_spec_set_enabled(true); }
  void TearDown() override { vsh_spec_set_compile_for_test(nullptr); }
  std::vector<VshGpuInstruction> program(uint32_t out) {
    AsmInsn in;
    in.mac = 1, in.a = asm_v(), in.out_address = out, in.out_mask = asm_mask("xyzw");
    return export_words({in});
  }
};

TEST_F(VshSpecBuilder, AProgramIsMadeOnceAndItsComputeFormSeparately) {
  std::vector<VshGpuInstruction> w = program(9);
  uint64_t key = vsh_spec_program_key(w.data(), (uint32_t)w.size());
  const void *spirv = nullptr, *again = nullptr, *compute = nullptr;
  uint64_t size = 0, size2 = 0, csize = 0;
  ASSERT_EQ(wait_for(ask_vertex, w, key, &spirv, &size), 1);
  // The module belongs to the builder: the test reads it in place and does not free it.
  EXPECT_EQ(((const uint32_t *)spirv)[0], 0x07230203u);
  EXPECT_EQ(ask_vertex(w, key, &again, &size2), 1);
  EXPECT_EQ(again, spirv) << "the made entry answers";
  EXPECT_EQ(size2, size);
  const void *looked = nullptr;
  // A lookup needs only the key, not the words, and must give the same stored module.
  EXPECT_TRUE(vsh_spec_lookup(key, &looked, &size2));
  EXPECT_EQ(looked, spirv);
  ASSERT_EQ(wait_for(ask_compute, w, key, &compute, &csize), 1);
  EXPECT_NE(compute, spirv);
  EXPECT_NE(vsh_spec_compute_key(key), key);
  uint32_t made, failed, waiting;
  double ms;
  vsh_spec_stats(&made, &failed, &waiting, &ms);
  // The counters span the whole process, so only a lower bound holds: this test adds one vertex
  // and one compute module.
  EXPECT_GE(made, 2u);
  EXPECT_EQ(waiting, 0u);
}

TEST_F(VshSpecBuilder, AnInvalidProgramFailsAndStaysFailed) {
  std::vector<VshGpuInstruction> w = program(10);
  // The word is broken before the key is computed, so the failure is stored under the broken
  // program's own key.
  w[0].word[1] = (w[0].word[1] & ~0xFFu) | 30u;  // MAC row 30
  uint64_t key = vsh_spec_program_key(w.data(), (uint32_t)w.size());
  LogCapture log;
  const void *spirv = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(wait_for(ask_vertex, w, key, &spirv, &size), -1);
  EXPECT_EQ(spirv, nullptr);
  char line[128];
  snprintf(line, sizeof line, "gfx: vertex program %016llx (1 instructions) left to the interpreter",
           (unsigned long long)key);
  EXPECT_TRUE((log.count(line) > 0));
  uint32_t made, failed, waiting;
  double ms;
  vsh_spec_stats(&made, &failed, &waiting, &ms);
  // The failure count is read before and after three more requests; an unchanged count shows that
  // the stored answer was given.
  for (int i = 0; i < 3; i++) EXPECT_EQ(ask_vertex(w, key, &spirv, &size), -1);
  uint32_t failed_after;
  vsh_spec_stats(&made, &failed_after, &waiting, &ms);
  EXPECT_EQ(failed_after, failed) << "not built again";
  EXPECT_FALSE(vsh_spec_lookup(key, &spirv, &size));
}

TEST_F(VshSpecBuilder, AGlslangFailureIsLoggedAndLeftToTheInterpreter) {
  vsh_spec_set_compile_for_test(failing_compile);
  std::vector<VshGpuInstruction> w = program(11);
  uint64_t key = vsh_spec_program_key(w.data(), (uint32_t)w.size());
  LogCapture log;
  const void *spirv = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(wait_for(ask_vertex, w, key, &spirv, &size), -1);
  char line[128];
  snprintf(line, sizeof line, "gfx: vertex program %016llx: ", (unsigned long long)key);
  EXPECT_TRUE((log.count(line) > 0));
  EXPECT_TRUE((log.count("ERROR") > 0)) << "glslang's log follows";
  snprintf(line, sizeof line, "gfx: vertex program %016llx (1 instructions) left to the interpreter",
           (unsigned long long)key);
  EXPECT_TRUE((log.count(line) > 0));
  // With the real compiler back this program would compile, so the -1 that follows can only come
  // from the stored failure.
  vsh_spec_set_compile_for_test(nullptr);
  EXPECT_EQ(ask_vertex(w, key, &spirv, &size), -1) << "a failed key is not retried";
}

TEST_F(VshSpecBuilder, SwitchedOffEveryRequestAnswersFailed) {
  vsh_spec_set_enabled(false);
  std::vector<VshGpuInstruction> w = program(12);
  const void *spirv = nullptr;
  uint64_t size = 0;
  // Keys 77 and 78 are made up, so the refusals do not depend on an earlier entry for a real
  // program.
  EXPECT_EQ(ask_vertex(w, 77, &spirv, &size), -1);
  EXPECT_EQ(ask_compute(w, 77, &spirv, &size), -1);
  EXPECT_EQ(vsh_spec_request_fragment(78, FragmentSetup{}, &spirv, &size), -1);
  EXPECT_FALSE(vsh_spec_lookup(77, &spirv, &size));
}

// ---- the compute form against the CPU interpreter ----
class VshSpecCompute : public VertexProgramShader {};

TEST_F(VshSpecCompute, EveryProgramOfTheTableMatchesTheCpuInterpreter) {
  // The vertex data is the same for all cases, so one buffer serves the whole table.
  GpuBuffer *streams = buffer_with(GPU_BUFFER_COMPUTE_STORAGE_READ, kVertices, sizeof kVertices);
  for (const InsnCase &c : instruction_cases()) {
    SCOPED_TRACE(c.name);
    VertexProgram program;
    ASSERT_TRUE(load(case_code(c), &program));
    // The text is made from the fixture's words rather than from the local program, so load has to
    // run first.
    std::string text = glsl(words, true);
    ASSERT_FALSE(text.empty());
    uint32_t *spirv = nullptr;
    uint64_t size = 0;
    ASSERT_TRUE(vsh_spec_compile(text.c_str(), 2, 1, &spirv, &size));
    GpuComputePipeline *pipe = spec_pipeline(spirv, size);
    SDL_free(spirv);
    ASSERT_NE(pipe, nullptr) << gpu_error();
    GpuBuffer *out = gpu_create_buffer(dev, GPU_BUFFER_COMPUTE_STORAGE_WRITE, kCount * sizeof(VshOut));
    ASSERT_TRUE(out && streams);
    // One pipeline serves both depth directions: the direction arrives in the draw block, not in
    // the generated text.
    for (int reversed = 0; reversed < 2; reversed++) {
      VshDrawBlock d = draw_block(0);
      d.info[3] = reversed;
      d.interp[0] = kCount, d.interp[1] = 0;
      dispatch_spec(pipe, d, out, streams);
      std::vector<uint8_t> bytes = download_buffer(out, kCount * sizeof(VshOut));
      ASSERT_EQ(bytes.size(), kCount * sizeof(VshOut));
      // The bytes are copied into real VshOut objects instead of being read through a cast
      // pointer.
      std::vector<VshOut> got(kCount);
      memcpy(got.data(), bytes.data(), bytes.size());
      for (uint32_t i = 0; i < kCount; i++) {
        SCOPED_TRACE("vertex " + std::to_string(i) + (reversed ? ", reversed depth" : ""));
        // The allowed difference comes with the case, in units in the last place.
        expect_cpu_outputs(got[i], program, i, reversed, c.ulps);
      }
    }
    gpu_release_buffer(dev, out);
    gpu_release_compute_pipeline(dev, pipe);
  }
}

}  // namespace
