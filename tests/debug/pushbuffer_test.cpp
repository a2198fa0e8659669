// The push-buffer scanner: word classes, jumps and calls, limits, the inventory and the report.
#include "debug/pushbuffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "debug/nv2a.h"
#include "push_memory.h"
#include "kernel/hardware/register_thread.h"
#include "support/pushbuffer_builder.h"
#include "support/stderr_capture.h"

namespace {


// Guest memory with RAM at 0 and the contiguous window as memory of its own; the switches given.
class PushBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_.set_up();
    if (HasFatalFailure()) return;
    switches(true, false);
  }
  void TearDown() override {
    unsetenv("RECOMP_PB_SCAN");
    unsetenv("RECOMP_PB_EXEC");
    xbox_PushBufferResetForTest();
    xbox_Nv2aResetForTest();
  }
  static void switches(bool scan, bool exec) {
    if (scan) setenv("RECOMP_PB_SCAN", "1", 1); else unsetenv("RECOMP_PB_SCAN");
    if (exec) setenv("RECOMP_PB_EXEC", "1", 1); else unsetenv("RECOMP_PB_EXEC");
    xbox_PushBufferResetForTest();
    xbox_Nv2aResetForTest();
  }
  void scan(const PushBufferBuilder &b) {
    auto r = b.place(memory_.host(0));
    xbox_PushBufferScan(r.first, r.second);
  }
  static std::vector<PushBufferInventoryEntry> inventory() {
    int n;
    const PushBufferInventoryEntry *e = xbox_PushBufferInventory(&n);
    return std::vector<PushBufferInventoryEntry>(e, e + n);
  }
  static uint32_t count_of(uint32_t sub, uint32_t method) {
    for (const PushBufferInventoryEntry &e : inventory())
      if (e.subchannel == sub && e.method == method) return e.count;
    return 0;
  }
  PushMemory memory_;
};

TEST_F(PushBufferTest, HeaderFormsCountTheirPairs) {
  struct Case {
    uint32_t header;
    std::vector<uint32_t> values;
    std::vector<PushBufferInventoryEntry> expected;
  } cases[] = {
      {0x00040200, {7}, {{0x200, 0, 1}}},
      {0x00080200, {7, 8}, {{0x200, 0, 1}, {0x204, 0, 1}}},
      {0x40080200, {7, 8}, {{0x200, 0, 2}}},
      {0x00042200, {7}, {{0x200, 1, 1}}},
  };
  for (const Case &c : cases) {
    switches(true, false);
    PushBufferBuilder b;
    b.word(c.header);
    for (uint32_t v : c.values) b.word(v);
    scan(b);
    std::vector<PushBufferInventoryEntry> got = inventory();
    ASSERT_EQ(got.size(), c.expected.size()) << std::hex << c.header;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].method, c.expected[i].method) << std::hex << c.header;
      EXPECT_EQ(got[i].subchannel, c.expected[i].subchannel) << std::hex << c.header;
      EXPECT_EQ(got[i].count, c.expected[i].count) << std::hex << c.header;
    }
    EXPECT_EQ(xbox_PushBufferCountersGet().words, 1 + c.values.size());
  }
}

TEST_F(PushBufferTest, BuilderFormsMatchTheHeaderLayout) {
  PushBufferBuilder b;
  b.method(1, 0x0200, {1, 2}).same(0, 0x1D94, {3});
  EXPECT_EQ(b.words()[0], 2u << 18 | 1u << 13 | 0x200);
  EXPECT_EQ(b.words()[3], 0x40000000u | 1u << 18 | 0x1D94);
}

TEST_F(PushBufferTest, JumpEndsTheTopLevelSegment) {
  PushBufferBuilder b;
  b.method(0, 0x100, {0}).jump(0x80008000).method(0, 0x104, {0});
  scan(b);
  EXPECT_EQ(count_of(0, 0x100), 1u);
  EXPECT_EQ(count_of(0, 0x104), 0u);
  PushBufferCounters c = xbox_PushBufferCountersGet();
  EXPECT_EQ(c.jumps, 1u);
  EXPECT_EQ(c.words, 3u);
  EXPECT_EQ(c.segments, 1u);
}

TEST_F(PushBufferTest, CallIsFollowedOneLevelAndJumpsInsideMove) {
  // The call at the top level runs 0x80010000: a jump there moves to 0x80020000, where a nested
  // call is skipped and the return ends the call; the top level goes on after the call word.
  PushBufferBuilder sub(0x80010000), moved(0x80020000), nested(0x80030000), top;
  sub.method(0, 0x300, {1}).jump(0x80020000);
  moved.call(0x80030000).ret().method(0, 0x308, {1});
  nested.method(0, 0x30C, {1}).ret();
  top.call(0x80010000).ret().method(0, 0x304, {1});
  sub.place(memory_.host(0));
  moved.place(memory_.host(0));
  nested.place(memory_.host(0));
  scan(top);
  EXPECT_EQ(count_of(0, 0x300), 1u);
  EXPECT_EQ(count_of(0, 0x304), 1u);  // the top-level return is skipped
  EXPECT_EQ(count_of(0, 0x308), 0u);  // after the call's return
  EXPECT_EQ(count_of(0, 0x30C), 0u);  // the nested call is not followed
  PushBufferCounters c = xbox_PushBufferCountersGet();
  EXPECT_EQ(c.calls, 1u);
  EXPECT_EQ(c.jumps, 1u);
  EXPECT_EQ(c.words, 9u);  // top 4, the call 3 before its jump, 2 after it
}

