// Fuzz target: the texture decoder over guest-given FORMAT and SIZE words, for every format. The
// input is the FORMAT word (its code taken from the table by the first byte), the SIZE word, then
// texel data. Every level the decoder accepts lies within the console's memory and is decoded from
// a buffer of exactly its size, into an output of exactly width x height x 4.
#include <cstring>
#include <vector>

#include "gfx/texture_formats.h"

static uint32_t word(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 9) return 0;
  uint32_t format = word(data + 1), size_word = word(data + 5);
  // Every code of the table, or one outside it, whatever the fuzzer does with the word.
  uint32_t pick = data[0] % 31;
  int32_t code = pick < 30 ? texfmt_formats[pick].code : 0x25;
  format = (format & ~0xFF00u) | (uint32_t)code << 8;
  // Mostly small sizes, so that decoding runs; now and then the large ones the words allow.
  if (!(data[0] & 0x80)) {
    format &= ~0x0FF00000u;
    format |= (uint32_t)((data[1] >> 4) % 8) << 20 | (uint32_t)(data[2] % 8) << 24;
    size_word &= 0xFF03F03Fu;
  }
  const uint8_t *texels = data + 9;
  size_t texel_bytes = size - 9;

  TextureDesc desc, level;
  bool described = texfmt_describe(format, size_word, &desc);
  if (desc.size < 0 || (uint64_t)desc.size > TEXFMT_MAX_BYTES) __builtin_trap();
  if (!described && desc.size != 0) __builtin_trap();
  uint32_t count = texfmt_level_count(&desc);
  if (count < 1 || count > 16) __builtin_trap();
  for (uint32_t n = 0; n < count; n++) {
    uint32_t offset = 0;
    bool fits = texfmt_level(&desc, n, &level, &offset);
    if (!fits) {
      if (level.size != 0 || offset != 0) __builtin_trap();
      continue;
    }
    if (level.size < 0 || (uint64_t)offset + (uint64_t)level.size > TEXFMT_MAX_BYTES) __builtin_trap();
    uint64_t texels_out = (uint64_t)level.width * level.height;
    if (texels_out > (1u << 20)) continue;  // decoded only while small
    uint64_t need = desc.known && !(texfmt_info(desc.format)->layout == TEXFMT_LINEAR)
                        ? (uint64_t)level.size
                        : (uint64_t)level.height * (uint64_t)(desc.pitch > 0 ? desc.pitch : 0);
    if (!desc.known) need = 0;
    // The level's bytes, from the input where it has them, in a buffer of exactly that size.
    std::vector<uint8_t> src(need);
    for (uint64_t i = 0; i < need && texel_bytes; i++) src[i] = texels[(offset + i) % texel_bytes];
    std::vector<uint8_t> dst(texels_out * 4);
    texfmt_decode_level(&level, src.data(), dst.data());
    if (texfmt_bc_kind(&level) && texfmt_bc_level_bytes(&level) != (uint32_t)level.size) __builtin_trap();
  }
  return 0;
}
