// Counted strings, character sets and number text on guest records.
#include <gtest/gtest.h>

#include "guest/guest_memory.h"
#include "kernel/memory/heap.h"
#include "kernel/services/rtl.h"
#include "services_fixture.h"

namespace {

constexpr uint32_t S1 = 0x1000, S2 = 0x1010, B1 = 0x2000, B2 = 0x3000, OUT = 0x4000;

class RtlStrings : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    xbox_HeapSetup(0x80000, RAM, true);
  }
  void set_string(uint32_t va, uint16_t length, uint16_t maximum, uint32_t buffer) {
    guest_write16(va, length);
    guest_write16(va + 2, maximum);
    guest_write32(va + 4, buffer);
  }
  void ansi(uint32_t va, uint32_t buffer, const char *text) {
    put_text(buffer, text);
    set_string(va, (uint16_t)strlen(text), (uint16_t)(strlen(text) + 1), buffer);
  }
  void unicode(uint32_t va, uint32_t buffer, const char *text) {
    put_wide(buffer, text);
    set_string(va, (uint16_t)(2 * strlen(text)), (uint16_t)(2 * strlen(text) + 2), buffer);
  }
  uint16_t length(uint32_t va) { return guest_read16(va); }
  uint16_t maximum(uint32_t va) { return guest_read16(va + 2); }
  uint32_t buffer(uint32_t va) { return guest_read32(va + 4); }
  std::string wide_text(uint32_t va, size_t chars) {  // low bytes of 16-bit characters
    std::string s;
    for (size_t i = 0; i < chars; i++) s += (char)guest_read16(va + 2 * (uint32_t)i);
    return s;
  }
};

TEST_F(RtlStrings, AnsiToUnicodeConvertsAllocatesAndRefuses) {
  ansi(S2, B2, "Hi\x80");
  EXPECT_EQ(xbox_RtlAnsiStringToUnicodeString(S1, S2, 1), 0u);
  EXPECT_EQ(length(S1), 6u);
  EXPECT_EQ(maximum(S1), 8u);
  uint32_t block = buffer(S1);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(guest_read16(block), 'H');
  EXPECT_EQ(guest_read16(block + 4), 0x20ACu);  // the euro sign of code page 1252
  EXPECT_EQ(guest_read16(block + 6), 0u);
  // Without allocation: too small a maximum, no buffer, an empty source.
  set_string(S1, 0, 7, B1);
  EXPECT_EQ(xbox_RtlAnsiStringToUnicodeString(S1, S2, 0), 0xC0000205u);
  set_string(S1, 0, 8, 0);
  EXPECT_EQ(xbox_RtlAnsiStringToUnicodeString(S1, S2, 0), 0xC000000Du);
  set_string(S2, 0, 1, B2);
  set_string(S1, 0, 8, B1);
  EXPECT_EQ(xbox_RtlAnsiStringToUnicodeString(S1, S2, 0), 0xC0000001u);
  EXPECT_EQ(xbox_RtlAnsiStringToUnicodeString(S1, 0, 0), 0xC000000Du);
}

TEST_F(RtlStrings, NeededSizesAboveSixteenBitsAreRefused) {
  // 0x8000 source bytes need 0x10002 bytes: the u16 maximum length would wrap.
  set_string(S2, 0x8000, 0x8000, 0x10000);
  EXPECT_EQ(xbox_RtlAnsiStringToUnicodeString(S1, S2, 1), 0xC000000Du);
  set_string(S2, 0xFFFF, 0xFFFF, 0x10000);
  EXPECT_EQ(xbox_RtlUpcaseUnicodeString(S1, S2, 1), 0xC000000Du);
  // A 0xFFFE-byte text cannot get a maximum length of 0x10000.
  for (uint32_t i = 0; i < 0x7FFF; i++) guest_write16(0x20000 + 2 * i, 'a');
  guest_write16(0x20000 + 0xFFFE, 0);
  EXPECT_EQ(xbox_RtlCreateUnicodeString(S1, 0x20000), 0u);
  xbox_RtlInitUnicodeString(S1, 0x20000);
  EXPECT_EQ(length(S1), 0xFFFCu);
  EXPECT_EQ(maximum(S1), 0xFFFEu);
}