TEST_F(PushBufferTest, TargetsOutsideGuestMemoryEndTheWalk) {
  // 0x8FFFFFFC and 0x84000000 lie past the 64 MB window; a call there reads nothing and the top
  // level goes on; a jump inside a call to such a target ends the call.
  PushBufferBuilder sub(0x80010000), top;
  sub.method(0, 0x300, {1}).jump(0x8FFFFFFC);
  top.call(0x8FFFFFFC).call(0x84000000).call(0x80010000).method(0, 0x304, {1});
  sub.place(memory_.host(0));
  scan(top);
  EXPECT_EQ(count_of(0, 0x300), 1u);
  EXPECT_EQ(count_of(0, 0x304), 1u);
  EXPECT_EQ(xbox_PushBufferCountersGet().calls, 3u);
  // A segment whose end lies past the window stops at the window's last word.
  PushBufferBuilder tail(kWindow + kWindowBytes - 8);
  tail.method(0, 0x400, {5});
  tail.place(memory_.host(0));
  xbox_PushBufferScan(tail.start(), tail.start() + 0x400000);
  EXPECT_EQ(count_of(0, 0x400), 1u);
  // A malformed word and a stretch outside every window.
  xbox_PushBufferScan(0x90000000, 0x90001000);
  EXPECT_EQ(xbox_PushBufferCountersGet().segments, 3u);
}

TEST_F(PushBufferTest, UnrecognisedWordsAreCountedAndSkipped) {
  PushBufferBuilder b;
  b.word(0x00010000).word(0x00030000).method(0, 0x100, {0});
  scan(b);
  EXPECT_EQ(xbox_PushBufferCountersGet().unrecognised, 2u);
  EXPECT_EQ(count_of(0, 0x100), 1u);
}

TEST_F(PushBufferTest, ValuesPastTheEndStopTheWalk) {
  PushBufferBuilder b;
  b.method(0, 0x200, {1, 2, 3, 4});
  auto r = b.place(memory_.host(0));
  xbox_PushBufferScan(r.first, r.second - 8);  // the last two values lie beyond the end
  EXPECT_EQ(count_of(0, 0x200), 1u);
  EXPECT_EQ(count_of(0, 0x204), 1u);
  EXPECT_EQ(count_of(0, 0x208), 0u);
  EXPECT_EQ(xbox_PushBufferCountersGet().words, 3u);
}

TEST_F(PushBufferTest, SegmentsAreCutToFourMegabytes) {
  // Zero words are headers of no values: 4 MB of them is 0x100000 words, the walk's limit.
  xbox_PushBufferScan(kWindow, kWindow + 0x1000000);
  EXPECT_EQ(xbox_PushBufferCountersGet().words, 0x100000u);
  EXPECT_EQ(count_of(0, 0), 0u);
}

TEST_F(PushBufferTest, FullInventoryTellsOnceAndDrops) {
  StderrCapture err;
  for (uint32_t i = 0; i < PB_INVENTORY_MAX; i++) xbox_PushBufferCountMethod(i / 2048, (i % 2048) * 4);
  xbox_PushBufferCountMethod(2, 0);  // the 4097th pair
  xbox_PushBufferCountMethod(2, 4);  // the 4098th
  xbox_PushBufferCountMethod(0, 0);  // known pairs go on counting
  std::string text = err.text();
  EXPECT_EQ(text, "[PB] method table full at 4096 -- inventory is truncated\n");
  EXPECT_EQ(inventory().size(), PB_INVENTORY_MAX);
  EXPECT_EQ(count_of(2, 0), 0u);
  EXPECT_EQ(count_of(0, 0), 2u);
}

TEST_F(PushBufferTest, InventoryKeepsFirstAppearanceOrder) {
  PushBufferBuilder b;
  b.method(0, 0x1D94, {0}).method(3, 0x0100, {0}).method(0, 0x0200, {0}).method(0, 0x1D94, {0});
  b.method(0, 0x1FFC, {1, 2});  // steps past the method field
  scan(b);
  std::vector<PushBufferInventoryEntry> got = inventory();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].method, 0x1D94u);
  EXPECT_EQ(got[0].count, 2u);
  EXPECT_EQ(got[1].subchannel, 3u);
  EXPECT_EQ(got[2].method, 0x200u);
  EXPECT_EQ(got[3].method, 0x1FFCu);
  EXPECT_EQ(got[4].method, 0x2000u);
}

