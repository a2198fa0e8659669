// SHA-256 against the FIPS 180-4 example vectors, and the same digest however the input is split.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "guest/sha256.h"
#include "guest/xbe.h"

static std::string hex_of(const void *data, size_t size) {
  uint8_t digest[32];
  sha256(data, size, digest);
  char hex[65];
  sha256_hex(digest, hex);
  return hex;
}

TEST(Sha256, MatchesTheFipsVectors) {
  struct Vector {
    std::string input;
    const char *digest;
  };
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector &v : vectors) EXPECT_EQ(hex_of(v.input.data(), v.input.size()), v.digest) << v.input.size();
}

TEST(Sha256, ChunkedUpdatesGiveTheWholeInputsDigest) {
  std::mt19937 rng(7);
  // Lengths around the padding boundaries (55, 56, 63, 64) and a few blocks long.
  for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000, 4099}) {
    std::vector<uint8_t> data(length);
    for (uint8_t &b : data) b = (uint8_t)rng();
    std::string whole = hex_of(data.data(), data.size());
    for (int trial = 0; trial < 20; trial++) {
      Sha256Context ctx;
      sha256_init(&ctx);
      size_t at = 0;
      while (at < length) {
        size_t piece = trial == 0 ? 1 : rng() % 130;
        if (piece > length - at) piece = length - at;
        sha256_update(&ctx, data.data() + at, piece);
        at += piece;
      }
      sha256_update(&ctx, data.data(), 0);
      uint8_t digest[32];
      sha256_final(&ctx, digest);
      char hex[65];
      sha256_hex(digest, hex);
      EXPECT_EQ(whole, hex) << "length " << length << " trial " << trial;
    }
  }
}

TEST(Sha256, HexIsSixtyFourLowerCaseDigitsHighNibbleFirst) {
  uint8_t digest[32];
  for (int i = 0; i < 32; i++) digest[i] = (uint8_t)(i * 0x11 + 0x0A);
  char hex[65];
  sha256_hex(digest, hex);
  EXPECT_EQ(std::string(hex).size(), 64u);
  EXPECT_EQ(std::string(hex, 6), "0a1b2c");
  for (char c : std::string(hex)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
}
