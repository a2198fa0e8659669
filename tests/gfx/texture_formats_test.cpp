// NV2A texture formats: the table, descriptions, swizzling, texel conversion and the DXT decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gfx/texture_formats.h"
#include "host/memory.h"

namespace {

uint32_t format_word(uint32_t code, uint32_t levels, uint32_t log_w, uint32_t log_h) {
  return code << 8 | levels << 16 | log_w << 20 | log_h << 24;
}
uint32_t size_word(uint32_t w, uint32_t h, uint32_t pitch) { return (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24; }

struct Rgba {
  uint8_t v[4];
};

bool all_texels(const std::vector<uint8_t> &dst, Rgba want) {
  for (size_t i = 0; i < dst.size(); i += 4)
    if (memcmp(&dst[i], want.v, 4) != 0) return false;
  return true;
}

const std::vector<uint8_t> kDxtColour = {0x00, 0xF8, 0x1F, 0x00, 0xAA, 0xAA, 0xAA, 0xAA};  // red, blue, index 2

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// One row per format: its table entry and one hand-made texel (or block) decoded over a 4 x 4 level.
TEST(TextureFormats, EveryFormatOfTheTableDecodesItsTexels) {
  struct Row {
    int code;
    const char *name;
    int layout, bits;
    std::vector<uint8_t> texel;
    Rgba want;
  };
  const std::vector<uint8_t> a1 = {0x3F, 0xC0}, x1 = {0x3F, 0x40}, a4 = {0x34, 0x12}, r565 = {0x01, 0xFC};
  const std::vector<uint8_t> b1234 = {1, 2, 3, 4};
  const Row rows[] = {
      {0x00, "L8", 0, 8, {0x80}, {{128, 128, 128, 255}}},
      {0x01, "AL8", 0, 8, {0x40}, {{64, 64, 64, 64}}},
      {0x02, "A1R5G5B5", 0, 16, a1, {{132, 8, 255, 255}}},
      {0x03, "X1R5G5B5", 0, 16, x1, {{132, 8, 255, 255}}},
      {0x04, "A4R4G4B4", 0, 16, a4, {{34, 51, 68, 17}}},
      {0x05, "R5G6B5", 0, 16, r565, {{255, 130, 8, 255}}},
      {0x06, "A8R8G8B8", 0, 32, b1234, {{3, 2, 1, 4}}},
      {0x07, "X8R8G8B8", 0, 32, b1234, {{3, 2, 1, 255}}},
      {0x0C, "DXT1", 2, 4, kDxtColour, {{170, 0, 85, 255}}},
      {0x0E, "DXT3", 2, 8, cat(std::vector<uint8_t>(8, 0x55), kDxtColour), {{170, 0, 85, 85}}},
      {0x0F, "DXT5", 2, 8, cat({255, 0, 0x92, 0x24, 0x49, 0x92, 0x24, 0x49}, kDxtColour), {{170, 0, 85, 218}}},
      {0x10, "LIN_A1R5G5B5", 1, 16, a1, {{132, 8, 255, 255}}},
      {0x11, "LIN_R5G6B5", 1, 16, r565, {{255, 130, 8, 255}}},
      {0x12, "LIN_A8R8G8B8", 1, 32, b1234, {{3, 2, 1, 4}}},
      {0x13, "LIN_L8", 1, 8, {0x80}, {{128, 128, 128, 255}}},
      {0x19, "A8", 0, 8, {0x7F}, {{255, 255, 255, 127}}},
      {0x1A, "A8L8", 0, 16, {0x10, 0x20}, {{16, 16, 16, 32}}},
      {0x1B, "LIN_AL8", 1, 8, {0x40}, {{64, 64, 64, 64}}},
      {0x1C, "LIN_X1R5G5B5", 1, 16, a1, {{132, 8, 255, 255}}},
      {0x1D, "LIN_A4R4G4B4", 1, 16, a4, {{34, 51, 68, 17}}},
      {0x1E, "LIN_X8R8G8B8", 1, 32, b1234, {{3, 2, 1, 255}}},
      {0x1F, "LIN_A8", 1, 8, {0x7F}, {{255, 255, 255, 127}}},
      {0x20, "LIN_A8L8", 1, 16, {0x10, 0x20}, {{16, 16, 16, 32}}},
      {0x28, "V8U8", 0, 16, {0x00, 0xFF}, {{128, 127, 255, 255}}},
      {0x3A, "A8B8G8R8", 0, 32, b1234, {{1, 2, 3, 4}}},
      {0x3B, "B8G8R8A8", 0, 32, b1234, {{2, 3, 4, 1}}},
      {0x3C, "R8G8B8A8", 0, 32, b1234, {{4, 3, 2, 1}}},
      {0x3F, "LIN_A8B8G8R8", 1, 32, b1234, {{1, 2, 3, 4}}},
      {0x40, "LIN_B8G8R8A8", 1, 32, b1234, {{2, 3, 4, 1}}},
      {0x41, "LIN_R8G8B8A8", 1, 32, b1234, {{4, 3, 2, 1}}},
  };
  ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), sizeof(texfmt_formats) / sizeof(texfmt_formats[0]));
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
    const Row &r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(texfmt_formats[i].code, r.code);
    EXPECT_STREQ(texfmt_name(r.code), r.name);
    ASSERT_NE(texfmt_info(r.code), nullptr);
    EXPECT_EQ(texfmt_info(r.code)->layout, r.layout);
    EXPECT_EQ(texfmt_info(r.code)->bits, r.bits);
    TextureDesc d;
    std::vector<uint8_t> src;
    if (r.layout == TEXFMT_LINEAR) {
      ASSERT_TRUE(texfmt_describe(format_word(r.code, 1, 0, 0), size_word(4, 4, 64), &d));
      EXPECT_EQ(d.size, 4 * 64);
      src.assign(4 * 64, 0xEE);
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) memcpy(&src[y * 64 + x * r.bits / 8], r.texel.data(), r.texel.size());
    } else {
      ASSERT_TRUE(texfmt_describe(format_word(r.code, 1, 2, 2), 0, &d));
      if (r.layout == TEXFMT_COMPRESSED) {
        EXPECT_EQ(d.size, r.bits * 2);
        src = r.texel;
      } else {
        EXPECT_EQ(d.size, 16 * r.bits / 8);
        for (int t = 0; t < 16; t++) src.insert(src.end(), r.texel.begin(), r.texel.end());
      }
    }
    EXPECT_EQ(d.width, 4u);
    EXPECT_EQ(d.height, 4u);
    EXPECT_EQ(d.known, 1);
    std::vector<uint8_t> dst(4 * 4 * 4, 0xCD);
    EXPECT_TRUE(texfmt_decode_level(&d, src.data(), dst.data()));
    EXPECT_TRUE(all_texels(dst, r.want)) << (int)dst[0] << " " << (int)dst[1] << " " << (int)dst[2] << " " << (int)dst[3];
  }
}