TEST_F(PushBufferTest, NeitherSwitchDoesNothing) {
  switches(false, false);
  StderrCapture err;
  PushBufferBuilder b;
  b.method(0, 0x200, {1});
  scan(b);
  xbox_PushBufferReport();
  EXPECT_TRUE(inventory().empty());
  EXPECT_EQ(xbox_PushBufferCountersGet().segments, 0u);
  EXPECT_EQ(err.text(), "");
}

TEST_F(PushBufferTest, MethodNames) {
  EXPECT_STREQ(xbox_Nv2aMethodName(0x1D94), "CLEAR_SURFACE");
  EXPECT_STREQ(xbox_Nv2aMethodName(0x0FD8), "SET_COMBINER_*");
  EXPECT_STREQ(xbox_Nv2aMethodName(0x0000), "SET_OBJECT");
  EXPECT_STREQ(xbox_Nv2aMethodName(0x1724), "");
}

TEST_F(PushBufferTest, ReportLinesForEachSwitch) {
  PushBufferBuilder b;
  b.method(0, 0x0200, {1, 2}).call(0x80010000).same(1, 0x1724, {5, 6, 7});
  PushBufferBuilder sub(0x80010000);
  sub.ret();
  sub.place(memory_.host(0));
  const std::string inventory_lines =
      "[PB] 1 segments, 9 words, 0 jumps, 1 calls, 0 unrecognised -- 3 distinct (subchannel, method) pairs\n"
      "  [PB]   subch 0  method 0x0200  x1      SET_SURFACE_CLIP_HORIZONTAL\n"
      "  [PB]   subch 0  method 0x0204  x1      SET_SURFACE_CLIP_VERTICAL\n"
      "  [PB]   subch 1  method 0x1724  x3      \n";
  // With execution the executor's statistics come first (their lines are the executor tests').
  const std::string calls_line = "[PB] 1 pushbuffer calls followed\n";
  struct Case {
    bool scan, exec;
    std::string tail;
  } cases[] = {
      {true, false, inventory_lines},
      {false, true, calls_line},
      {true, true, calls_line + inventory_lines},
  };
  for (const Case &c : cases) {
    switches(c.scan, c.exec);
    scan(b);
    StderrCapture err;
    xbox_PushBufferReport();
    std::string text = err.text();
    if (!c.exec) {
      EXPECT_EQ(text, c.tail);
      continue;
    }
    EXPECT_EQ(text.rfind("[GPU] surface 0x00000000 pitch 0 clip 0x0+1+2 clears 0 | 3 unhandled methods (1 distinct)\n", 0), 0u)
        << text;
    ASSERT_GE(text.size(), c.tail.size());
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail) << c.scan;
    EXPECT_EQ(text.find("[PB]"), text.size() - c.tail.size()) << c.scan;
  }
}

TEST_F(PushBufferTest, ExecutionHandsEveryValueOn) {
  switches(false, true);
  PushBufferBuilder b;
  b.method(1, 0x0200, {10, 11}).same(1, 0x0300, {20, 21});
  scan(b);
  int n;
  uint32_t total;
  const Nv2aUnhandledEntry *e = xbox_Nv2aUnhandledTable(&n, &total);
  EXPECT_EQ(total, 4u);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(e[0].method, 0x200u);
  EXPECT_EQ(e[1].last_value, 11u);
  EXPECT_EQ(e[2].count, 2u);
  EXPECT_EQ(e[2].last_value, 21u);
}

TEST_F(PushBufferTest, FollowerScansNewWordsAndReportsAfterItsInterval) {
  xbox_PushBufferRegister();
  PushBufferBuilder b(0x80004000);
  b.method(0, 0x0200, {1}).method(0, 0x0204, {2});
  b.place(memory_.host(0));
  PushBufferFollower f = xbox_PushBufferFollowerNew(1000, true, false);
  StderrCapture err;
  xbox_PushBufferFollow(&f, 0x00004000, 0, 10);  // the first pointer: nothing to scan yet
  EXPECT_TRUE(inventory().empty());
  EXPECT_EQ(xbox_PushBufferFollow(&f, 0x00004010, 0x00004000, 20), 0x00004010u);
  EXPECT_EQ(count_of(0, 0x200), 1u);
  EXPECT_EQ(count_of(0, 0x204), 1u);
  xbox_PushBufferFollow(&f, 0x00004010, 0x00004010, 500);
  std::string before = err.text();
  xbox_PushBufferSetHooks(nullptr);
  EXPECT_EQ(before.find("[PB]"), std::string::npos);
  StderrCapture later;
  xbox_PushBufferRegister();
  xbox_PushBufferFollow(&f, 0x00004010, 0x00004010, 2500);
  xbox_PushBufferSetHooks(nullptr);
  EXPECT_NE(later.text().find("[PB] 1 segments, 4 words"), std::string::npos);
}

}  // namespace
