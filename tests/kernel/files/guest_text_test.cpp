// Guest Windows-1252 text and host UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "kernel/services/text.h"

TEST(GuestText, BytesBecomeTheirUtf8Characters) {
  struct Case {
    const char *guest, *host;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xE9", "caf\xC3\xA9"},               // é
      {"\x80", "\xE2\x82\xAC"},                 // euro sign
      {"\x9F", "\xC5\xB8"},                     // Y with diaeresis
      {"\x81", "\xC2\x81"},                     // unassigned: the control character
      {"\xA0\xFF", "\xC2\xA0\xC3\xBF"},
  };
  for (const Case &c : cases) {
    std::string host;
    xbox_GuestTextToHost(c.guest, &host);
    EXPECT_EQ(host, c.host) << c.guest;
    EXPECT_EQ(xbox_HostTextToGuest(c.host), c.guest) << c.guest;
  }
}

TEST(GuestText, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int b = 1; b < 256; b++) all.push_back((char)b);
  std::string host;
  xbox_GuestTextToHost(all, &host);
  EXPECT_EQ(xbox_HostTextToGuest(host), all);
}

TEST(GuestText, CharactersWithoutAByteBecomeQuestionMarks) {
  EXPECT_EQ(xbox_HostTextToGuest("a\xC4\x81z"), "a?z");              // a with macron
  EXPECT_EQ(xbox_HostTextToGuest("\xF0\x9F\x98\x80"), "?");          // outside the first plane
  EXPECT_EQ(xbox_HostTextToGuest("x\xC3"), "x?");                    // cut sequence
  EXPECT_EQ(xbox_HostTextToGuest("\xFF\xFE"), "??");                 // not UTF-8
}
