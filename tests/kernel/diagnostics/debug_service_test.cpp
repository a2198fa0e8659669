// The guest's debug prints, the peek at guest words, and the watch of one guest u32.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "host/clock.h"
#include "host/memory.h"
#include "kernel/diagnostics/debug_service.h"
#include "support/text_count.h"
#include "layout_fixture.h"

namespace {

// A counted string {length, maximum, text address} at va, its text at text_va.
void put_string(uint32_t va, uint32_t text_va, const char *text, uint16_t length) {
  guest_write16(va, length);
  guest_write16(va + 2, length);
  guest_write32(va + 4, text_va);
  memcpy(guest_host_ptr(text_va), text, strlen(text));
}

std::string service_output(uint32_t service, uint32_t argument) {
  testing::internal::CaptureStderr();
  xbox_DebugServiceCall(service, argument);
  return testing::internal::GetCapturedStderr();
}

TEST(DebugService, PrintsCountedStringsAsGuestLines) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  LaidOut space(image);
  ASSERT_TRUE(space.ok());
  put_string(0x100000, 0x100100, "hello", 5);
  put_string(0x100010, 0x100200, "line\n", 5);
  put_string(0x100020, 0x100300, "unused", 0);
  put_string(0x100030, 0x100400, "cut", 2);
  put_string(0x100040, 0x90000000, "", 4);    // text outside every window
  put_string(0x100060, 0xFF0FFFF0, "", 0x100);  // text running past the end of the flash window
  put_string(0x100050, 0x100500, "", 1000);
  struct Case {
    uint32_t service, argument;
    const char *expected;
  } cases[] = {
      {1, 0x100000, "[GUEST] hello\n"},
      {1, 0x100010, "[GUEST] line\n"},
      {1, 0x100020, ""},
      {1, 0x100030, "[GUEST] cu\n"},
      {1, 0, ""},
      {3, 0x1234, "[GUEST] DebugService 3 (arg 0x00001234), ignored\n"},
      {1, 0x100040, "[GUEST] DebugService 1 (arg 0x00100040): string outside guest memory, ignored\n"},
      {1, 0xFFFFFFFC, "[GUEST] DebugService 1 (arg 0xFFFFFFFC): string outside guest memory, ignored\n"},
      {1, 0x100060, "[GUEST] DebugService 1 (arg 0x00100060): string outside guest memory, ignored\n"},
      {1, 0x90000000, "[GUEST] DebugService 1 (arg 0x90000000): string outside guest memory, ignored\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(service_output(c.service, c.argument), c.expected) << std::hex << c.argument;
  // A text longer than a line buffer arrives whole.
  std::string long_text(1000, 'x');
  memcpy(guest_host_ptr(0x100500), long_text.data(), long_text.size());
  EXPECT_EQ(service_output(1, 0x100050), "[GUEST] " + long_text + "\n");
}

TEST(DebugExpression, ParsesDepthNumberAndOffset) {
  struct Case {
    const char *text;
    bool ok;
    uint32_t depth, base, offset;
    const char *rest;
  } cases[] = {
      {"0x80000000", true, 0, 0x80000000, 0, ""}, {"[0x10000]+4,x", true, 1, 0x10000, 4, ",x"},
      {"[[0x100]]]+0x10", true, 2, 0x100, 0x10, ""}, {"017", true, 0, 15, 0, ""},
      {"42+", true, 0, 42, 0, "+"},               {"zz", false, 0, 0, 0, ""},
      {"[", false, 0, 0, 0, ""},
  };
  for (const Case &c : cases) {
    DebugExpression e;
    const char *end = nullptr;
    ASSERT_EQ(xbox_DebugExpressionParse(c.text, &e, &end), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(e.depth, c.depth) << c.text;
    EXPECT_EQ(e.base, c.base) << c.text;
    EXPECT_EQ(e.offset, c.offset) << c.text;
    EXPECT_STREQ(end, c.rest) << c.text;
  }
}

TEST(DebugPeek, PrintsEachResolvedWordAndMarksTheRest) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  LaidOut space(image);
  ASSERT_TRUE(space.ok());
  const uint32_t pointer = 0x200000;
  guest_write32(0x10000, pointer);
  guest_write32(pointer + 4, 0xA1B2C3D4);
  guest_write32(0x80000000, 0x12345678);
  guest_write32(0x100000, 0);
  ScopedEnv peek("RECOMP_PEEK", "[0x10000]+4,0x80000000,[0x100000]+8,0xFF100000,0x0400FFFC,0x04010000,zz,0x10000");
  testing::internal::CaptureStderr();
  xbox_Peek("exit peek");
  xbox_Peek(nullptr);
  std::string text = testing::internal::GetCapturedStderr();
  char expected[256];
  snprintf(expected, sizeof expected,
           "  exit peek: [%08X]=A1B2C3D4 [80000000]=12345678 [00100000]=?? [FF100000]=?? [0400FFFC]=00000000 "
           "[04010000]=??\n  peek:", pointer + 4);
  EXPECT_EQ(text.substr(0, strlen(expected)), expected) << text;
}

// Guest registers for a write: a guest stack with two code addresses among other words.
void guest_stack_for_write(void) {
  const uint32_t words[] = {0x5, 0x11010, 0x99999, 0x11FFF, 0x12000};
  for (uint32_t i = 0; i < 5; i++) guest_write32(0x500000 + 4 * i, words[i]);
  guest_state().esp = 0x500000;
}

TEST(DebugWatch, ReportsEachChangeOfTheWatchedWordWithTheGuestStack) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  ScopedEnv watch("RECOMP_WATCH", "0x200010");
  testing::internal::CaptureStderr();
  LaidOut space(image);  // arms the watch at the end of the layout
  std::string armed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(space.ok());
  EXPECT_NE(armed.find("complete\n  WATCH: writes to the page of 0x00200010 are trapped (current 00000000)\n"),
            std::string::npos)
      << armed;
  guest_write32(0x200010, 7);
  guest_stack_for_write();
  testing::internal::CaptureStderr();
  guest_write32(0x200010, 8);
  guest_write32(0x200010, 8);     // no change: no report
  guest_write32(0x200020, 9);     // same page, other word: no report
  guest_write32(0x200010, 0x10);
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text,
            "[WATCH] [00200010] 00000007 -> 00000008  (esp=00500000)\n"
            "         [esp+4   ] 00011010\n"
            "         [esp+12  ] 00011FFF\n"
            "[WATCH] [00200010] 00000008 -> 00000010  (esp=00500000)\n"
            "         [esp+4   ] 00011010\n"
            "         [esp+12  ] 00011FFF\n");
  EXPECT_EQ(guest_read32(0x200020), 9u);
  EXPECT_EQ(host_memory_query_protect(guest_host_ptr(0x200000)), HOST_PROTECT_READ);
  xbox_WatchStop();
  EXPECT_EQ(host_memory_query_protect(guest_host_ptr(0x200000)), HOST_PROTECT_READWRITE);
}

