// A reader of the 32-bit bitmaps the renderer writes (screenshots, captures).
#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/gpu_fixture.h"

// A 32-bit bitmap as the renderer writes it: pixels from the top, empty when unreadable.
struct Bitmap {
  uint32_t width = 0, height = 0;
  std::vector<Rgba> pixels;
  Rgba at(uint32_t x, uint32_t y) const { return pixels[y * width + x]; }
};

inline Bitmap read_bitmap(const std::string &path) {
  Bitmap b;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&f](size_t at) { return (uint32_t)f[at] | f[at + 1] << 8 | f[at + 2] << 16 | (uint32_t)f[at + 3] << 24; };
  if (f.size() < 54 || f[0] != 'B' || f[1] != 'M' || (f[28] | f[29] << 8) != 32) return b;
  uint32_t w = u32(18), h = u32(22), offset = u32(10);
  if ((uint64_t)offset + (uint64_t)w * h * 4 > f.size()) return b;
  b.width = w, b.height = h;
  b.pixels.resize((size_t)w * h);
  for (uint32_t y = 0; y < h; y++)  // stored from the bottom row, blue, green, red, alpha
    for (uint32_t x = 0; x < w; x++) {
      const uint8_t *p = &f[offset + ((size_t)(h - 1 - y) * w + x) * 4];
      b.pixels[(size_t)y * w + x] = {p[2], p[1], p[0], p[3]};
    }
  return b;
}
