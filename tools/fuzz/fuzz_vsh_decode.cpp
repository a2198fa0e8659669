// Fuzz target: the NV2A vertex-program decoder. The input is little-endian words: the first says
// how many of the rest are the declaration, the others are the program (header token first). A
// decoded program is exported to the GPU form and run on one vertex by the reference and the fast
// interpreter, which must agree.
#include <cstring>
#include <vector>

#include "guest/vsh/vsh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint32_t> words(size / 4);
  if (!words.empty()) memcpy(words.data(), data, words.size() * 4);
  if (words.empty()) return 0;
  uint32_t declaration_count = words[0] % 64;
  if (declaration_count > words.size() - 1) declaration_count = (uint32_t)words.size() - 1;
  const uint32_t *declaration = words.data() + 1;
  const uint32_t *function = declaration + declaration_count;
  uint32_t token_count = (uint32_t)(words.size() - 1 - declaration_count);
  static VertexProgram program;
  if (!vsh_load_program(&program, token_count ? function : nullptr, token_count,
                        declaration_count ? declaration : nullptr, declaration_count))
    return 0;
  if (program.instruction_count < 1 || program.instruction_count > VSH_MAX_INSTRUCTIONS) __builtin_trap();
  static VshGpuInstruction gpu[VSH_MAX_INSTRUCTIONS];
  bool exported = vsh_export_program(&program, gpu);
  if (exported == (program.writes_constants != 0)) __builtin_trap();

  float inputs[16][4], constants_a[192][4], constants_b[192][4], out_a[16][4], out_b[16][4];
  for (int i = 0; i < 16; i++)
    for (int c = 0; c < 4; c++) inputs[i][c] = (float)(i * 4 + c) * 0.25f - 3.0f;
  for (int i = 0; i < 192; i++)
    for (int c = 0; c < 4; c++) constants_a[i][c] = constants_b[i][c] = (float)((i * 7 + c * 3) % 23) - 11.0f;
  memset(out_a, 0, sizeof out_a);
  memset(out_b, 0, sizeof out_b);
  vsh_run_reference(&program, inputs, constants_a, out_a, false);
  vsh_run_fast(&program, inputs, constants_b, out_b);
  if (!vsh_outputs_match(out_a, out_b)) __builtin_trap();
  return 0;
}
