// Texture stages, texel decoding, sampling and the register combiners of the reference renderer.
#include "debug/nv2a_texture.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "guest/guest_access.h"

namespace {

Nv2aState &state() { return *const_cast<Nv2aState *>(xbox_Nv2aState()); }

struct DxtBlock {
  const uint8_t *host;  // null: empty
  uint32_t format;
  uint8_t raw[16];
  uint32_t texels[16];
};

// Each rasteriser thread decodes DXT blocks into its own cache, validated on every use against
// the block's bytes, so guest writes to a texture are seen.
struct ThreadCaches {
  DxtBlock blocks[NV2A_DXT_CACHE_BLOCKS];
  struct Constant {
    bool valid;
    uint32_t key;
    Nv2aVec4 value;
  } constants[16];
};
thread_local std::unique_ptr<ThreadCaches> caches;

ThreadCaches *thread_caches() {
  if (!caches) caches.reset(new ThreadCaches());
  return caches.get();
}

uint32_t expand(uint32_t v, uint32_t bits) { return v * 255 / ((1u << bits) - 1); }

uint32_t clamp_byte(int v) { return v < 0 ? 0u : v > 255 ? 255u : (uint32_t)v; }

uint32_t yuv_to_argb(int y, int u, int v) {
  int r = (298 * (y - 16) + 409 * (v - 128) + 128) >> 8;
  int g = (298 * (y - 16) - 100 * (u - 128) - 208 * (v - 128) + 128) >> 8;
  int b = (298 * (y - 16) + 516 * (u - 128) + 128) >> 8;
  return 0xFF000000u | clamp_byte(r) << 16 | clamp_byte(g) << 8 | clamp_byte(b);
}

uint32_t u32_at(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint32_t u16_at(const uint8_t *p) { return (uint32_t)(p[0] | p[1] << 8); }

// An R5G6B5 word as three expanded channels.
void expand_565(uint32_t c, uint32_t out[3]) {
  out[0] = expand((c >> 11) & 31, 5);
  out[1] = expand((c >> 5) & 63, 6);
  out[2] = expand(c & 31, 5);
}

float clamp01(float x) { return x > 1.0f ? 1.0f : x > 0.0f ? x : 0.0f; }  // NaN gives 0
float clampm1(float x) { return x > 1.0f ? 1.0f : x < -1.0f ? -1.0f : x; }

Nv2aVec4 vec(float a, float b, float c, float d) { return Nv2aVec4{{a, b, c, d}}; }

// The unpacked form of a combiner constant word, from this thread's cache.
Nv2aVec4 constant_of(uint32_t argb) {
  ThreadCaches::Constant &e = thread_caches()->constants[(argb ^ argb >> 8 ^ argb >> 16 ^ argb >> 24) & 15];
  if (!e.valid || e.key != argb) {
    e.valid = true;
    e.key = argb;
    e.value = xbox_Nv2aUnpackColour(argb);
  }
  return e.value;
}

float map_input(float x, uint32_t mapping) {
  float p = x > 0.0f ? x : 0.0f;
  switch (mapping) {
    case 0: return p;
    case 1: return 1.0f - clamp01(x);
    case 2: return 2.0f * p - 1.0f;
    case 3: return 1.0f - 2.0f * p;
    case 4: return p - 0.5f;
    case 5: return 0.5f - p;
    case 6: return x;
    default: return -x;
  }
}

// A colour input (rgb, or alpha in all three) of an 8-bit input code, mapped.
Nv2aVec4 colour_input(const Nv2aVec4 *regs, uint32_t code) {
  const Nv2aVec4 &r = regs[code & 15];
  Nv2aVec4 v = (code & 0x10) ? vec(r.c[3], r.c[3], r.c[3], r.c[3]) : r;
  for (float &x : v.c) x = map_input(x, (code >> 5) & 7);
  return v;
}
// An alpha input: the register's alpha, or its blue, mapped.
float alpha_input(const Nv2aVec4 *regs, uint32_t code) {
  const Nv2aVec4 &r = regs[code & 15];
  return map_input((code & 0x10) ? r.c[3] : r.c[2], (code >> 5) & 7);
}

float output_op(float x, uint32_t op) {
  switch (op) {
    case 1: x -= 0.5f; break;
    case 2: x *= 2.0f; break;
    case 3: x = 2.0f * (x - 0.5f); break;
    case 4: x *= 4.0f; break;
    case 6: x *= 0.5f; break;
    default: break;
  }
  return clampm1(x);
}

bool bilinear(uint32_t filter) {
  uint32_t mag = (filter >> 24) & 0xF, min = (filter >> 16) & 0xFF;
  return mag == 2 || min == 2 || min == 4 || min == 6;
}

Nv2aVec4 texel_or_white(uint32_t stage, uint32_t face, int32_t x, int32_t y) {
  uint32_t argb;
  if (!xbox_Nv2aTexel(stage, face, x, y, &argb)) return vec(1, 1, 1, 1);
  return xbox_Nv2aUnpackColour(argb);
}

uint32_t round_up_128(uint64_t n) {
  n = (n + 127) & ~127ull;
  return n > 0xFFFFFFFFull ? 0xFFFFFF80u : (uint32_t)n;
}

}  // namespace

int32_t xbox_Nv2aToInt(float f) {
  if (!(f == f)) return 0;
  if (f > 1073741824.0f) return 1073741824;
  if (f < -1073741824.0f) return -1073741824;
  return (int32_t)f;
}

int32_t xbox_Nv2aToIntFloor(float f) { return xbox_Nv2aToInt(floorf(f)); }

Nv2aFormatClass xbox_Nv2aFormatClass(uint32_t code) {
  if (code == 12 || code == 14 || code == 15) return NV2A_FORMAT_DXT;
  static const uint8_t kLinear[][2] = {{16, 24}, {27, 32},  {36, 37},  {42, 49},
                                       {53, 55}, {61, 65},  {84, 99},  {101, 122}};
  for (const auto &r : kLinear)
    if (code >= r[0] && code <= r[1]) return NV2A_FORMAT_LINEAR;
  return NV2A_FORMAT_SWIZZLED;
}

bool xbox_Nv2aIsSwizzledFormat(uint32_t code) { return xbox_Nv2aFormatClass(code) == NV2A_FORMAT_SWIZZLED; }
bool xbox_Nv2aUsesNormalisedCoords(uint32_t code) { return xbox_Nv2aFormatClass(code) != NV2A_FORMAT_LINEAR; }

uint32_t xbox_Nv2aLinearTwin(uint32_t code) {
  static const uint8_t kTwins[][2] = {{0, 19}, {2, 16}, {3, 28}, {4, 29}, {5, 17}, {6, 18}, {7, 30}, {25, 31}};
  for (const auto &t : kTwins)
    if (t[0] == code) return t[1];
  return code;
}

uint32_t xbox_Nv2aTexelBytes(uint32_t code) {
  switch (code) {
    case 0: case 1: case 11: case 19: case 25: case 31: return 1;
    case 2: case 3: case 4: case 5: case 16: case 17: case 28: case 29: return 2;
    default: return 4;
  }
}

uint32_t xbox_Nv2aSwizzleOffset(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  uint32_t offset = 0, bit = 0;
  for (uint32_t k = 0; k < 32 && ((1ull << k) < width || (1ull << k) < height); k++) {
    if ((1ull << k) < width) offset |= ((x >> k) & 1) << bit++;
    if ((1ull << k) < height) offset |= ((y >> k) & 1) << bit++;
  }
  return offset;
}

bool xbox_Nv2aDecodeTexel(uint32_t code, const uint8_t *p, uint32_t x, uint32_t palette, uint32_t *argb) {
  switch (code) {
    case 11: {
      if (palette == 0 || (uint64_t)palette + 4u * p[0] > 0xFFFFFFFCull) return false;
      const void *entry = guest_ptr(palette + 4u * p[0], 4);
      if (!entry) return false;
      memcpy(argb, entry, 4);
      return true;
    }
    case 16: {
      uint32_t v = u16_at(p);
      *argb = ((v & 0x8000) ? 0xFF000000u : 0) | expand((v >> 10) & 31, 5) << 16 | expand((v >> 5) & 31, 5) << 8 |
              expand(v & 31, 5);
      return true;
    }
    case 17: {
      uint32_t c[3];
      expand_565(u16_at(p), c);
      *argb = 0xFF000000u | c[0] << 16 | c[1] << 8 | c[2];
      return true;
    }
    case 18: *argb = u32_at(p); return true;
    case 19: *argb = 0xFF000000u | p[0] * 0x010101u; return true;
    case 28: {
      uint32_t v = u16_at(p);
      *argb = 0xFF000000u | expand((v >> 10) & 31, 5) << 16 | expand((v >> 5) & 31, 5) << 8 | expand(v & 31, 5);
      return true;
    }
    case 29: {
      uint32_t v = u16_at(p);
      *argb = ((v >> 12) & 15) * 17u << 24 | ((v >> 8) & 15) * 17u << 16 | ((v >> 4) & 15) * 17u << 8 | (v & 15) * 17u;
      return true;
    }
    case 30: *argb = 0xFF000000u | u32_at(p); return true;
    case 31: *argb = (uint32_t)p[0] << 24 | 0xFFFFFFu; return true;
    case 36: *argb = yuv_to_argb((x & 1) ? p[2] : p[0], p[1], p[3]); return true;
    case 37: *argb = yuv_to_argb((x & 1) ? p[3] : p[1], p[0], p[2]); return true;
    case 63: {
      uint32_t v = u32_at(p);
      *argb = (v & 0xFF00FF00u) | (v & 0xFF) << 16 | ((v >> 16) & 0xFF);
      return true;
    }
    case 64: *argb = __builtin_bswap32(u32_at(p)); return true;
    case 65: {
      uint32_t v = u32_at(p);
      *argb = v << 24 | v >> 8;
      return true;
    }
    default: return false;
  }
}

bool xbox_Nv2aDecodeDxtBlock(uint32_t code, const uint8_t *block, uint32_t out[16]) {
  if (code != 12 && code != 14 && code != 15) return false;
  const uint8_t *colour = code == 12 ? block : block + 8;
  uint32_t w0 = u16_at(colour), w1 = u16_at(colour + 2);
  uint32_t c[4][3];
  expand_565(w0, c[0]);
  expand_565(w1, c[1]);
  bool four = w1 < w0 || code != 12;
  for (int k = 0; k < 3; k++) {
    c[2][k] = four ? (2 * c[0][k] + c[1][k]) / 3 : (c[0][k] + c[1][k]) / 2;
    c[3][k] = four ? (c[0][k] + 2 * c[1][k]) / 3 : 0;
  }
  uint32_t alphas[8] = {};
  if (code == 15) {
    uint32_t a0 = block[0], a1 = block[1];
    alphas[0] = a0;
    alphas[1] = a1;
    if (a0 > a1) {
      for (uint32_t k = 1; k <= 6; k++) alphas[k + 1] = ((7 - k) * a0 + k * a1) / 7;
    } else {
      for (uint32_t k = 1; k <= 4; k++) alphas[k + 1] = ((5 - k) * a0 + k * a1) / 5;
      alphas[6] = 0;
      alphas[7] = 255;
    }
  }
  uint64_t alpha_bits = 0;
  for (int k = 0; k < 6; k++) alpha_bits |= (uint64_t)block[2 + k] << (8 * k);
  uint32_t indices = u32_at(colour + 4);
  for (uint32_t i = 0; i < 16; i++) {
    uint32_t index = (indices >> (2 * i)) & 3;
    uint32_t a;
    if (code == 12) a = (!four && index == 3) ? 0 : 255;
    else if (code == 14) a = ((block[i / 2] >> (4 * (i & 1))) & 15) * 17;
    else a = alphas[(alpha_bits >> (3 * i)) & 7];
    out[i] = a << 24 | c[index][0] << 16 | c[index][1] << 8 | c[index][2];
  }
  return true;
}

void xbox_Nv2aTextureMethod(uint32_t method, uint32_t value) {
  Nv2aState &st = state();
  uint32_t index = (method - 0x1B00) >> 6;
  if (index >= NV2A_TEXTURE_STAGES) return;
  Nv2aTextureStage &t = st.stages[index];
  switch (method & 0x3F) {
    case 0x00: t.address = xbox_Nv2aTranslateOffset(value); break;
    case 0x04:
      t.format = (value >> 8) & 0xFF;
      t.cube = (value >> 2) & 1;
      t.levels = (value >> 16) & 0xF;
      if (xbox_Nv2aUsesNormalisedCoords(t.format)) {
        t.width = 1u << ((value >> 20) & 0xF);
        t.height = 1u << ((value >> 24) & 0xF);
      }
      break;
    case 0x08:
      t.address_u = value & 0xF;
      t.address_v = (value >> 8) & 0xF;
      break;
    case 0x10: t.pitch = value >> 16; break;
    case 0x14: t.filter = value; break;
    case 0x1C:
      t.width = value >> 16;
      t.height = value & 0xFFFF;
      break;
    case 0x20: t.palette = xbox_Nv2aTranslateOffset(value & ~0x3Fu); break;
    default: break;
  }
  xbox_Nv2aTextureValidate(index);
  if (method <= 0x1B3C) {
    st.texture_raw[(method - 0x1B00) / 4] = value;
    st.texture_written[(method - 0x1B00) / 4] = true;
  }
}

void xbox_Nv2aTextureValidate(uint32_t stage) {
  Nv2aTextureStage &t = state().stages[stage & 3];
  t.valid = t.address && t.width && t.height && (xbox_Nv2aUsesNormalisedCoords(t.format) || t.pitch);
}

uint32_t xbox_Nv2aWrapCoord(int32_t c, uint32_t size, uint32_t mode) {
  if (size == 0) return 0;
  if (mode == 1) {
    int64_t n = (int64_t)size;
    return (uint32_t)((((int64_t)c % n) + n) % n);
  }
  if (c < 0) return 0;
  return (uint32_t)c >= size ? size - 1 : (uint32_t)c;
}

bool xbox_Nv2aTexel(uint32_t stage, uint32_t face, int32_t xi, int32_t yi, uint32_t *argb) {
  const Nv2aTextureStage &t = xbox_Nv2aState()->stages[stage & 3];
  if (!t.valid) return false;
  uint32_t x = xbox_Nv2aWrapCoord(xi, t.width, t.address_u), y = xbox_Nv2aWrapCoord(yi, t.height, t.address_v);
  uint64_t base = (uint64_t)t.address + face;
  Nv2aFormatClass kind = xbox_Nv2aFormatClass(t.format);
  if (kind == NV2A_FORMAT_DXT) {
    uint32_t b = t.format == 12 ? 8 : 16;
    uint64_t at = base + (uint64_t)b * (((t.width + 3ull) / 4) * (y / 4) + x / 4);
    const uint8_t *host = at <= 0xFFFFFFFFull ? (const uint8_t *)guest_ptr((uint32_t)at, b) : nullptr;
    if (!host) return false;
    uintptr_t h = (uintptr_t)host;
    DxtBlock &e = thread_caches()->blocks[((h / b) ^ (h >> 16)) & (NV2A_DXT_CACHE_BLOCKS - 1)];
    if (e.host != host || e.format != t.format || memcmp(e.raw, host, b) != 0) {
      e.host = host;
      e.format = t.format;
      memcpy(e.raw, host, b);
      xbox_Nv2aDecodeDxtBlock(t.format, e.raw, e.texels);
    }
    *argb = e.texels[(y & 3) * 4 + (x & 3)];
    return true;
  }
  uint32_t code = t.format, bytes = xbox_Nv2aTexelBytes(code);
  uint64_t at;
  if (kind == NV2A_FORMAT_SWIZZLED) {
    code = xbox_Nv2aLinearTwin(code);
    at = base + (uint64_t)xbox_Nv2aSwizzleOffset(x, y, t.width, t.height) * bytes;
  } else if (code == 36 || code == 37) {
    at = base + (uint64_t)y * t.pitch + (uint64_t)(x & ~1u) * 2;  // a 4-byte pair per two texels
  } else {
    at = base + (uint64_t)y * t.pitch + (uint64_t)x * bytes;
  }
  uint32_t n = (code == 36 || code == 37) ? 4 : bytes;
  const uint8_t *p = at <= 0xFFFFFFFFull ? (const uint8_t *)guest_ptr((uint32_t)at, n) : nullptr;
  if (!p) return false;
  uint8_t texel[4] = {};
  memcpy(texel, p, n);
  return xbox_Nv2aDecodeTexel(code, texel, x, t.palette, argb);
}

bool xbox_Nv2aTexelStage0(int32_t x, int32_t y, uint32_t *argb) { return xbox_Nv2aTexel(0, 0, x, y, argb); }

bool xbox_Nv2aDecodeDxtTexel(uint32_t level_base, uint32_t code, int32_t xi, int32_t yi, uint32_t width,
                             uint32_t *argb) {
  if ((code != 12 && code != 14 && code != 15) || width == 0 || xi < 0 || yi < 0) return false;
  uint32_t x = (uint32_t)xi, y = (uint32_t)yi, b = code == 12 ? 8 : 16;
  uint64_t at = (uint64_t)level_base + (uint64_t)b * (((width + 3ull) / 4) * (y / 4) + x / 4);
  const uint8_t *block = at <= 0xFFFFFFFFull ? (const uint8_t *)guest_ptr((uint32_t)at, b) : nullptr;
  if (!block) return false;
  uint32_t texels[16];
  xbox_Nv2aDecodeDxtBlock(code, block, texels);
  *argb = texels[(y & 3) * 4 + (x & 3)];
  return true;
}

Nv2aVec4 xbox_Nv2aSampleTexture(uint32_t stage, uint32_t face, float s, float t) {
  const Nv2aTextureStage &ts = xbox_Nv2aState()->stages[stage & 3];
  if (xbox_Nv2aUsesNormalisedCoords(ts.format)) {
    s *= (float)ts.width;
    t *= (float)ts.height;
  }
  if (!bilinear(ts.filter)) return texel_or_white(stage, face, xbox_Nv2aToInt(floorf(s)), xbox_Nv2aToInt(floorf(t)));
  float fs = floorf(s - 0.5f), ft = floorf(t - 0.5f);
  float fx = s - 0.5f - fs, fy = t - 0.5f - ft;
  int32_t x0 = xbox_Nv2aToInt(fs), y0 = xbox_Nv2aToInt(ft);
  Nv2aVec4 t00 = texel_or_white(stage, face, x0, y0), t10 = texel_or_white(stage, face, x0 + 1, y0);
  Nv2aVec4 t01 = texel_or_white(stage, face, x0, y0 + 1), t11 = texel_or_white(stage, face, x0 + 1, y0 + 1);
  Nv2aVec4 r;
  for (int k = 0; k < 4; k++)
    r.c[k] = ((1 - fx) * t00.c[k] + fx * t10.c[k]) * (1 - fy) + ((1 - fx) * t01.c[k] + fx * t11.c[k]) * fy;
  return r;
}

bool xbox_Nv2aStageLookup(uint32_t stage, Nv2aVec4 coords, Nv2aVec4 *out) {
  const Nv2aState *st = xbox_Nv2aState();
  uint32_t mode = (st->combiner[53] >> (5 * (stage & 3))) & 0x1F;
  float s = coords.c[0], t = coords.c[1], r = coords.c[2], q = coords.c[3];
  switch (mode) {
    case 0: *out = vec(0, 0, 0, 1); return true;
    case 1:
    case 2: {
      if (q == 0.0f) q = 1.0f;
      *out = xbox_Nv2aSampleTexture(stage, 0, s / q, t / q);
      return true;
    }
    case 3: {
      if (!st->stages[stage & 3].cube) {
        *out = xbox_Nv2aSampleTexture(stage, 0, s, t);
        return true;
      }
      float as = fabsf(s), at = fabsf(t), ar = fabsf(r);
      uint32_t face;
      float sc, tc, m;
      if (as >= at && as >= ar) {
        m = as;
        if (s >= 0) face = 0, sc = -r, tc = -t;
        else face = 1, sc = r, tc = -t;
      } else if (at >= ar) {
        m = at;
        if (t >= 0) face = 2, sc = s, tc = r;
        else face = 3, sc = s, tc = -r;
      } else {
        m = ar;
        if (r >= 0) face = 4, sc = s, tc = -t;
        else face = 5, sc = -s, tc = -t;
      }
      if (m == 0.0f) m = 1.0f;
      *out = xbox_Nv2aSampleTexture(stage, face * xbox_Nv2aCubeFaceSize(stage), (sc / m + 1) / 2, (tc / m + 1) / 2);
      return true;
    }
    case 4: *out = vec(clamp01(s), clamp01(t), clamp01(r), clamp01(q)); return true;
    case 5:
      for (uint32_t k = 0; k < 4; k++) {
        bool kill_non_negative = (st->clip_plane_mode >> (4 * (stage & 3) + k)) & 1;
        if (kill_non_negative ? coords.c[k] >= 0.0f : coords.c[k] < 0.0f) return false;
      }
      *out = vec(0, 0, 0, 0);
      return true;
    default: *out = vec(0, 0, 0, 0); return true;
  }
}

uint32_t xbox_Nv2aCubeFaceSize(uint32_t stage) {
  const Nv2aTextureStage &t = xbox_Nv2aState()->stages[stage & 3];
  Nv2aFormatClass kind = xbox_Nv2aFormatClass(t.format);
  if (kind == NV2A_FORMAT_LINEAR) return round_up_128((uint64_t)t.height * t.pitch);
  uint64_t sum = 0;
  uint32_t levels = t.levels ? t.levels : 1;
  for (uint32_t l = 0; l < levels; l++) {
    uint64_t w = l < 32 ? t.width >> l : 0, h = l < 32 ? t.height >> l : 0;
    if (kind == NV2A_FORMAT_DXT) sum += (w ? (w + 3) / 4 : 1) * (h ? (h + 3) / 4 : 1) * (t.format == 12 ? 8 : 16);
    else sum += (uint64_t)xbox_Nv2aTexelBytes(t.format) * (w ? w : 1) * (h ? h : 1);
  }
  return round_up_128(sum);
}

Nv2aVec4 xbox_Nv2aCombine(Nv2aVec4 diffuse, Nv2aVec4 specular, Nv2aVec4 fog, const Nv2aVec4 stages[4]) {
  const Nv2aState *st = xbox_Nv2aState();
  const uint32_t *w = st->combiner;
  Nv2aVec4 regs[16] = {};
  regs[3] = fog;
  regs[4] = diffuse;
  regs[5] = specular;
  for (int k = 0; k < 4; k++) regs[8 + k] = stages[k];
  regs[12].c[3] = (w[53] & 0x1F) ? stages[0].c[3] : 1.0f;
  uint32_t count = w[52] & 0xFF;
  if (count > 8) count = 8;
  for (uint32_t i = 0; i < count; i++) {
    regs[1] = constant_of((w[52] & (1u << 12)) ? w[32 + i] : w[32]);
    regs[2] = constant_of((w[52] & (1u << 16)) ? w[40 + i] : w[40]);
    float r0a = regs[12].c[3];
    bool selector = (w[52] & (1u << 8)) ? r0a >= 0.5f : (xbox_Nv2aToInt(r0a * 255.0f) & 1) != 0;
    // Colour: every input is read before any write.
    uint32_t in = w[i], out = w[16 + i];
    Nv2aVec4 a = colour_input(regs, in >> 24), b = colour_input(regs, (in >> 16) & 0xFF);
    Nv2aVec4 c = colour_input(regs, (in >> 8) & 0xFF), d = colour_input(regs, in & 0xFF);
    float ab[3], cd[3], sum[3];
    float ab_dot = a.c[0] * b.c[0] + a.c[1] * b.c[1] + a.c[2] * b.c[2];
    float cd_dot = c.c[0] * d.c[0] + c.c[1] * d.c[1] + c.c[2] * d.c[2];
    uint32_t op = (out >> 15) & 7;
    for (int k = 0; k < 3; k++) {
      float p = (out & (1u << 13)) ? ab_dot : a.c[k] * b.c[k];
      float q = (out & (1u << 12)) ? cd_dot : c.c[k] * d.c[k];
      float s = (out & (1u << 14)) ? (selector ? q : p) : p + q;
      ab[k] = output_op(p, op);
      cd[k] = output_op(q, op);
      sum[k] = output_op(s, op);
    }
    // Alpha.
    uint32_t ain = w[8 + i], aout = w[24 + i];
    float aa = alpha_input(regs, ain >> 24), ba = alpha_input(regs, (ain >> 16) & 0xFF);
    float ca = alpha_input(regs, (ain >> 8) & 0xFF), da = alpha_input(regs, ain & 0xFF);
    float abp = aa * ba, cdp = ca * da;
    float asum = (aout & (1u << 14)) ? (selector ? cdp : abp) : abp + cdp;
    uint32_t aop = (aout >> 15) & 7;
    float ab_a = output_op(abp, aop), cd_a = output_op(cdp, aop), sum_a = output_op(asum, aop);
    uint32_t ab_reg = (out >> 4) & 15, cd_reg = out & 15, sum_reg = (out >> 8) & 15;
    if (ab_reg) {
      for (int k = 0; k < 3; k++) regs[ab_reg].c[k] = ab[k];
      if (out & (1u << 19)) regs[ab_reg].c[3] = ab[2];
    }
    if (cd_reg) {
      for (int k = 0; k < 3; k++) regs[cd_reg].c[k] = cd[k];
      if (out & (1u << 18)) regs[cd_reg].c[3] = cd[2];
    }
    if (sum_reg)
      for (int k = 0; k < 3; k++) regs[sum_reg].c[k] = sum[k];
    if ((aout >> 4) & 15) regs[(aout >> 4) & 15].c[3] = ab_a;
    if (aout & 15) regs[aout & 15].c[3] = cd_a;
    if ((aout >> 8) & 15) regs[(aout >> 8) & 15].c[3] = sum_a;
    regs[0] = Nv2aVec4{};
  }
  Nv2aVec4 result = regs[12];
  if (w[48] || w[49]) {
    regs[1] = constant_of(w[50]);
    regs[2] = constant_of(w[51]);
    for (int k = 0; k < 3; k++) {
      float r0 = (w[49] & (1u << 5)) ? 1.0f - regs[12].c[k] : regs[12].c[k];
      float sp = (w[49] & (1u << 6)) ? 1.0f - regs[5].c[k] : regs[5].c[k];
      regs[14].c[k] = (w[49] & (1u << 7)) ? clamp01(r0 + sp) : r0 + sp;
    }
    Nv2aVec4 e = colour_input(regs, w[49] >> 24), f = colour_input(regs, (w[49] >> 16) & 0xFF);
    for (int k = 0; k < 3; k++) regs[15].c[k] = e.c[k] * f.c[k];
    Nv2aVec4 a = colour_input(regs, w[48] >> 24), b = colour_input(regs, (w[48] >> 16) & 0xFF);
    Nv2aVec4 c = colour_input(regs, (w[48] >> 8) & 0xFF), d = colour_input(regs, w[48] & 0xFF);
    for (int k = 0; k < 3; k++) result.c[k] = a.c[k] * b.c[k] + (1.0f - a.c[k]) * c.c[k] + d.c[k];
    result.c[3] = alpha_input(regs, (w[49] >> 8) & 0xFF);
  }
  for (float &x : result.c) x = clamp01(x);
  return result;
}

uint32_t xbox_Nv2aPackColour(Nv2aVec4 c) {
  uint32_t ch[4];
  for (int k = 0; k < 4; k++) ch[k] = (uint32_t)(clamp01(c.c[k]) * 255.0f + 0.5f);
  return ch[3] << 24 | ch[0] << 16 | ch[1] << 8 | ch[2];
}

Nv2aVec4 xbox_Nv2aUnpackColour(uint32_t argb) {
  return vec((float)((argb >> 16) & 0xFF) / 255.0f, (float)((argb >> 8) & 0xFF) / 255.0f, (float)(argb & 0xFF) / 255.0f,
             (float)(argb >> 24) / 255.0f);
}

uint32_t xbox_Nv2aModulate(uint32_t texel, Nv2aVec4 colour) {
  Nv2aVec4 t = xbox_Nv2aUnpackColour(texel);
  for (int k = 0; k < 4; k++) t.c[k] *= colour.c[k];
  return xbox_Nv2aPackColour(t);
}