TEST(DebugWatch, ListsTheRawGuestStackWhenAsked) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  LaidOut space(image);
  ASSERT_TRUE(space.ok());
  guest_stack_for_write();
  ScopedEnv watch("RECOMP_WATCH", "0x200010");
  ScopedEnv raw("RECOMP_WATCH_RAW", "");
  xbox_WatchStart();
  testing::internal::CaptureStderr();
  guest_write32(0x200010, 1);
  std::string text = testing::internal::GetCapturedStderr();
  xbox_WatchStop();
  EXPECT_EQ(text_count(text, "         raw[esp+"), 24) << text;
  EXPECT_NE(text.find("         raw[esp+12  ] 00011FFF\n         raw[esp+16  ] 00012000\n"), std::string::npos) << text;
}

TEST(DebugWatch, ArmsOnlyInsideAMappedWindow) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  LaidOut space(image);
  ASSERT_TRUE(space.ok());
  ASSERT_TRUE(xbox_MemoryLayout()->apertures & 2);
  struct Case {
    const char *address;
    const char *expected;
  } cases[] = {
      {"0xFE800010", "  WATCH: writes to the page of 0xFE800010 are trapped (current 00000000)\n"},
      {"0xFF100000", "  WATCH: 0xFF100000 is not in a mapped window; not armed\n"},
      {"0x8000", "  WATCH: 0x00008000 is not in a mapped window; not armed\n"},
  };
  for (const Case &c : cases) {
    ScopedEnv watch("RECOMP_WATCH", c.address);
    testing::internal::CaptureStderr();
    xbox_WatchStart();
    std::string text = testing::internal::GetCapturedStderr();
    xbox_WatchStop();
    EXPECT_EQ(text, c.expected);
  }
}

TEST(DebugWatch, ResolvesAPointerChainOnceItIsThere) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  LaidOut space(image);
  ASSERT_TRUE(space.ok());
  guest_write32(0x300000, 0);
  guest_write32(0x400008, 0x55);
  ScopedEnv watch("RECOMP_WATCH", "[0x300000]+8");
  testing::internal::CaptureStderr();
  xbox_WatchStart();
  host_delay_ns(50 * 1000000ull);
  guest_write32(0x300000, 0x400000);  // the chain now leads to 0x400008
  uint64_t until = host_clock_ns() + 2000000000ull;
  while (host_memory_query_protect(guest_host_ptr(0x400000)) != HOST_PROTECT_READ && host_clock_ns() < until)
    host_delay_ns(1000000);
  xbox_WatchStop();  // joins the resolving thread, whose line follows the page's protection
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text,
            "  WATCH: resolving 1-deep chain from 0x00300000 +0x8\n"
            "  WATCH: writes to the page of 0x00400008 are trapped (current 00000055)\n");
}

}  // namespace