TEST_F(RtlStrings, UnicodeToAnsiTerminatesWhenThereIsRoom) {
  unicode(S2, B2, "abc");
  set_string(S1, 0, 4, B1);
  memset(memory_.host(B1), 0x55, 8);
  EXPECT_EQ(xbox_RtlUnicodeStringToAnsiString(S1, S2, 0), 0u);
  EXPECT_EQ(length(S1), 3u);
  EXPECT_EQ(bytes(B1, 4), std::string("abc\0", 4));
  set_string(S1, 0, 3, B1);
  EXPECT_EQ(xbox_RtlUnicodeStringToAnsiString(S1, S2, 0), 0xC0000205u);
}

TEST_F(RtlStrings, AppendCopyAndCase) {
  set_string(S1, 0, 0, B1);
  ansi(S1, B1, "ab");
  set_string(S1, 2, 5, B1);
  ansi(S2, B2, "cd");
  EXPECT_EQ(xbox_RtlAppendStringToString(S1, S2), 0u);
  EXPECT_EQ(bytes(B1, 4), "abcd");
  EXPECT_EQ(length(S1), 4u);
  EXPECT_EQ(xbox_RtlAppendStringToString(S1, S2), 0xC0000023u);
  // Copy takes min(source length, destination maximum), upper-cased by 317.
  set_string(S1, 0, 3, B1);
  EXPECT_EQ(xbox_RtlUpperString(S1, S2), 0u);
  EXPECT_EQ(length(S1), 2u);
  EXPECT_EQ(bytes(B1, 2), "CD");
  // Append zero-terminated 16-bit text.
  unicode(S1, B1, "x");
  set_string(S1, 2, 8, B1);
  put_wide(B2, "yz");
  EXPECT_EQ(xbox_RtlAppendUnicodeToString(S1, B2), 0u);
  EXPECT_EQ(length(S1), 6u);
  EXPECT_EQ(wide_text(B1, 3), "xyz");
  // Lower case with allocation leaves the source alone and terminates.
  unicode(S2, B2, "MiX");
  EXPECT_EQ(xbox_RtlDowncaseUnicodeString(S1, S2, 1), 0u);
  EXPECT_EQ(wide_text(buffer(S1), 4), std::string("mix\0", 4));
  EXPECT_EQ(maximum(S1), 8u);
  EXPECT_EQ(wide_text(B2, 3), "MiX");
}

TEST_F(RtlStrings, CompareAndEqual) {
  struct Case {
    const char *a, *b;
    uint32_t insensitive;
    int32_t compare;
    uint32_t equal;
  } cases[] = {
      {"abc", "abd", 0, -1, 0}, {"ab", "abc", 0, -1, 0}, {"abc", "ABC", 1, 0, 1},
      {"abc", "ABC", 0, 32, 0}, {"b", "a", 0, 1, 0},     {"", "", 0, 0, 1},
  };
  for (const Case &c : cases) {
    ansi(S1, B1, c.a);
    ansi(S2, B2, c.b);
    EXPECT_EQ((int32_t)xbox_RtlCompareString(S1, S2, c.insensitive), c.compare) << c.a << " " << c.b;
    EXPECT_EQ(xbox_RtlEqualString(S1, S2, c.insensitive), c.equal) << c.a << " " << c.b;
    unicode(S1, B1, c.a);
    unicode(S2, B2, c.b);
    EXPECT_EQ((int32_t)xbox_RtlCompareUnicodeString(S1, S2, c.insensitive),
              c.compare == -1 && strlen(c.a) < strlen(c.b) ? -2 : c.compare)
        << c.a << " " << c.b;
    EXPECT_EQ(xbox_RtlEqualUnicodeString(S1, S2, c.insensitive), c.equal) << c.a << " " << c.b;
  }
  EXPECT_EQ(xbox_RtlCompareString(S1, 0, 0), 0u);
}

