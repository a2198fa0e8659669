// NV2A texture formats and their conversion to RGBA8.
#include "gfx/texture_formats.h"

#include <cstring>

const TexFormatInfo texfmt_formats[30] = {
    {0x00, "L8", TEXFMT_SWIZZLED, TEXEL_L8, 8},
    {0x01, "AL8", TEXFMT_SWIZZLED, TEXEL_AL8, 8},
    {0x02, "A1R5G5B5", TEXFMT_SWIZZLED, TEXEL_A1R5G5B5, 16},
    {0x03, "X1R5G5B5", TEXFMT_SWIZZLED, TEXEL_X1R5G5B5, 16},
    {0x04, "A4R4G4B4", TEXFMT_SWIZZLED, TEXEL_A4R4G4B4, 16},
    {0x05, "R5G6B5", TEXFMT_SWIZZLED, TEXEL_R5G6B5, 16},
    {0x06, "A8R8G8B8", TEXFMT_SWIZZLED, TEXEL_A8R8G8B8, 32},
    {0x07, "X8R8G8B8", TEXFMT_SWIZZLED, TEXEL_X8R8G8B8, 32},
    {0x0C, "DXT1", TEXFMT_COMPRESSED, TEXEL_DXT1, 4},
    {0x0E, "DXT3", TEXFMT_COMPRESSED, TEXEL_DXT3, 8},
    {0x0F, "DXT5", TEXFMT_COMPRESSED, TEXEL_DXT5, 8},
    {0x10, "LIN_A1R5G5B5", TEXFMT_LINEAR, TEXEL_A1R5G5B5, 16},
    {0x11, "LIN_R5G6B5", TEXFMT_LINEAR, TEXEL_R5G6B5, 16},
    {0x12, "LIN_A8R8G8B8", TEXFMT_LINEAR, TEXEL_A8R8G8B8, 32},
    {0x13, "LIN_L8", TEXFMT_LINEAR, TEXEL_L8, 8},
    {0x19, "A8", TEXFMT_SWIZZLED, TEXEL_A8, 8},
    {0x1A, "A8L8", TEXFMT_SWIZZLED, TEXEL_A8L8, 16},
    {0x1B, "LIN_AL8", TEXFMT_LINEAR, TEXEL_AL8, 8},
    {0x1C, "LIN_X1R5G5B5", TEXFMT_LINEAR, TEXEL_X1R5G5B5, 16},
    {0x1D, "LIN_A4R4G4B4", TEXFMT_LINEAR, TEXEL_A4R4G4B4, 16},
    {0x1E, "LIN_X8R8G8B8", TEXFMT_LINEAR, TEXEL_X8R8G8B8, 32},
    {0x1F, "LIN_A8", TEXFMT_LINEAR, TEXEL_A8, 8},
    {0x20, "LIN_A8L8", TEXFMT_LINEAR, TEXEL_A8L8, 16},
    {0x28, "V8U8", TEXFMT_SWIZZLED, TEXEL_V8U8, 16},
    {0x3A, "A8B8G8R8", TEXFMT_SWIZZLED, TEXEL_A8B8G8R8, 32},
    {0x3B, "B8G8R8A8", TEXFMT_SWIZZLED, TEXEL_B8G8R8A8, 32},
    {0x3C, "R8G8B8A8", TEXFMT_SWIZZLED, TEXEL_R8G8B8A8, 32},
    {0x3F, "LIN_A8B8G8R8", TEXFMT_LINEAR, TEXEL_A8B8G8R8, 32},
    {0x40, "LIN_B8G8R8A8", TEXFMT_LINEAR, TEXEL_B8G8R8A8, 32},
    {0x41, "LIN_R8G8B8A8", TEXFMT_LINEAR, TEXEL_R8G8B8A8, 32},
};

