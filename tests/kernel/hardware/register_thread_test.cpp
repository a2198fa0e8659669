// The register thread: acknowledged registers, the push-buffer follower, the bring-up lists and
// the framebuffer checksum trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "guest/guest_memory.h"
#include "host/clock.h"
#include "kernel/hardware/register_thread.h"
#include "kernel/kernel.h"
#include "layout_fixture.h"

namespace {

std::vector<std::pair<uint32_t, uint32_t>> &scans() {
  static std::vector<std::pair<uint32_t, uint32_t>> s;
  return s;
}
int reports;
void note_scan(uint32_t start, uint32_t end) { scans().push_back({start, end}); }
void note_report(void) { reports++; }
const PushBufferHooks recording_hooks = {note_scan, note_report};

// Registers the recording hooks for one test and removes them after.
struct RecordedScans {
  RecordedScans() {
    scans().clear();
    reports = 0;
    xbox_PushBufferSetHooks(&recording_hooks);
  }
  ~RecordedScans() { xbox_PushBufferSetHooks(nullptr); }
};

// A laid-out address space with its register thread, started as boot starts it once the guest is set up.
class Registers : public LaidOut {
 public:
  explicit Registers(const std::vector<uint8_t> &image) : LaidOut(image) {
    if (ok()) {
      EXPECT_TRUE(xbox_MemoryLayoutStartRegisterThread());
    }
  }
};

// Polls until the u32 at va reads `want` or a second passed; the value last read.
uint32_t await_u32(uint32_t va, uint32_t want) {
  uint64_t deadline = host_clock_ns() + 1000000000ull;
  uint32_t v = guest_read32(va);
  while (v != want && host_clock_ns() < deadline) {
    host_delay_ns(200000);
    v = guest_read32(va);
  }
  return v;
}

// Waits until the thread finished two more ticks, so a change it makes has been made.
void await_ticks(void) {
  uint64_t start = xbox_RegisterThreadTicks();
  uint64_t deadline = host_clock_ns() + 1000000000ull;
  while (xbox_RegisterThreadTicks() < start + 2 && host_clock_ns() < deadline) host_delay_ns(200000);
}

TEST(RegisterThread, AcknowledgesInterruptStatusAndSettlesBusyBits) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  Registers space(image);
  ASSERT_TRUE(space.ok());
  ASSERT_TRUE(xbox_RegisterThreadRunning());
  EXPECT_EQ(xbox_RegisterAckCount(), 6u);
  guest_write32(0xFD600100, 1);
  uint64_t written = host_clock_ns();
  EXPECT_EQ(await_u32(0xFD600100, 0), 0u);
  EXPECT_LT(host_clock_ns() - written, 100000000ull) << "acknowledged within a few ticks";
  guest_write32(0xFD100410, 0x10001);
  guest_write32(0xFD002400, 0x1);
  EXPECT_EQ(await_u32(0xFD100410, 1), 1u);
  EXPECT_EQ(await_u32(0xFD002400, 0x11), 0x11u);
  // The tick count of KernelDataBlock follows the kernel's clock; the audio counter moves.
  uint32_t counter = guest_read32(REG_APU_COUNTER);
  await_ticks();
  EXPECT_NE(guest_read32(REG_APU_COUNTER), counter);
  EXPECT_NE(guest_read32(xbox_KernelDataBlock() + 32), 0u);
}

TEST(RegisterThread, ReadPointerFollowsWritePointerAndNewWordsAreScanned) {
  RecordedScans recorded;
  std::vector<uint8_t> image = build_xbe(small_xbe());
  Registers space(image);
  ASSERT_TRUE(space.ok());
  guest_write32(REG_PB_PUT, 0x00100000);
  ASSERT_EQ(await_u32(REG_PB_GET, 0x00100000), 0x00100000u);
  guest_write32(REG_PB_PUT, 0x00100400);
  ASSERT_EQ(await_u32(REG_PB_GET, 0x00100400), 0x00100400u);
  xbox_RegisterThreadStop();
  ASSERT_FALSE(scans().empty());
  EXPECT_EQ(scans().back(), std::make_pair(0x80100000u, 0x80100400u));
}