TEST_F(RtlStrings, InitCreateAndFree) {
  put_text(B1, "hello");
  xbox_RtlInitAnsiString(S1, B1);
  EXPECT_EQ(length(S1), 5u);
  EXPECT_EQ(maximum(S1), 6u);
  EXPECT_EQ(buffer(S1), B1);
  xbox_RtlInitAnsiString(S1, 0);
  EXPECT_EQ(maximum(S1), 0u);
  put_wide(B2, "hey");
  EXPECT_EQ(xbox_RtlCreateUnicodeString(S2, B2), 1u);
  EXPECT_EQ(length(S2), 6u);
  EXPECT_EQ(maximum(S2), 8u);
  EXPECT_EQ(wide_text(buffer(S2), 4), std::string("hey\0", 4));
  EXPECT_EQ(xbox_RtlFreeUnicodeString(S2), 0u);
  EXPECT_EQ(buffer(S2), 0u);
  EXPECT_EQ(length(S2), 0u);
  // A text running to the end of guest memory without a terminator is cut at the window's end.
  memset(memory_.host(RAM - 4), 'z', 4);
  xbox_RtlInitAnsiString(S1, RAM - 4);
  EXPECT_EQ(length(S1), 4u);
  EXPECT_EQ(xbox_GuestWideLength(RAM - 4), 4u);
  EXPECT_EQ(xbox_GuestWideLength(RAM - 5), 4u);  // the odd last byte is no character
  EXPECT_EQ(xbox_GuestWideLength(RAM), 0u);
  // Across a page boundary at an odd address, the zero character is still found.
  guest_write32(0x6FFF, 0x00410041);
  guest_write16(0x7003, 0);
  EXPECT_EQ(xbox_GuestWideLength(0x6FFF), 4u);
}

TEST_F(RtlStrings, CharacterSetConversions) {
  put(B1, "A\x80z", 3);
  EXPECT_EQ(xbox_RtlMultiByteToUnicodeN(OUT, 4, 0x5000, B1, 3), 0u);  // room for two characters
  EXPECT_EQ(guest_read32(0x5000), 4u);
  EXPECT_EQ(guest_read16(OUT + 2), 0x20ACu);
  EXPECT_EQ(xbox_RtlMultiByteToUnicodeSize(0x5000, B1, 3), 0u);
  EXPECT_EQ(guest_read32(0x5000), 6u);
  EXPECT_EQ(xbox_RtlMultiByteToUnicodeN(0, 4, 0x5000, B1, 3), 0xC000000Du);
  EXPECT_EQ(xbox_RtlMultiByteToUnicodeN(OUT, 4, 0x5000, B1, 0), 0xC0000001u);
  put_wide(B2, "ab");
  guest_write16(B2 + 4, 0x2122);  // trade mark sign
  EXPECT_EQ(xbox_RtlUpcaseUnicodeToMultiByteN(OUT, 8, 0x5000, B2, 6), 0u);
  EXPECT_EQ(bytes(OUT, 3), "AB\x99");
  EXPECT_EQ(guest_read32(0x5000), 3u);
  EXPECT_EQ(xbox_RtlUnicodeToMultiByteSize(0x5000, B2, 6), 0u);
  EXPECT_EQ(guest_read32(0x5000), 3u);
  guest_write16(B2, 0x4E2D);  // no byte in the code page
  EXPECT_EQ(xbox_RtlUnicodeToMultiByteN(OUT, 1, 0x5000, B2, 6), 0u);
  EXPECT_EQ(bytes(OUT, 1), "?");
  // Lengths near 4 GiB and ranges past guest memory are refused.
  EXPECT_EQ(xbox_RtlMultiByteToUnicodeN(OUT, 0xFFFFFFFEu, 0x5000, B1, 0xFFFFFFF0u), 0xC000000Du);
  EXPECT_EQ(xbox_RtlUnicodeToMultiByteN(RAM - 1, 4, 0, B2, 6), 0xC000000Du);
  EXPECT_EQ(xbox_RtlUpperChar(0x161), (uint32_t)'A');  // the low byte, 0x61
  EXPECT_EQ(xbox_RtlDowncaseUnicodeChar('Q'), (uint32_t)'q');
  EXPECT_EQ(xbox_RtlUpcaseUnicodeChar(0xE9), 0xE9u);
}

