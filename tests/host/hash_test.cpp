// FNV-1a, 32 and 64 bits: the published test values, and feeding bytes one at a time or in pieces.
#include <gtest/gtest.h>

#include <cstring>

#include "host/hash.h"

TEST(Fnv1a, KnownValues) {
  struct Case {
    const char *text;
    uint32_t h32;
    uint64_t h64;
  } cases[] = {
      {"", 0x811C9DC5u, 0xCBF29CE484222325ull},
      {"a", 0xE40C292Cu, 0xAF63DC4C8601EC8Cull},
      {"foobar", 0xBF9CF968u, 0x85944171F73967E8ull},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(host_fnv1a32(c.text, strlen(c.text)), c.h32) << c.text;
    EXPECT_EQ(host_fnv1a64(c.text, strlen(c.text)), c.h64) << c.text;
  }
}

TEST(Fnv1a, PiecesAndSingleBytesGiveTheWholeBuffersHash) {
  const char text[] = "d:\\media\\movie.sfd";
  const size_t n = sizeof text - 1;
  uint32_t h32 = HOST_FNV1A32_OFFSET;
  uint64_t h64 = HOST_FNV1A64_OFFSET;
  for (size_t i = 0; i < n; i++) h32 = host_fnv1a32_byte(h32, (uint8_t)text[i]), h64 = host_fnv1a64_byte(h64, (uint8_t)text[i]);
  EXPECT_EQ(h32, host_fnv1a32(text, n));
  EXPECT_EQ(h64, host_fnv1a64(text, n));
  EXPECT_EQ(host_fnv1a32(text + 5, n - 5, host_fnv1a32(text, 5)), h32);
  EXPECT_EQ(host_fnv1a64(text + 5, n - 5, host_fnv1a64(text, 5)), h64);
  // Bytes above 0x7F are taken unsigned.
  const uint8_t high = 0xE9;
  EXPECT_EQ(host_fnv1a32(&high, 1), (HOST_FNV1A32_OFFSET ^ 0xE9u) * HOST_FNV1A32_PRIME);
}
