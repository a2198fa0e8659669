// Texture and level sizes from guest-given FORMAT words: computed in 64 bits and refused when they
// could not lie in the console's memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gfx/texture_formats.h"

static uint32_t format_word(uint32_t code, uint32_t levels, uint32_t log_w, uint32_t log_h) {
  return code << 8 | levels << 16 | log_w << 20 | log_h << 24;
}

TEST(TextureSizes, LevelsLargerThanTheConsolesMemoryAreRefused) {
  struct {
    uint32_t code, log_w, log_h;
    bool fits;
    int size;
  } cases[] = {
      {0x06, 14, 15, false, 0},              // 16384 x 32768 x 32 bits: 2 GiB, once read as -2147483648
      {0x06, 15, 15, false, 0},              // 32768 x 32768 x 32 bits: 4 GiB, once read as 0
      {0x0C, 15, 15, false, 0},              // DXT1 at 32768 x 32768: 512 MiB
      {0x06, 12, 12, true, 64 << 20},        // 4096 x 4096 x 32 bits: exactly the console's memory
      {0x00, 13, 13, true, 64 << 20},        // 8192 x 8192 x 8 bits
      {0x00, 13, 14, false, 0},
      {0x0F, 12, 12, true, 16 << 20},
  };
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << " " << std::dec << (1u << c.log_w) << "x"
                                    << (1u << c.log_h));
    TextureDesc d, level;
    EXPECT_EQ(texfmt_describe(format_word(c.code, 1, c.log_w, c.log_h), 0, &d), c.fits);
    EXPECT_EQ(d.size, c.size);
    uint32_t offset = 99;
    EXPECT_EQ(texfmt_level(&d, 0, &level, &offset), c.fits);
    EXPECT_EQ(level.size, c.size);
    EXPECT_EQ(offset, 0u);
  }
}

TEST(TextureSizes, ALaterLevelMustEndInsideTheConsolesMemory) {
  TextureDesc d, level;
  uint32_t offset = 0;
  texfmt_describe(format_word(0x06, 15, 14, 15), 0, &d);
  // Level 6 (256 x 512) is small, but it lies behind more than 2 GiB of larger levels.
  EXPECT_FALSE(texfmt_level(&d, 6, &level, &offset));
  EXPECT_EQ(level.width, 256u);
  EXPECT_EQ(level.height, 512u);
  EXPECT_EQ(level.size, 0);
  EXPECT_EQ(offset, 0u);
  // A chain that fits: 4096 x 2048 x 32 bits is 32 MiB, level 1 starts there.
  texfmt_describe(format_word(0x06, 12, 12, 11), 0, &d);
  ASSERT_TRUE(texfmt_level(&d, 1, &level, &offset));
  EXPECT_EQ(offset, 32u << 20);
  EXPECT_EQ(level.size, 8 << 20);
  // Levels far past the chain stay at 1 x 1 and keep adding their bytes.
  texfmt_describe(format_word(0x06, 1, 1, 1), 0, &d);
  ASSERT_TRUE(texfmt_level(&d, 10, &level, &offset));
  EXPECT_EQ(offset, 16u + 9u * 4u);
  EXPECT_EQ(level.size, 4);
}

TEST(TextureSizes, DecodingARefusedLevelWritesNothing) {
  TextureDesc d;
  texfmt_describe(format_word(0x06, 1, 15, 15), 0, &d);
  uint8_t guard[16];
  memset(guard, 0xAB, sizeof guard);
  EXPECT_FALSE(texfmt_decode_level(&d, guard, guard));
  for (uint8_t b : guard) EXPECT_EQ(b, 0xAB);
  // An unknown code of that size has no buffer for its magenta either.
  texfmt_describe(format_word(0x25, 1, 15, 15), 0, &d);
  EXPECT_FALSE(texfmt_decode_level(&d, guard, guard));
  for (uint8_t b : guard) EXPECT_EQ(b, 0xAB);
}
