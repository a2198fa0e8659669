// NV2A texture formats: the format table, texture and level descriptions, swizzled (Morton)
// offsets, conversion of every known format to RGBA8 and the S3TC (DXT1/3/5) block decoder.
#pragma once
#include <cstdint>

// The console's memory: no texture or level of guest data is larger, so larger sizes are refused.
// A level holds at most TEXFMT_MAX_TEXELS texels (4 bits each at the least).
enum : uint64_t { TEXFMT_MAX_BYTES = 64ull << 20, TEXFMT_MAX_TEXELS = TEXFMT_MAX_BYTES * 2 };

enum TexLayout { TEXFMT_SWIZZLED = 0, TEXFMT_LINEAR = 1, TEXFMT_COMPRESSED = 2 };

// Texel types: how one texel's bytes become RGBA8.
enum TexTexelType {
  TEXEL_L8, TEXEL_AL8, TEXEL_A1R5G5B5, TEXEL_X1R5G5B5, TEXEL_A4R4G4B4, TEXEL_R5G6B5, TEXEL_A8R8G8B8,
  TEXEL_X8R8G8B8, TEXEL_A8, TEXEL_A8L8, TEXEL_A8B8G8R8, TEXEL_B8G8R8A8, TEXEL_R8G8B8A8, TEXEL_V8U8,
  TEXEL_DXT1, TEXEL_DXT3, TEXEL_DXT5,
};

struct TexFormatInfo {
  int32_t code;          // NV2A format number (bits 8..15 of the FORMAT word)
  const char *name;
  int32_t layout;        // TexLayout
  int32_t texel_type;    // TexTexelType
  int32_t bits;          // bits per texel
};

struct TextureDesc {
  int32_t format;        // format code
  uint32_t width;
  uint32_t height;
  int32_t pitch;         // bytes per row of a linear surface, else 0
  uint32_t levels;       // mip levels as the FORMAT word gives them (0..15)
  int32_t size;          // byte size of level 0 (0 for an unknown code or an unusable pitch)
  uint8_t known;         // the code is in the format table
};

// ---- the table ----
extern const TexFormatInfo texfmt_formats[30];
const TexFormatInfo *texfmt_info(int32_t code);  // the table row, or null for an unknown code
const char *texfmt_name(int32_t code);           // the table's name, or "unknown"

// ---- descriptions ----
// Describes a texture from its FORMAT and SIZE words (SIZE 0: swizzled sizes from FORMAT). False when
// a linear pitch is shorter than a row of texels or level 0 is larger than TEXFMT_MAX_BYTES: the size
// is then 0 (decoding gives magenta, or nothing for a level too large: see texfmt_decode_level).
bool texfmt_describe(uint32_t format, uint32_t size, TextureDesc *desc);
// Texel offset (not bytes) of texel (x, y) in a swizzled width x height level.
uint32_t texfmt_swizzle_offset(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
// Level n of a texture and its byte offset from the texture's data (linear and unknown: the texture).
// False, with size and offset 0, when the level does not end within TEXFMT_MAX_BYTES of the data.
bool texfmt_level(const TextureDesc *desc, uint32_t n, TextureDesc *level, uint32_t *offset);
// Levels worth uploading: the FORMAT word's count (0 taken as 1) limited to the chain down to 1 x 1.
uint32_t texfmt_level_count(const TextureDesc *desc);

// ---- decoding ----
// Converts one level to RGBA8 (width x height x 4 bytes). An unknown code or an unusable pitch gives
// magenta texels and false; a level of more than TEXFMT_MAX_TEXELS texels or, in a swizzled or
// compressed format, more than TEXFMT_MAX_BYTES bytes gives false and writes nothing.
bool texfmt_decode_level(const TextureDesc *desc, const uint8_t *src, uint8_t *dst);
// One texel of an uncompressed texel type to RGBA8 (unknown types: magenta).
void texfmt_convert_texel(int32_t texel_type, const uint8_t *texel, uint8_t rgba[4]);

// ---- compressed passthrough ----
int texfmt_bc_kind(const TextureDesc *desc);                // 1 DXT1, 2 DXT3, 3 DXT5, else 0
uint32_t texfmt_bc_level_bytes(const TextureDesc *desc);    // blocks x (8 for DXT1, else 16)