TEST(RegisterThread, StopsAndStartsAgain) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  Registers space(image);
  ASSERT_TRUE(space.ok());
  EXPECT_FALSE(xbox_RegisterThreadStart(false)) << "one thread at a time";
  xbox_RegisterThreadStop();
  EXPECT_FALSE(xbox_RegisterThreadRunning());
  guest_write32(0xFD000100, 7);
  host_delay_ns(5000000);
  EXPECT_EQ(guest_read32(0xFD000100), 7u) << "nothing acknowledges after the stop";
  ASSERT_TRUE(xbox_RegisterThreadStart(false));
  EXPECT_EQ(await_u32(0xFD000100, 0), 0u);
}

TEST(RegisterThread, TraceFlagPrintsDisplayStartAndSumsTheWindowFramebuffer) {
  ScopedEnv trace("RECOMP_NV2A_TRACE", "1");
  std::vector<uint8_t> image = build_xbe(small_xbe());
  Registers space(image);
  ASSERT_TRUE(space.ok());
  testing::internal::CaptureStderr();
  guest_write32(REG_PCRTC_START, 0x03C00000);
  xbox_SetFramebuffer(0x83C00000, 2560);
  guest_write32(0xFD800040, 0x100);  // a new write pointer: reported on the next tick, after the capture began
  // Twenty ticks after the writes, however many ran before them on a loaded machine.
  uint64_t deadline = host_clock_ns() + 5000000000ull, until = xbox_RegisterThreadTicks() + 20;
  while (xbox_RegisterThreadTicks() < until && host_clock_ns() < deadline) host_delay_ns(1000000);
  xbox_RegisterThreadStop();
  xbox_SetFramebuffer(0, 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("  [NV2A] PCRTC_START = 0x03C00000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  [FB] 0x83C00000 sum="), std::string::npos) << out;
  EXPECT_NE(out.find("  [NV2A] DMA_PUT = 0x00000100  DMA_GET = 0x"), std::string::npos) << out;
}

// ---- the follower without the thread ----

TEST(PushBufferFollower, ScansGrowthAndBothPartsOfAWrap) {
  RecordedScans recorded;
  PushBufferFollower f = xbox_PushBufferFollowerNew(10000, false, false);
  struct Step {
    uint32_t put;
    uint64_t now;
    std::vector<std::pair<uint32_t, uint32_t>> expected;
  } steps[] = {
      {0, 3000, {}},                                     // not set up: nothing
      {0x00100000, 3001, {}},                            // the first pointer starts no range
      {0x00100400, 3002, {{0x80100000, 0x80100400}}},    // growth
      {0x00100400, 3003, {}},                            // unchanged
      {0x00180000, 3004, {{0x80100400, 0x80180000}}},
      {0x00100200, 3005, {{0x80100000, 0x80100200}}},    // wrap from the highest: only lowest..current
      {0x00120000, 3006, {{0x80100200, 0x80120000}}},
      {0x00100100, 3007, {{0x80120000, 0x80180000}, {0x80100000, 0x80100100}}},  // wrap: both parts
      {0x10100200, 3008, {{0x80100100, 0x80100200}}},    // high bits dropped into the window
  };
  for (const Step &s : steps) {
    scans().clear();
    uint32_t get = xbox_PushBufferFollow(&f, s.put, 0xDEAD, s.now);
    EXPECT_EQ(scans(), s.expected) << std::hex << s.put;
    EXPECT_EQ(get, s.put == 0x00100400 && s.now == 3003 ? 0xDEADu : s.put) << std::hex << s.put;
  }
}

TEST(PushBufferFollower, UpdatesAfterTwoIdleSecondsWithoutScanning) {
  RecordedScans recorded;
  PushBufferFollower f = xbox_PushBufferFollowerNew(10000, false, false);
  EXPECT_EQ(xbox_PushBufferFollow(&f, 0x1000, 0, 5000), 0x1000u);
  EXPECT_EQ(xbox_PushBufferFollow(&f, 0x1000, 0x800, 7000), 0x800u) << "2 s is not yet idle";
  EXPECT_EQ(xbox_PushBufferFollow(&f, 0x1000, 0x800, 7001), 0x1000u) << "re-synchronised";
  EXPECT_TRUE(scans().empty());
}