TEST_F(RtlStrings, TextToInteger) {
  struct Case {
    const char *text;
    uint32_t base, status, value;
  } cases[] = {
      {"  -0x1A", 0, 0, (uint32_t)-26},    {"0777", 0, 0, 511},
      {"4294967296", 10, 0xC0000095, 0xFFFFFFFF}, {"4294967295", 10, 0, 0xFFFFFFFF},
      {"\t\v+12z", 10, 0, 12},             {"ff", 16, 0, 255},
      {"19", 8, 0, 1},                     {"0x", 0, 0, 0},
      {"12", 1, 0xC000000D, 0x5A5A5A5A},   {"12", 17, 0xC000000D, 0x5A5A5A5A},
  };
  for (const Case &c : cases) {
    put_text(B1, c.text);
    guest_write32(OUT, 0x5A5A5A5A);
    EXPECT_EQ(xbox_RtlCharToInteger(B1, c.base, OUT), c.status) << c.text;
    EXPECT_EQ(guest_read32(OUT), c.value) << c.text;
    unicode(S1, B2, c.text);
    guest_write32(OUT, 0x5A5A5A5A);
    if (c.text[1] != '\v') {  // vertical tab is skipped only in 8-bit text
      EXPECT_EQ(xbox_RtlUnicodeStringToInteger(S1, c.base, OUT), c.status) << c.text;
      EXPECT_EQ(guest_read32(OUT), c.value) << c.text;
    }
  }
  EXPECT_EQ(xbox_RtlCharToInteger(0, 10, OUT), 0u);
  EXPECT_EQ(guest_read32(OUT), 0u);
  EXPECT_EQ(xbox_RtlCharToInteger(B1, 10, 0), 0xC000000Du);
  unicode(S1, B2, "\v5");
  EXPECT_EQ(xbox_RtlUnicodeStringToInteger(S1, 10, OUT), 0u);
  EXPECT_EQ(guest_read32(OUT), 0u);
}

TEST_F(RtlStrings, IntegerToText) {
  memset(memory_.host(OUT), 0x55, 8);
  EXPECT_EQ(xbox_RtlIntegerToChar(255, 16, 4, OUT), 0u);
  EXPECT_EQ(bytes(OUT, 5), std::string("00FF\0", 5));
  EXPECT_EQ(xbox_RtlIntegerToChar(255, 16, 1, OUT), 0xC0000023u);
  EXPECT_EQ(xbox_RtlIntegerToChar(0, 2, 1, OUT), 0u);
  EXPECT_EQ(bytes(OUT, 2), std::string("0\0", 2));
  EXPECT_EQ(xbox_RtlIntegerToChar(5, 1, 4, OUT), 0xC000000Du);
  EXPECT_EQ(xbox_RtlIntegerToChar(5, 10, 0xFFFFFFFFu, OUT), 0xC000000Du);
  set_string(S1, 0, 20, B1);
  EXPECT_EQ(xbox_RtlIntegerToUnicodeString((uint32_t)-5, 10, S1), 0u);
  EXPECT_EQ(length(S1), 4u);
  EXPECT_EQ(wide_text(B1, 3), std::string("-5\0", 3));
  EXPECT_EQ(xbox_RtlIntegerToUnicodeString((uint32_t)-5, 16, S1), 0u);
  EXPECT_EQ(length(S1), 16u);
  EXPECT_EQ(wide_text(B1, 8), "FFFFFFFB");
  set_string(S1, 0, 3, B1);
  EXPECT_EQ(xbox_RtlIntegerToUnicodeString(42, 10, S1), 0xC0000023u);
}

}  // namespace