namespace {

const uint8_t kMagenta[4] = {255, 0, 255, 255};

uint32_t blocks(uint32_t n) { return (n + 3) / 4; }

// Byte size of one level of the format at width x height, in 64 bits: the largest swizzled level
// (32768 x 32768 at 32 bits) is 4 GiB.
uint64_t level_bytes(const TexFormatInfo *info, uint32_t w, uint32_t h) {
  if (info->layout == TEXFMT_COMPRESSED) return (uint64_t)blocks(h) * blocks(w) * (uint32_t)info->bits * 2;
  return (uint64_t)w * (uint32_t)info->bits * h / 8;
}

// A texture's bytes must lie in the console's memory; larger sizes are not guest data.
bool fits_guest(uint64_t bytes) { return bytes <= TEXFMT_MAX_BYTES; }

// A linear row must hold its texels, or rows would overlap and reads run past height x pitch.
bool pitch_usable(const TexFormatInfo *info, const TextureDesc *desc) {
  return info->layout != TEXFMT_LINEAR || (uint64_t)(desc->pitch < 0 ? 0 : desc->pitch) * 8 >= (uint64_t)desc->width * (uint32_t)info->bits;
}

// The output bit masks that x and y bits go to in a swizzled width x height level.
void swizzle_masks(uint32_t width, uint32_t height, uint32_t *mx, uint32_t *my) {
  uint32_t out = 0;
  *mx = *my = 0;
  for (uint32_t n = 0; n < 32 && ((1ull << n) < width || (1ull << n) < height); n++) {
    if ((1ull << n) < width) *mx |= 1u << out++;
    if ((1ull << n) < height) *my |= 1u << out++;
  }
}

// Scatters the low bits of v into the set bits of mask, lowest first.
uint32_t deposit(uint32_t v, uint32_t mask) {
  uint32_t r = 0;
  for (uint32_t bit = 1; mask; bit <<= 1) {
    uint32_t low = mask & (0u - mask);
    if (v & bit) r |= low;
    mask &= mask - 1;
  }
  return r;
}

uint8_t expand5(uint32_t v) { return (uint8_t)((v << 3) | (v >> 2)); }
uint8_t expand6(uint32_t v) { return (uint8_t)((v << 2) | (v >> 4)); }

void set(uint8_t *d, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  d[0] = (uint8_t)r;
  d[1] = (uint8_t)g;
  d[2] = (uint8_t)b;
  d[3] = (uint8_t)a;
}

void colour565(uint32_t c, uint8_t out[4]) {
  set(out, expand5((c >> 11) & 31), expand6((c >> 5) & 63), expand5(c & 31), 255);
}

// The four colours of a colour block (8 bytes at p).
void block_colours(const uint8_t *p, bool dxt1, uint8_t colours[4][4]) {
  uint32_t c0 = p[0] | (p[1] << 8), c1 = p[2] | (p[3] << 8);
  colour565(c0, colours[0]);
  colour565(c1, colours[1]);
  if (dxt1 && c0 <= c1) {
    for (int i = 0; i < 3; i++) colours[2][i] = (uint8_t)((colours[0][i] + colours[1][i]) >> 1);
    colours[2][3] = 255;
    set(colours[3], 0, 0, 0, 0);
  } else {
    for (int i = 0; i < 3; i++) {
      colours[2][i] = (uint8_t)((2 * colours[0][i] + colours[1][i]) / 3);
      colours[3][i] = (uint8_t)((colours[0][i] + 2 * colours[1][i]) / 3);
    }
    colours[2][3] = colours[3][3] = 255;
  }
}

void dxt5_alphas(uint32_t a0, uint32_t a1, uint8_t a[8]) {
  a[0] = (uint8_t)a0;
  a[1] = (uint8_t)a1;
  if (a0 > a1) {
    for (uint32_t i = 1; i <= 6; i++) a[1 + i] = (uint8_t)(((7 - i) * a0 + i * a1) / 7);
  } else {
    for (uint32_t i = 1; i <= 4; i++) a[1 + i] = (uint8_t)(((5 - i) * a0 + i * a1) / 5);
    a[6] = 0;
    a[7] = 255;
  }
}

template <int texel_type>
void decode_blocks(const TextureDesc *desc, const uint8_t *src, uint8_t *dst) {
  uint32_t bw = blocks(desc->width), bh = blocks(desc->height);
  uint32_t block_bytes = texel_type == TEXEL_DXT1 ? 8 : 16;
  for (uint32_t by = 0; by < bh; by++) {
    for (uint32_t bx = 0; bx < bw; bx++) {
      const uint8_t *b = src + ((uint64_t)by * bw + bx) * block_bytes;
      const uint8_t *colour = texel_type == TEXEL_DXT1 ? b : b + 8;
      uint8_t colours[4][4];
      block_colours(colour, texel_type == TEXEL_DXT1, colours);
      uint32_t indices = colour[4] | (colour[5] << 8) | (colour[6] << 16) | ((uint32_t)colour[7] << 24);
      uint8_t alphas[8];
      uint64_t alpha_bits = 0;
      if (texel_type == TEXEL_DXT5) {
        dxt5_alphas(b[0], b[1], alphas);
        for (int i = 0; i < 6; i++) alpha_bits |= (uint64_t)b[2 + i] << (8 * i);
      }
      for (uint32_t y = 0; y < 4; y++) {
        uint32_t py = by * 4 + y;
        if (py >= desc->height) break;
        for (uint32_t x = 0; x < 4; x++) {
          uint32_t px = bx * 4 + x;
          if (px >= desc->width) break;
          uint32_t t = 4 * y + x;
          uint8_t *d = dst + ((uint64_t)py * desc->width + px) * 4;
          memcpy(d, colours[(indices >> (2 * t)) & 3], 4);
          if (texel_type == TEXEL_DXT3) d[3] = (uint8_t)(((b[t / 2] >> (4 * (t & 1))) & 15) * 17);
          else if (texel_type == TEXEL_DXT5) d[3] = alphas[(alpha_bits >> (3 * t)) & 7];
        }
      }
    }
  }
}

// One texel to RGBA8; inlined into the level loops below with a constant type.
inline void convert_texel(int32_t texel_type, const uint8_t *b, uint8_t *d) {
  // The 16-bit word only for the types that have one: 8-bit texels must not read a byte further.
  uint32_t w = texel_type == TEXEL_A1R5G5B5 || texel_type == TEXEL_X1R5G5B5 || texel_type == TEXEL_A4R4G4B4 ||
                       texel_type == TEXEL_R5G6B5
                   ? b[0] | (b[1] << 8)
                   : 0;
  switch (texel_type) {
    case TEXEL_L8: set(d, b[0], b[0], b[0], 255); break;
    case TEXEL_AL8: set(d, b[0], b[0], b[0], b[0]); break;
    case TEXEL_A1R5G5B5:
    case TEXEL_X1R5G5B5:
      set(d, expand5((w >> 10) & 31), expand5((w >> 5) & 31), expand5(w & 31),
          texel_type == TEXEL_X1R5G5B5 || (w & 0x8000) ? 255 : 0);
      break;
    case TEXEL_A4R4G4B4: set(d, ((w >> 8) & 15) * 17, ((w >> 4) & 15) * 17, (w & 15) * 17, ((w >> 12) & 15) * 17); break;
    case TEXEL_R5G6B5: colour565(w, d); break;
    case TEXEL_A8R8G8B8: set(d, b[2], b[1], b[0], b[3]); break;
    case TEXEL_X8R8G8B8: set(d, b[2], b[1], b[0], 255); break;
    case TEXEL_A8: set(d, 255, 255, 255, b[0]); break;
    case TEXEL_A8L8: set(d, b[0], b[0], b[0], b[1]); break;
    case TEXEL_A8B8G8R8: set(d, b[0], b[1], b[2], b[3]); break;
    case TEXEL_B8G8R8A8: set(d, b[1], b[2], b[3], b[0]); break;
    case TEXEL_R8G8B8A8: set(d, b[3], b[2], b[1], b[0]); break;
    case TEXEL_V8U8: set(d, (uint8_t)(b[0] - 128), (uint8_t)(b[1] - 128), 255, 255); break;
    default: memcpy(d, kMagenta, 4); break;
  }
}

// An uncompressed level: linear rows with a pitch, or Morton order walked by masked increments of
// the x and y bit masks (no per-texel bit loop).
template <int Type>
void decode_texels(const TextureDesc *desc, const TexFormatInfo *info, const uint8_t *src, uint8_t *dst) {
  uint32_t bytes = (uint32_t)info->bits / 8;
  if (info->layout == TEXFMT_LINEAR) {
    for (uint32_t y = 0; y < desc->height; y++) {
      const uint8_t *row = src + (uint64_t)y * (uint32_t)desc->pitch;
      uint8_t *out = dst + (uint64_t)y * desc->width * 4;
      for (uint32_t x = 0; x < desc->width; x++) convert_texel(Type, row + x * bytes, out + x * 4);
    }
    return;
  }
  uint32_t mx, my;
  swizzle_masks(desc->width, desc->height, &mx, &my);
  // Sides that are not powers of two spread Morton offsets past width x height texels: those
  // texels would be read from beyond the level's bytes, so they decode as magenta instead.
  uint64_t texels = (uint64_t)desc->width * desc->height;
  uint32_t oy = 0;
  for (uint32_t y = 0; y < desc->height; y++) {
    uint8_t *out = dst + (uint64_t)y * desc->width * 4;
    uint32_t ox = 0;
    for (uint32_t x = 0; x < desc->width; x++) {
      if ((ox | oy) < texels) convert_texel(Type, src + (uint64_t)(ox | oy) * bytes, out + x * 4);
      else memcpy(out + x * 4, kMagenta, 4);
      ox = ((ox | ~mx) + 1) & mx;
    }
    oy = ((oy | ~my) + 1) & my;
  }
}

typedef void (*LevelDecoder)(const TextureDesc *, const TexFormatInfo *, const uint8_t *, uint8_t *);
// By texel type, L8 to V8U8.
const LevelDecoder kDecoders[TEXEL_V8U8 + 1] = {
    decode_texels<TEXEL_L8>,       decode_texels<TEXEL_AL8>,      decode_texels<TEXEL_A1R5G5B5>,
    decode_texels<TEXEL_X1R5G5B5>, decode_texels<TEXEL_A4R4G4B4>, decode_texels<TEXEL_R5G6B5>,
    decode_texels<TEXEL_A8R8G8B8>, decode_texels<TEXEL_X8R8G8B8>, decode_texels<TEXEL_A8>,
    decode_texels<TEXEL_A8L8>,     decode_texels<TEXEL_A8B8G8R8>, decode_texels<TEXEL_B8G8R8A8>,
    decode_texels<TEXEL_R8G8B8A8>, decode_texels<TEXEL_V8U8>,
};

void fill_magenta(const TextureDesc *desc, uint8_t *dst) {
  uint64_t n = (uint64_t)desc->width * desc->height;
  for (uint64_t i = 0; i < n; i++) memcpy(dst + i * 4, kMagenta, 4);
}

}  // namespace

