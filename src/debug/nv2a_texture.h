// The reference renderer's texture stages and register combiners: the stage state the texture
// methods write, texel addressing (wrap and clamp, swizzled and linear layouts, DXT blocks, cube
// faces), texel decoding to ARGB, nearest and bilinear sampling, the per-stage shader programs,
// the eight general combiner stages with the final combiner, and colour packing. Every texel is
// read through checked guest ranges: a texel outside guest memory is missing. The lookups run on
// all rasteriser threads at once; each thread has its own DXT block cache.
#pragma once
#include <cstdint>

#include "debug/nv2a.h"

enum : uint32_t {
  NV2A_DXT_CACHE_BLOCKS = 4096,
  NV2A_TEXTURE_DIM_MAX = 4096,  // textures wider or taller are not dumped
};

enum Nv2aFormatClass : uint32_t { NV2A_FORMAT_SWIZZLED, NV2A_FORMAT_LINEAR, NV2A_FORMAT_DXT };

Nv2aFormatClass xbox_Nv2aFormatClass(uint32_t code);
bool xbox_Nv2aIsSwizzledFormat(uint32_t code);
bool xbox_Nv2aUsesNormalisedCoords(uint32_t code);  // swizzled and DXT formats
uint32_t xbox_Nv2aLinearTwin(uint32_t code);        // the linear code a swizzled one decodes as
uint32_t xbox_Nv2aTexelBytes(uint32_t code);        // 1, 2 or 4
// The position of texel (x, y) in a swizzled width x height level, in texels.
uint32_t xbox_Nv2aSwizzleOffset(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
// One texel of the texel table from its bytes (palette: the palette's guest address or 0). x
// chooses the luma of a YUV pair. False for codes the table lacks.
bool xbox_Nv2aDecodeTexel(uint32_t code, const uint8_t *bytes, uint32_t x, uint32_t palette, uint32_t *argb);
// The 16 texels of one DXT block (codes 12, 14, 15), row by row.
bool xbox_Nv2aDecodeDxtBlock(uint32_t code, const uint8_t *block, uint32_t out[16]);

void xbox_Nv2aTextureMethod(uint32_t method, uint32_t value);  // methods 0x1B00..0x1BFC
void xbox_Nv2aTextureValidate(uint32_t stage);
uint32_t xbox_Nv2aWrapCoord(int32_t c, uint32_t size, uint32_t mode);
bool xbox_Nv2aTexel(uint32_t stage, uint32_t face_offset, int32_t x, int32_t y, uint32_t *argb);
bool xbox_Nv2aTexelStage0(int32_t x, int32_t y, uint32_t *argb);
bool xbox_Nv2aDecodeDxtTexel(uint32_t level_base, uint32_t code, int32_t x, int32_t y, uint32_t width,
                             uint32_t *argb);
Nv2aVec4 xbox_Nv2aSampleTexture(uint32_t stage, uint32_t face_offset, float s, float t);
// The stage's shader program at coordinates (s, t, r, q); false kills the pixel.
bool xbox_Nv2aStageLookup(uint32_t stage, Nv2aVec4 coords, Nv2aVec4 *out);
uint32_t xbox_Nv2aCubeFaceSize(uint32_t stage);
Nv2aVec4 xbox_Nv2aCombine(Nv2aVec4 diffuse, Nv2aVec4 specular, Nv2aVec4 fog, const Nv2aVec4 stages[4]);

uint32_t xbox_Nv2aPackColour(Nv2aVec4 c);
Nv2aVec4 xbox_Nv2aUnpackColour(uint32_t argb);
uint32_t xbox_Nv2aModulate(uint32_t texel, Nv2aVec4 colour);

// A float as an int32 for texel addressing: truncated toward zero, NaN as 0, and clamped to
// +-2^30 so that no conversion overflows.
int32_t xbox_Nv2aToInt(float f);
int32_t xbox_Nv2aToIntFloor(float f);  // the same of floor(f)