TEST(TextureFormats, AnUnknownCodeIsDescribedAndDecodesToMagenta) {
  TextureDesc d;
  ASSERT_TRUE(texfmt_describe(format_word(0x25, 3, 6, 0), 0, &d));
  EXPECT_EQ(d.width, 64u);
  EXPECT_EQ(d.height, 1u);
  EXPECT_EQ(d.levels, 3u);
  EXPECT_EQ(d.known, 0);
  EXPECT_EQ(d.size, 0);
  EXPECT_STREQ(texfmt_name(0x25), "unknown");
  EXPECT_EQ(texfmt_level_count(&d), 1u);
  EXPECT_EQ(texfmt_bc_kind(&d), 0);
  std::vector<uint8_t> src(256, 0), dst(64 * 4, 0);
  EXPECT_FALSE(texfmt_decode_level(&d, src.data(), dst.data()));
  EXPECT_TRUE(all_texels(dst, {{255, 0, 255, 255}}));
}

TEST(TextureFormats, ASizeWordGivesALinearSurfaceWithItsPitch) {
  TextureDesc d;
  ASSERT_TRUE(texfmt_describe(format_word(0x12, 1, 0, 0), 639u | 479u << 12 | 39u << 24, &d));
  EXPECT_EQ(d.width, 640u);
  EXPECT_EQ(d.height, 480u);
  EXPECT_EQ(d.pitch, 2560);
  EXPECT_EQ(d.size, 480 * 2560);
  EXPECT_EQ(texfmt_level_count(&d), 1u);
}