const TexFormatInfo *texfmt_info(int32_t code) {
  for (const TexFormatInfo &f : texfmt_formats)
    if (f.code == code) return &f;
  return nullptr;
}

const char *texfmt_name(int32_t code) {
  const TexFormatInfo *f = texfmt_info(code);
  return f ? f->name : "unknown";
}

bool texfmt_describe(uint32_t format, uint32_t size, TextureDesc *desc) {
  memset(desc, 0, sizeof(*desc));
  desc->format = (int32_t)((format >> 8) & 0xFF);
  desc->levels = (format >> 16) & 0xF;
  const TexFormatInfo *info = texfmt_info(desc->format);
  desc->known = info != nullptr;
  if (size != 0) {
    desc->width = (size & 0xFFF) + 1;
    desc->height = ((size >> 12) & 0xFFF) + 1;
    desc->pitch = (int32_t)(((size >> 24) + 1) * 64);
  } else {
    desc->width = 1u << ((format >> 20) & 0xF);
    desc->height = 1u << ((format >> 24) & 0xF);
  }
  if (!info) return true;
  if (!pitch_usable(info, desc)) return false;
  uint64_t bytes = info->layout == TEXFMT_LINEAR ? (uint64_t)desc->height * (uint32_t)desc->pitch
                                                  : level_bytes(info, desc->width, desc->height);
  if (!fits_guest(bytes)) return false;
  desc->size = (int32_t)bytes;
  return true;
}

