// GLSL to SPIR-V through glslang's C interface: Vulkan 1.0, SPIR-V 1.0, version 450 by default.
#include <SDL2/SDL.h>
#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>

#include <cstdlib>
#include <cstring>

#include "gfx/vsh_spec/vsh_spec.h"

// Turns one shader text into SPIR-V words by preprocessing, parsing, linking and generating in
// that order, each step needing the one before. The kind picks both the glslang stage and the name
// used in the log, with values other than 1 and 2 taken as a vertex program. A failed preprocess,
// parse or link is logged with the key and glslang's message, and the outputs then stay null and
// 0.
static const char *kind_name(int32_t kind) {
  return kind == 1 ? "fragment setup" : kind == 2 ? "vertex program (compute)" : "vertex program";
}

bool vsh_spec_compile(const char *text, int32_t kind, uint64_t key, uint32_t **spirv, uint64_t *size) {
  *spirv = nullptr;
  *size = 0;
  // glslang keeps its pools per thread; the process-wide start is counted, so each thread that
  // compiles takes one start and keeps it.
  static thread_local bool started = false;
  if (!started) started = glslang_initialize_process() != 0;
  // A failed start leaves the flag false, so this thread's next compile tries again.
  if (!started) return false;
  glslang_stage_t stage = kind == 1 ? GLSLANG_STAGE_FRAGMENT : kind == 2 ? GLSLANG_STAGE_COMPUTE : GLSLANG_STAGE_VERTEX;
  glslang_input_t input = {};
  input.language = GLSLANG_SOURCE_GLSL;
  input.stage = stage;
  input.client = GLSLANG_CLIENT_VULKAN;
  input.client_version = GLSLANG_TARGET_VULKAN_1_0;
  input.target_language = GLSLANG_TARGET_SPV;
  input.target_language_version = GLSLANG_TARGET_SPV_1_0;
  input.code = text;
  input.default_version = 450;
  input.default_profile = GLSLANG_NO_PROFILE;
  input.messages = GLSLANG_MSG_DEFAULT_BIT;
  input.resource = glslang_default_resource();
  glslang_shader_t *shader = glslang_shader_create(&input);
  if (!shader) return false;
  bool ok = false;
  if (!glslang_shader_preprocess(shader, &input) || !glslang_shader_parse(shader, &input)) {
    SDL_Log("gfx: %s %016llx: %s", kind_name(kind), (unsigned long long)key, glslang_shader_get_info_log(shader));
    glslang_shader_delete(shader);
    return false;
  }
  glslang_program_t *program = glslang_program_create();
  if (program) {
    glslang_program_add_shader(program, shader);
    if (!glslang_program_link(program, GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT)) {
      SDL_Log("gfx: %s %016llx: %s", kind_name(kind), (unsigned long long)key, glslang_program_get_info_log(program));
    } else {
      glslang_program_SPIRV_generate(program, stage);
      size_t words = glslang_program_SPIRV_get_size(program);
      // The size is in 32-bit words: 300 words take 1200 bytes. SDL_malloc matters because the
      // builder's table releases its SPIR-V with SDL_free.
      uint32_t *code = words ? (uint32_t *)SDL_malloc(words * 4) : nullptr;
      if (code) {
        glslang_program_SPIRV_get(program, code);
        *spirv = code;
        *size = (uint64_t)words * 4;
        ok = true;
      }
    }
    // The program goes before the shader, as linking may have left it holding parts of the
    // shader's tree.
    glslang_program_delete(program);
  }
  glslang_shader_delete(shader);
  return ok;
}