TEST(PushBufferFollower, WrapTraceLinesStopAfterEight) {
  RecordedScans recorded;
  PushBufferFollower f = xbox_PushBufferFollowerNew(10000, false, true);
  testing::internal::CaptureStderr();
  uint64_t now = 3000;
  for (int i = 0; i < 12; i++) {
    xbox_PushBufferFollow(&f, 0x2000, 0, now++);
    xbox_PushBufferFollow(&f, 0x1000, 0, now++);
  }
  std::string out = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = out.find("pushbuffer wrapped"); at != std::string::npos; at = out.find("pushbuffer wrapped", at + 1))
    lines++;
  EXPECT_EQ(lines, 8u);
  EXPECT_NE(out.find("  [NV2A] pushbuffer wrapped (0x00002000 -> 0x00001000)\n"), std::string::npos);
}

TEST(PushBufferFollower, ReportsAtTheIntervalOnlyWithTheTraceFlag) {
  EXPECT_EQ(xbox_PushBufferReportInterval("50"), 100u);
  EXPECT_EQ(xbox_PushBufferReportInterval("0"), 100u);
  EXPECT_EQ(xbox_PushBufferReportInterval("250"), 250u);
  EXPECT_EQ(xbox_PushBufferReportInterval(nullptr), 10000u);
  RecordedScans recorded;
  PushBufferFollower f = xbox_PushBufferFollowerNew(xbox_PushBufferReportInterval("50"), true, false);
  std::vector<uint64_t> reported;
  testing::internal::CaptureStderr();
  for (uint32_t t = 1; t <= 450; t++) {  // the write pointer moves every millisecond
    int before = reports;
    xbox_PushBufferFollow(&f, 0x1000 + 4 * t, 0x1000, t);
    if (reports != before) reported.push_back(t);
  }
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reported, (std::vector<uint64_t>{101, 202, 303, 404}));
  EXPECT_NE(out.find("  [NV2A] DMA_PUT = 0x00001004  DMA_GET = 0x00001000  (GPU behind)\n"), std::string::npos);
  PushBufferFollower quiet = xbox_PushBufferFollowerNew(100, false, false);
  reports = 0;
  for (uint32_t t = 1; t <= 450; t++) xbox_PushBufferFollow(&quiet, 0x1000 + 4 * t, 0, t);
  EXPECT_EQ(reports, 0);
}

// ---- bring-up lists ----

TEST(BringUpLists, ParseNumbersInCNotationUpToEight) {
  struct Case {
    const char *text;
    std::vector<RegisterPoke> expected;
  } pokes[] = {
      {"0x300000:5", {{0x300000, 5}}},
      {"0x300000", {{0x300000, 0}}},
      {"10:0x10,010:7", {{10, 16}, {8, 7}}},
      {"1,2,3,4,5,6,7,8,9", {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}}},
      {"0x100:1,zz,0x200:2", {{0x100, 1}}},
      {"0x100:x", {}},
      {"", {}},
      {"junk", {}},
  };
  for (const Case &c : pokes) {
    RegisterPoke out[REG_BRINGUP_MAX] = {};
    int n = xbox_RegisterParsePokeList(c.text, out);
    ASSERT_EQ((size_t)n, c.expected.size()) << c.text;
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(out[i].address, c.expected[i].address) << c.text;
      EXPECT_EQ(out[i].value, c.expected[i].value) << c.text;
    }
  }
  uint32_t acks[REG_BRINGUP_MAX];
  EXPECT_EQ(xbox_RegisterParseAckList("0x80001000,16,017", acks), 3);
  EXPECT_EQ(acks[0], 0x80001000u);
  EXPECT_EQ(acks[1], 16u);
  EXPECT_EQ(acks[2], 15u);
  EXPECT_EQ(xbox_RegisterParseAckList("1,2,3,4,5,6,7,8,9,10", acks), 8);
  EXPECT_EQ(xbox_RegisterParseAckList(nullptr, acks), 0);
  // Only the first 127 characters are read: a number standing after them is not.
  std::string long_list(126, '0');
  long_list += ",5";
  EXPECT_EQ(xbox_RegisterParseAckList(long_list.c_str(), acks), 1);
}