TEST(TextureFormats, APitchShorterThanARowIsRefused) {
  // 640 texels of 4 bytes need 2560 bytes a row; a pitch of 2496 would read past height x pitch.
  TextureDesc d;
  EXPECT_FALSE(texfmt_describe(format_word(0x12, 1, 0, 0), 639u | 479u << 12 | 38u << 24, &d));
  EXPECT_EQ(d.pitch, 2496);
  EXPECT_EQ(d.size, 0);
  std::vector<uint8_t> src(64), dst(640 * 480 * 4, 0);
  EXPECT_FALSE(texfmt_decode_level(&d, src.data(), dst.data()));
  EXPECT_TRUE(all_texels(dst, {{255, 0, 255, 255}}));
  // A row that exactly fills its pitch is fine.
  EXPECT_TRUE(texfmt_describe(format_word(0x13, 1, 0, 0), size_word(64, 2, 64), &d));
  EXPECT_EQ(d.size, 128);
}

TEST(TextureFormats, SwizzledOffsetsInterleaveXThenY) {
  struct {
    uint32_t x, y, w, h, offset;
  } cases[] = {{5, 1, 8, 2, 11}, {3, 3, 4, 4, 15}, {1, 0, 2, 2, 1}, {0, 1, 2, 2, 2},
               {1, 1, 2, 2, 3},  {0, 3, 1, 4, 3},  {2, 1, 4, 2, 6}, {0, 7, 2, 8, 14}};
  for (auto c : cases)
    EXPECT_EQ(texfmt_swizzle_offset(c.x, c.y, c.w, c.h), c.offset) << c.x << "," << c.y << " in " << c.w << "x" << c.h;
}

TEST(TextureFormats, SwizzledDecodingReadsEachTexelAtItsMortonOffset) {
  for (auto [lw, lh] : {std::pair{3, 1}, {2, 4}, {4, 4}, {0, 3}, {5, 0}}) {
    uint32_t w = 1u << lw, h = 1u << lh;
    TextureDesc d;
    ASSERT_TRUE(texfmt_describe(format_word(0x1A, 1, lw, lh), 0, &d));  // A8L8: two bytes a texel
    std::vector<uint8_t> src(w * h * 2), dst(w * h * 4);
    for (uint32_t i = 0; i < w * h; i++) src[2 * i] = (uint8_t)i, src[2 * i + 1] = (uint8_t)(i >> 8);
    ASSERT_TRUE(texfmt_decode_level(&d, src.data(), dst.data()));
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) {
        uint32_t t = texfmt_swizzle_offset(x, y, w, h);
        ASSERT_EQ(dst[(y * w + x) * 4], (uint8_t)t) << x << "," << y << " in " << w << "x" << h;
        ASSERT_EQ(dst[(y * w + x) * 4 + 3], (uint8_t)(t >> 8));
      }
  }
}

TEST(TextureFormats, Dxt1WithEqualEndColoursUsesThreeColoursAndTransparentBlack) {
  // c0 = c1 = green; texel 0 index 3, texel 1 index 2, the rest index 0.
  const uint8_t block[8] = {0xE0, 0x07, 0xE0, 0x07, 0x0B, 0x00, 0x00, 0x00};
  TextureDesc d;
  texfmt_describe(format_word(0x0C, 1, 2, 2), 0, &d);
  uint8_t dst[64];
  ASSERT_TRUE(texfmt_decode_level(&d, block, dst));
  const uint8_t black[4] = {0, 0, 0, 0}, green[4] = {0, 255, 0, 255};
  EXPECT_EQ(0, memcmp(dst, black, 4));
  EXPECT_EQ(0, memcmp(dst + 4, green, 4));
  EXPECT_EQ(0, memcmp(dst + 8, green, 4));
  // The same colour half in a DXT3 block keeps four opaque colours: index 3 is green too.
  uint8_t dxt3[16];
  memset(dxt3, 0xFF, 8);
  memcpy(dxt3 + 8, block, 8);
  texfmt_describe(format_word(0x0E, 1, 2, 2), 0, &d);
  ASSERT_TRUE(texfmt_decode_level(&d, dxt3, dst));
  EXPECT_EQ(0, memcmp(dst, green, 4));
}

