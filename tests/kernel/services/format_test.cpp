// The formatted print: its own parser over guest arguments, the exports over guest buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/guest_memory.h"
#include "kernel/services/format.h"
#include "services_fixture.h"

namespace {

constexpr uint32_t ARGS = 0x1000, TEXT = 0x2000, COUNT = 0x3000, BUF = 0x4000, FMT = 0x5000;

class GuestFormatTest : public ServicesTest {
 protected:
  // Lays out 32-bit words (and 64-bit ones, as two words) at ARGS and formats with them.
  std::string format(const char *fmt, std::vector<uint32_t> words, uint32_t capacity = 256, uint32_t *count = nullptr) {
    for (size_t i = 0; i < words.size(); i++) guest_write32(ARGS + 4 * (uint32_t)i, words[i]);
    char out[300];
    memset(out, 0x55, sizeof out);
    uint32_t n = xbox_GuestFormat(out, capacity, fmt, ARGS);
    if (count) *count = n;
    EXPECT_EQ(out[n], 0) << fmt;
    return std::string(out, n);
  }
  static uint32_t lo(double d) { uint64_t u; memcpy(&u, &d, 8); return (uint32_t)u; }
  static uint32_t hi(double d) { uint64_t u; memcpy(&u, &d, 8); return (uint32_t)(u >> 32); }
};

TEST_F(GuestFormatTest, CountsNullTextAndFieldWidths) {
  uint32_t n = 0;
  guest_write32(COUNT, 0x5A5A5A5A);
  EXPECT_EQ(format("%5d|%s|%n", {42, 0, COUNT}, 256, &n), "   42|(null)|");
  EXPECT_EQ(n, 13u);
  EXPECT_EQ(guest_read32(COUNT), 13u);
  put_text(TEXT, "guest");
  struct Case {
    const char *fmt;
    std::vector<uint32_t> words;
    const char *expected;
  } cases[] = {
      {"%-4d|%04u|%+d", {7, 9, 3}, "7   |0009|+3"},
      {"%x %X %o %#x", {255, 255, 8, 255}, "ff FF 10 0xff"},
      {"%*d|%-*d|", {5, 1, (uint32_t)-3, 2}, "    1|2  |"},
      {"%.*s|%.2s|%8s", {3, TEXT, TEXT, TEXT}, "gue|gu|   guest"},
      {"%.*d", {(uint32_t)-1, 5}, "5"},
      {"%c%c", {'o', 0x16B}, "ok"},
      {"%p %#p", {0xBEEF, 0xBEEF}, "0000beef 0x00beef"},
      {"%hd %hhu %ld", {0x12345, 0x1FF, 0xFFFFFFFF}, "9029 255 -1"},
      {"100%% %k%d", {4}, "100% %k4"},
      {"abc%-5", {1}, "abc"},
      {"%lld|%I64x|%qu", {0xFFFFFFFF, 0xFFFFFFFF, 0, 0x10, 3, 0}, "-1|1000000000|3"},
      {"%s", {0x00F00000}, ""},  // unmapped text: nothing read
      {"a%nb", {0x00F00000}, "ab"},  // unmapped count address: nothing stored
  };
  for (const Case &c : cases) EXPECT_EQ(format(c.fmt, c.words), c.expected) << c.fmt;
}

TEST_F(GuestFormatTest, SixtyFourBitArgumentsAreEightAligned) {
  // ARGS is a multiple of 8: a double right there, then one after a 32-bit value at ARGS + 8.
  EXPECT_EQ(format("%f", {lo(1.5), hi(1.5)}), "1.500000");
  EXPECT_EQ(format("%d %.2f", {7, 0xDEAD, lo(2.25), hi(2.25)}), "7 2.25");
  EXPECT_EQ(format("%d %lld %d", {1, 0xDEAD, 5, 0, 9}), "1 5 9");
  EXPECT_EQ(format("%e|%G", {lo(1e10), hi(1e10), lo(0.5), hi(0.5)}), "1.000000e+10|0.5");
}

TEST_F(GuestFormatTest, CapacityKeepsTheTerminator) {
  uint32_t n = 0;
  EXPECT_EQ(format("abcdef", {}, 4, &n), "abc");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(format("%d%n", {123456, COUNT}, 4, &n), "123");
  EXPECT_EQ(format("x", {}, 1, &n), "");
  char out[4] = {'z', 'z', 'z', 'z'};
  EXPECT_EQ(xbox_GuestFormat(out, 0, "abc", ARGS), 0u);
  EXPECT_EQ(out[0], 'z');
  EXPECT_EQ(xbox_GuestFormat(nullptr, 8, "abc", ARGS), 0u);
  // Huge widths are cut by the scratch buffer, not written past it.
  std::string wide = format("%99999d", {1}, 300);
  EXPECT_EQ(wide.size(), 299u);
}

TEST_F(GuestFormatTest, TextsEndAtTheirWindow) {
  memset(memory_.host(RAM - 3), 'q', 3);  // no terminator before the end of guest memory
  EXPECT_EQ(format("[%s]", {RAM - 3}), "[qqq]");
}

TEST_F(GuestFormatTest, ExportsOnGuestBuffers) {
  put_text(FMT, "n=%d s=%s");
  put_text(TEXT, "hi");
  guest_write32(ARGS, 12);
  guest_write32(ARGS + 4, TEXT);
  EXPECT_EQ(xbox_RtlSnprintf(BUF, 64, FMT, ARGS), 9u);
  EXPECT_EQ(bytes(BUF, 10), std::string("n=12 s=hi\0", 10));
  EXPECT_EQ(xbox_RtlSprintf(BUF, FMT, ARGS), 9u);
  EXPECT_EQ(xbox_RtlVsnprintf(BUF, 5, FMT, ARGS), 4u);
  EXPECT_EQ(bytes(BUF, 5), std::string("n=12\0", 5));
  EXPECT_EQ(xbox_RtlVsprintf(BUF, FMT, 0), 0u);
  EXPECT_EQ(xbox_RtlSnprintf(0, 64, FMT, ARGS), 0u);
  EXPECT_EQ(xbox_RtlSnprintf(BUF, 64, 0, ARGS), 0u);
  // A buffer near the end of guest memory is cut to the mapped part, whatever size is claimed.
  EXPECT_EQ(xbox_RtlSprintf(RAM - 4, FMT, ARGS), 3u);
  EXPECT_EQ(bytes(RAM - 4, 4), std::string("n=1\0", 4));
  EXPECT_EQ(xbox_RtlSnprintf(RAM - 4, 0xFFFFFFFFu, FMT, ARGS), 3u);
  EXPECT_EQ(xbox_RtlSnprintf(0x00F00000, 64, FMT, ARGS), 0u);
}

}  // namespace
