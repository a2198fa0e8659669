// Writes the Direct3D title's vertex program (oPos from v0 and c0..c3, oD0 = v3, oT0 = c4) as an
// assembler macro that stores its words.
#include <cstdio>

#include "support/vsh_asm.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUT.inc\n", argv[0]);
    return 2;
  }
  std::vector<uint32_t> words = asm_transform_program(true);
  FILE *f = fopen(argv[1], "w");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  // Written by code at run time: as data, a microcode word may read as a code address, and the
  // translator takes every such word of the image for a function.
  fprintf(f, "; generated: writes the title's vertex program (%zu words) at the address given\n", words.size());
  fprintf(f, "%%define VS_FUNCTION_WORDS %zu\n", words.size());
  fprintf(f, "%%macro write_vs_function 1\n");
  for (size_t i = 0; i < words.size(); i++) fprintf(f, "    mov dword [%%1 + %zu], 0x%08X\n", 4 * i, words[i]);
  fprintf(f, "%%endmacro\n");
  return fclose(f) == 0 ? 0 : 1;
}