TEST(BringUpLists, PokesAndAcknowledgementsPassTheWriteCheck) {
  ScopedEnv poke("RECOMP_POKE", "0x300000:5,0x1000:9,0x83FFFFFC:3,0x90000000:1");
  ScopedEnv ack("RECOMP_DSP_ACK", "0x310000,0x2000");
  testing::internal::CaptureStderr();
  std::vector<uint8_t> image = build_xbe(small_xbe());
  Registers space(image);
  std::string out = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(space.ok());
  EXPECT_NE(out.find("  POKE: holding 4 guest global(s) -- bring-up probe, not a fix\n"), std::string::npos);
  EXPECT_NE(out.find("  DSP ack: 2 command word(s) will be completed immediately\n"), std::string::npos);
  EXPECT_NE(out.find("  NV2A busy-bit ack: 6 register(s) acknowledged\n"), std::string::npos);
  guest_write32(0x1000, 1);
  guest_write32(0x2000, 1);
  guest_write32(0x310000, 1);
  EXPECT_EQ(await_u32(0x300000, 5), 5u);
  EXPECT_EQ(await_u32(0x83FFFFFC, 3), 3u);
  guest_write32(0x300000, 6);  // the title overwrites it; the poke holds it
  EXPECT_EQ(await_u32(0x300000, 5), 5u);
  EXPECT_EQ(await_u32(0x310000, 0), 0u);
  await_ticks();
  EXPECT_EQ(guest_read32(0x1000), 1u) << "below the thread block: refused";
  EXPECT_EQ(guest_read32(0x2000), 1u);
  EXPECT_TRUE(xbox_GuestWriteOk(0x4000, 0x4000));
  EXPECT_FALSE(xbox_GuestWriteOk(0x3FFC, 0x4000));
  EXPECT_TRUE(xbox_GuestWriteOk(GUEST_RAM_SIZE - 4, 0x4000));
  EXPECT_FALSE(xbox_GuestWriteOk(GUEST_RAM_SIZE - 2, 0x4000));
  EXPECT_FALSE(xbox_GuestWriteOk(0x83FFFFFE, 0x4000));
  EXPECT_FALSE(xbox_GuestWriteOk(0x90000000, 0x4000));
  EXPECT_FALSE(xbox_GuestWriteOk(0xFFFFFFFE, 0x4000));
}

// ---- the framebuffer checksum ----

TEST(FramebufferTrace, SumsFramebuffersInTheContiguousWindowOnceASecond) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  Registers space(image);
  ASSERT_TRUE(space.ok());
  xbox_RegisterThreadStop();  // the trace runs here on this thread
  const uint32_t fb = 0x83C00000, pitch = 2560;
  memset(guest_host_ptr(fb), 0, (size_t)pitch * 480);
  guest_write32(fb, 2);
  guest_write32(fb + 4, 3);
  // sum = sum x 33 + word over every word: 2 x 33^(n-1) + 3 x 33^(n-2), computed the same way here.
  uint32_t words = pitch * 480 / 4, want = 0;
  for (uint32_t i = 0; i < words; i++) want = want * 33 + (i == 0 ? 2 : i == 1 ? 3 : 0);
  char line[128];
  snprintf(line, sizeof line, "  [FB] 0x%08X sum=%08X nonzero=2/%u CHANGED\n", fb, want, words);
  FramebufferTrace t = {fb, pitch, 0, 0, false};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(xbox_FramebufferChecksum(&t, 5000));
  EXPECT_FALSE(xbox_FramebufferChecksum(&t, 5999)) << "once a second";
  EXPECT_TRUE(xbox_FramebufferChecksum(&t, 6000));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), line);
  EXPECT_NE(out.find("nonzero=2/307200 same\n"), std::string::npos);
  // A framebuffer running past its window, or a pitch whose 480 lines pass 4 GiB, is not read.
  FramebufferTrace past = {0x83F00000, pitch, 0, 0, false};
  EXPECT_FALSE(xbox_FramebufferChecksum(&past, 5000));
  FramebufferTrace huge = {0x80000000, 0x10000000, 0, 0, false};
  EXPECT_FALSE(xbox_FramebufferChecksum(&huge, 5000));
  FramebufferTrace none = {0, pitch, 0, 0, false};
  EXPECT_FALSE(xbox_FramebufferChecksum(&none, 5000));
}

}  // namespace