uint32_t texfmt_swizzle_offset(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  uint32_t mx, my;
  swizzle_masks(width, height, &mx, &my);
  return deposit(x, mx) | deposit(y, my);
}

bool texfmt_level(const TextureDesc *desc, uint32_t n, TextureDesc *level, uint32_t *offset) {
  *level = *desc;
  *offset = 0;
  const TexFormatInfo *info = texfmt_info(desc->format);
  if (!info || info->layout == TEXFMT_LINEAR) return true;
  uint32_t w = desc->width, h = desc->height;
  uint64_t at = 0;
  uint32_t i = 0;
  for (; i < n && (w > 1 || h > 1); i++) {
    at += level_bytes(info, w, h);
    w = w > 1 ? w / 2 : 1;
    h = h > 1 ? h / 2 : 1;
  }
  at += (uint64_t)(n - i) * level_bytes(info, 1, 1);  // the levels past 1 x 1 stay 1 x 1
  level->width = w;
  level->height = h;
  level->levels = 1;
  uint64_t bytes = level_bytes(info, w, h);
  if (!fits_guest(at) || !fits_guest(at + bytes)) {
    level->size = 0;
    return false;
  }
  *offset = (uint32_t)at;
  level->size = (int32_t)bytes;
  return true;
}

uint32_t texfmt_level_count(const TextureDesc *desc) {
  const TexFormatInfo *info = texfmt_info(desc->format);
  if (!info || info->layout == TEXFMT_LINEAR) return 1;
  uint32_t chain = 1;
  for (uint32_t w = desc->width, h = desc->height; w > 1 || h > 1; chain++) {
    w = w > 1 ? w / 2 : 1;
    h = h > 1 ? h / 2 : 1;
  }
  uint32_t asked = desc->levels ? desc->levels : 1;
  return asked < chain ? asked : chain;
}

