// The BMP writer: header fields, row order and padding of both depths, read back by SDL's loader.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/bmp.h"
#include "support/test_support.h"

namespace {

uint32_t u32(const std::vector<uint8_t> &f, size_t at) {
  return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | (uint32_t)f[at + 3] << 24;
}

// 3 x 2 RGBA pixels, each channel telling its position, in rows of 16 bytes (4 bytes slack).
struct Source {
  uint8_t bytes[2 * 16] = {};
  Source() {
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 3; x++) {
        uint8_t *p = bytes + y * 16 + x * 4;
        p[0] = (uint8_t)(0x10 + 16 * y + x), p[1] = (uint8_t)(0x40 + x), p[2] = (uint8_t)(0x80 + y), p[3] = (uint8_t)(0xF0 + x);
      }
    memset(bytes + 12, 0xEE, 4), memset(bytes + 28, 0xEE, 4);  // slack the writer must not copy
  }
  const uint8_t *at(int x, int y) const { return bytes + y * 16 + x * 4; }
};

std::vector<uint8_t> encode(const HostBmpDesc &d, const void *pixels) {
  std::vector<uint8_t> f(host_bmp_size(&d));
  EXPECT_FALSE(f.empty());
  EXPECT_TRUE(host_bmp_encode(&d, pixels, f.data(), f.size()));
  return f;
}

TEST(HostBmp, BothDepthsAndRowOrdersLayOutTheSamePixels) {
  Source src;
  for (uint32_t bits : {24u, 32u})
    for (bool top_down : {false, true}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, " << (top_down ? "top-down" : "bottom-up"));
      HostBmpDesc d = {3, 2, 16, HOST_BMP_RGBA, bits, top_down};
      std::vector<uint8_t> f = encode(d, src.bytes);
      const size_t row = 12;  // 24 bits: 9 bytes padded to 12; 32 bits: 12
      ASSERT_EQ(f.size(), 54 + 2 * row);
      EXPECT_EQ(f[0], 'B');
      EXPECT_EQ(f[1], 'M');
      EXPECT_EQ(u32(f, 2), f.size());
      EXPECT_EQ(u32(f, 10), 54u);
      EXPECT_EQ(u32(f, 14), 40u);
      EXPECT_EQ(u32(f, 18), 3u);
      EXPECT_EQ((int32_t)u32(f, 22), top_down ? -2 : 2);
      EXPECT_EQ(f[28], bits);
      EXPECT_EQ(u32(f, 30), 0u);
      for (int y = 0; y < 2; y++) {
        size_t file_row = 54 + row * (top_down ? y : 1 - y);
        for (int x = 0; x < 3; x++) {
          const uint8_t *want = src.at(x, y);
          const uint8_t *got = &f[file_row + x * (bits / 8)];
          EXPECT_EQ(got[0], want[2]) << x << "," << y;  // blue
          EXPECT_EQ(got[1], want[1]);
          EXPECT_EQ(got[2], want[0]);  // red
          if (bits == 32) {
            EXPECT_EQ(got[3], want[3]);
          }
        }
        if (bits == 24) {
          EXPECT_EQ(f[file_row + 9] | f[file_row + 10] | f[file_row + 11], 0) << "padding";
        }
      }
    }
}

TEST(HostBmp, SdlReadsTheFileBackWithTheSourcesColours) {
  Source src;
  TempDir dir;
  for (bool top_down : {false, true}) {
    std::string path = dir / (top_down ? "top.bmp" : "bottom.bmp");
    HostBmpDesc d = {3, 2, 16, HOST_BMP_RGBA, 24, top_down};
    ASSERT_TRUE(host_bmp_write(path.c_str(), &d, src.bytes));
    SDL_Surface *s = SDL_LoadBMP(path.c_str());
    ASSERT_NE(s, nullptr) << SDL_GetError();
    SDL_Surface *rgba = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ABGR8888, 0);  // bytes R, G, B, A
    ASSERT_NE(rgba, nullptr);
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 3; x++) {
        const uint8_t *got = (const uint8_t *)rgba->pixels + y * rgba->pitch + x * 4;
        EXPECT_EQ(memcmp(got, src.at(x, y), 3), 0) << x << "," << y << (top_down ? " top-down" : " bottom-up");
      }
    SDL_FreeSurface(rgba);
    SDL_FreeSurface(s);
  }
}

TEST(HostBmp, BgraSourcesKeepTheirChannels) {
  const uint8_t bgra[4] = {0x01, 0x02, 0x03, 0x04};
  HostBmpDesc d = {1, 1, 4, HOST_BMP_BGRA, 32, true};
  std::vector<uint8_t> f = encode(d, bgra);
  ASSERT_EQ(f.size(), 58u);
  EXPECT_EQ(memcmp(&f[54], bgra, 4), 0);
}

TEST(HostBmp, RefusesWhatItCannotWrite) {
  uint8_t pixel[4] = {}, out[64];
  const HostBmpDesc bad[] = {
      {0, 1, 4, HOST_BMP_RGBA, 24, false},     {1, 0, 4, HOST_BMP_RGBA, 24, false},
      {40000, 1, 160000, HOST_BMP_RGBA, 24, false}, {1, 1, 4, HOST_BMP_RGBA, 16, false},
      {2, 1, 4, HOST_BMP_RGBA, 32, false},     {1, 1, 4, (HostBmpOrder)7, 32, false},
  };
  for (const HostBmpDesc &d : bad) {
    EXPECT_EQ(host_bmp_size(&d), 0u) << d.width << "x" << d.height << " " << d.bits;
    EXPECT_FALSE(host_bmp_encode(&d, pixel, out, sizeof out));
  }
  HostBmpDesc d = {1, 1, 4, HOST_BMP_RGBA, 24, false};
  EXPECT_EQ(host_bmp_size(&d), 58u);
  EXPECT_FALSE(host_bmp_encode(&d, pixel, out, 57)) << "buffer one byte short";
  EXPECT_FALSE(host_bmp_encode(&d, nullptr, out, sizeof out));
  TempDir dir;
  EXPECT_FALSE(host_bmp_write((dir / "no/such/folder/x.bmp").c_str(), &d, pixel));
}

}  // namespace
