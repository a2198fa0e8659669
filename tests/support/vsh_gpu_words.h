// Test programs made ready for the GPU vertex-program path: decoded, then exported as the
// interpreter's instructions.
#pragma once
#include <cstdint>
#include <vector>

#include "guest/vsh/vsh.h"

// The program of `code` decoded into *program and its GPU instructions into *words; false when it
// cannot be loaded or exported.
inline bool asm_gpu_words(const std::vector<uint32_t> &code, VertexProgram *program,
                          std::vector<VshGpuInstruction> *words) {
  if (!vsh_load_program(program, code.data(), (uint32_t)code.size(), nullptr, 0)) return false;
  words->assign(program->instruction_count, VshGpuInstruction{});
  return vsh_export_program(program, words->data());
}