void texfmt_convert_texel(int32_t texel_type, const uint8_t *b, uint8_t *d) { convert_texel(texel_type, b, d); }

bool texfmt_decode_level(const TextureDesc *desc, const uint8_t *src, uint8_t *dst) {
  // A level whose data could not lie in the console's memory is refused before anything is written.
  const TexFormatInfo *info = texfmt_info(desc->format);
  if ((uint64_t)desc->width * desc->height > TEXFMT_MAX_TEXELS) return false;
  if (info && info->layout != TEXFMT_LINEAR && !fits_guest(level_bytes(info, desc->width, desc->height))) return false;
  if (!info || !pitch_usable(info, desc)) {
    fill_magenta(desc, dst);
    return false;
  }
  if (info->layout == TEXFMT_COMPRESSED) {
    if (info->texel_type == TEXEL_DXT1) decode_blocks<TEXEL_DXT1>(desc, src, dst);
    else if (info->texel_type == TEXEL_DXT3) decode_blocks<TEXEL_DXT3>(desc, src, dst);
    else decode_blocks<TEXEL_DXT5>(desc, src, dst);
    return true;
  }
  if (info->texel_type < 0 || info->texel_type > TEXEL_V8U8) {
    fill_magenta(desc, dst);
    return false;
  }
  kDecoders[info->texel_type](desc, info, src, dst);
  return true;
}

int texfmt_bc_kind(const TextureDesc *desc) {
  switch (desc->format) {
    case 0x0C: return 1;
    case 0x0E: return 2;
    case 0x0F: return 3;
    default: return 0;
  }
}

uint32_t texfmt_bc_level_bytes(const TextureDesc *desc) {
  return blocks(desc->width) * blocks(desc->height) * (texfmt_bc_kind(desc) == 1 ? 8 : 16);
}