TEST(TextureFormats, Dxt5WithEqualEndAlphasUsesTheSixValueRule) {
  // a0 = a1 = 200; texel 0 index 6, texel 1 index 7, texel 2 index 2, texel 3 index 0.
  uint8_t block[16] = {200, 200, 0xBE, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x00, 0, 0, 0, 0};
  TextureDesc d;
  texfmt_describe(format_word(0x0F, 1, 2, 2), 0, &d);
  uint8_t dst[64];
  ASSERT_TRUE(texfmt_decode_level(&d, block, dst));
  EXPECT_EQ(dst[3], 0);
  EXPECT_EQ(dst[7], 255);
  EXPECT_EQ(dst[11], 200);
  EXPECT_EQ(dst[15], 200);
  // a0 > a1: the seven-step rule; index 7 is (a0 + 6 a1) / 7.
  block[0] = 255, block[1] = 10, block[2] = 7;
  ASSERT_TRUE(texfmt_decode_level(&d, block, dst));
  EXPECT_EQ(dst[3], (255 + 6 * 10) / 7);
}

TEST(TextureFormats, A7x5Dxt1LevelWritesOnlyItsTexels) {
  TextureDesc d;
  ASSERT_TRUE(texfmt_describe(format_word(0x0C, 1, 0, 0), size_word(7, 5, 64), &d));
  EXPECT_EQ(texfmt_bc_kind(&d), 1);
  EXPECT_EQ(texfmt_bc_level_bytes(&d), 32u);
  EXPECT_EQ(d.size, 32);
  std::vector<uint8_t> src;
  for (int b = 0; b < 4; b++) src.insert(src.end(), kDxtColour.begin(), kDxtColour.end());
  std::vector<uint8_t> dst(7 * 5 * 4 + 64, 0xCD);
  ASSERT_TRUE(texfmt_decode_level(&d, src.data(), dst.data()));
  for (int i = 0; i < 35; i++) {
    const uint8_t want[4] = {170, 0, 85, 255};
    EXPECT_EQ(0, memcmp(&dst[i * 4], want, 4)) << "texel " << i;
  }
  for (size_t i = 35 * 4; i < dst.size(); i++) ASSERT_EQ(dst[i], 0xCD) << "byte " << i;
}

TEST(TextureFormats, LevelCountsStopAtOneByOne) {
  struct {
    uint32_t format, size, count;
  } cases[] = {
      {format_word(0x06, 15, 8, 6), 0, 9}, {format_word(0x06, 3, 8, 6), 0, 3}, {format_word(0x06, 0, 8, 6), 0, 1},
      {format_word(0x0C, 15, 0, 0), 0, 1}, {format_word(0x12, 9, 0, 0), size_word(64, 64, 256), 1},
  };
  for (auto c : cases) {
    TextureDesc d;
    texfmt_describe(c.format, c.size, &d);
    EXPECT_EQ(texfmt_level_count(&d), c.count) << std::hex << c.format;
  }
}

TEST(TextureFormats, LevelsFollowOneAnother) {
  struct {
    uint32_t format;
    uint32_t n, offset, w, h;
    int size;
  } cases[] = {
      {format_word(0x06, 5, 4, 3), 0, 0, 16, 8, 512},   {format_word(0x06, 5, 4, 3), 1, 512, 8, 4, 128},
      {format_word(0x06, 5, 4, 3), 4, 680, 1, 1, 4},    {format_word(0x0C, 5, 4, 4), 1, 128, 8, 8, 32},
      {format_word(0x0C, 5, 4, 4), 3, 168, 2, 2, 8},    {format_word(0x0F, 5, 3, 2), 2, 32 + 16, 2, 1, 16},
  };
  for (auto c : cases) {
    TextureDesc d, level;
    uint32_t offset = 99;
    texfmt_describe(c.format, 0, &d);
    texfmt_level(&d, c.n, &level, &offset);
    EXPECT_EQ(offset, c.offset) << std::hex << c.format << " level " << c.n;
    EXPECT_EQ(level.width, c.w);
    EXPECT_EQ(level.height, c.h);
    EXPECT_EQ(level.size, c.size);
  }
  TextureDesc lin, level;
  uint32_t offset = 99;
  texfmt_describe(format_word(0x12, 4, 0, 0), size_word(64, 64, 256), &lin);
  texfmt_level(&lin, 2, &level, &offset);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(level.width, 64u);
  EXPECT_EQ(level.size, lin.size);
}

TEST(TextureFormats, A1R5G5B5AlphaIsTheTopBit) {
  uint8_t rgba[4];
  const uint8_t white[2] = {0xFF, 0x7F}, black[2] = {0x00, 0x80};
  texfmt_convert_texel(TEXEL_A1R5G5B5, white, rgba);
  const uint8_t want_white[4] = {255, 255, 255, 0}, want_black[4] = {0, 0, 0, 255};
  EXPECT_EQ(0, memcmp(rgba, want_white, 4));
  texfmt_convert_texel(TEXEL_A1R5G5B5, black, rgba);
  EXPECT_EQ(0, memcmp(rgba, want_black, 4));
}

TEST(TextureFormats, BcKindsNameTheCompressedFormats) {
  struct {
    uint32_t code;
    int kind;
  } cases[] = {{0x0C, 1}, {0x0E, 2}, {0x0F, 3}, {0x06, 0}, {0x12, 0}, {0x25, 0}};
  for (auto c : cases) {
    TextureDesc d;
    texfmt_describe(format_word(c.code, 1, 3, 3), 0, &d);
    EXPECT_EQ(texfmt_bc_kind(&d), c.kind) << std::hex << c.code;
  }
  TextureDesc d;
  texfmt_describe(format_word(0x0F, 1, 3, 2), 0, &d);
  EXPECT_EQ(texfmt_bc_level_bytes(&d), 2u * 1u * 16u);
}

TEST(TextureFormats, ASwizzledLevelWithUnevenSidesReadsOnlyItsOwnBytes) {
  // 3 x 3 texels of L8 (a SIZE word with a swizzled code): offsets run to 15 but the level has 9
  // bytes; texels whose offset lies beyond them decode as magenta.
  TextureDesc d;
  ASSERT_TRUE(texfmt_describe(format_word(0x00, 1, 0, 0), size_word(3, 3, 64), &d));
  EXPECT_EQ(d.size, 9);
  std::vector<uint8_t> src(9);
  for (int i = 0; i < 9; i++) src[i] = (uint8_t)(10 * i);
  std::vector<uint8_t> dst(9 * 4);
  ASSERT_TRUE(texfmt_decode_level(&d, src.data(), dst.data()));
  for (uint32_t y = 0; y < 3; y++)
    for (uint32_t x = 0; x < 3; x++) {
      uint32_t t = texfmt_swizzle_offset(x, y, 3, 3);
      const uint8_t *px = &dst[(y * 3 + x) * 4];
      if (t < 9) EXPECT_EQ(px[0], 10 * t) << x << "," << y;
      else EXPECT_TRUE(px[0] == 255 && px[1] == 0 && px[2] == 255) << x << "," << y;
    }
  EXPECT_EQ(texfmt_swizzle_offset(2, 2, 3, 3), 12u);
}

// A level that ends exactly at a page whose next page is inaccessible: decoding reads only the
// level's own bytes (an 8-bit texel must not read a second byte), whatever the format.
TEST(TextureFormats, DecodingReadsNoByteBeyondTheLevel) {
  const size_t page = host_page_size();
  uint8_t *area = (uint8_t *)host_memory_reserve(2 * page, nullptr);
  ASSERT_NE(area, nullptr);
  ASSERT_TRUE(host_memory_commit(area, page, HOST_PROTECT_READWRITE));
  for (const TexFormatInfo &f : texfmt_formats) {
    TextureDesc d;
    ASSERT_TRUE(texfmt_describe(format_word((uint32_t)f.code, 1, 2, 2), f.layout == TEXFMT_LINEAR ? size_word(4, 4, 64) : 0, &d));
    uint32_t bytes = f.layout == TEXFMT_COMPRESSED ? texfmt_bc_level_bytes(&d) : (uint32_t)d.size;
    if (f.layout == TEXFMT_LINEAR) bytes = 3 * 64 + 4 * (uint32_t)f.bits / 8;  // the last row ends with its last texel
    ASSERT_LE(bytes, page) << f.name;
    uint8_t *src = area + page - bytes;
    memset(src, 0x5A, bytes);
    std::vector<uint8_t> dst(4 * 4 * 4);
    texfmt_decode_level(&d, src, dst.data());  // a read past the level faults here
    if (f.layout != TEXFMT_COMPRESSED) {
      uint8_t rgba[4];
      texfmt_convert_texel(f.texel_type, area + page - f.bits / 8, rgba);  // one texel, the page's last bytes
    }
  }
  host_memory_release(area, 2 * page);
}
