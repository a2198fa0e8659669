// The executive, hardware-abstraction and display bridges called through the gate.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kernel/call/hooks.h"
#include "kernel/kernel_log.h"
#include "kernel/services/exec.h"
#include "support/kernel_call.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class ExecBridges : public KernelCallFixture {
 protected:
  void SetUp() override {
    KernelCallFixture::SetUp();
    xbox_ExecStateReset();
    unsetenv("XBOX_GAME_REGION");
  }
  void TearDown() override {
    unsetenv("XBOX_GAME_REGION");
    kernel_video_framebuffer_hook = nullptr;
    KernelCallFixture::TearDown();
  }
  KernelCallResult call(uint32_t ordinal, std::initializer_list<uint32_t> args, uint32_t ecx = 0,
                        uint32_t edx = 0xBAADF00D) {
    guest_state().esp = KERNEL_TEST_STACK_TOP;
    return call_ordinal(ordinal, args, ecx, edx);
  }
};

enum : uint32_t { TYPE = 0x1000, VALUE = 0x1010, LENGTH = 0x1020, HEAD = 0x2000 };

TEST_F(ExecBridges, NonVolatileSettingsAnswerFromTheTable) {
  struct Case {
    const char *region;
    uint32_t index, length, status, value, type, result_length;
  } cases[] = {
      {nullptr, 0x104, 4, 0, 1, 4, 4},       {"0x2", 0x104, 4, 0, 2, 4, 4},   {"010", 0x104, 4, 0, 8, 4, 4},
      {"", 0x104, 4, 0, 1, 4, 4},            {nullptr, 0x00, 4, 0, 0xFFFFFED4, 4, 4},
      {nullptr, 0x08, 4, 0, 3, 4, 4},        {"0x2", 0x104, 2, 0, 0x55555555, 0x55555555, 0x55555555},
  };
  for (const Case &c : cases) {
    if (c.region) setenv("XBOX_GAME_REGION", c.region, 1);
    else unsetenv("XBOX_GAME_REGION");
    for (uint32_t at : {TYPE, VALUE, LENGTH}) guest_write32(at, 0x55555555);
    KernelCallResult r = call(24, {c.index, TYPE, VALUE, c.length, LENGTH});
    EXPECT_EQ(r.eax, c.status);
    EXPECT_EQ(r.esp_delta, 24);
    EXPECT_EQ(guest_read32(VALUE), c.value) << c.index;
    EXPECT_EQ(guest_read32(TYPE), c.type);
    EXPECT_EQ(guest_read32(LENGTH), c.result_length);
  }
  // An index outside the table: the length's bytes zeroed, type 4, length reported.
  for (uint32_t i = 0; i < 12; i++) guest_write8(VALUE + i, 0xAA);
  EXPECT_EQ(call(24, {0x42, TYPE, VALUE, 8, LENGTH}).eax, 0u);
  EXPECT_EQ(guest_read64(VALUE), 0u);
  EXPECT_EQ(guest_read8(VALUE + 8), 0xAA);
  EXPECT_EQ(guest_read32(TYPE), 4u);
  EXPECT_EQ(guest_read32(LENGTH), 8u);
  EXPECT_EQ(call(24, {0x42, TYPE, 0, 8, LENGTH}).eax, 0xC000000Du);
  // A length reaching past the guest space is refused, not written.
  EXPECT_EQ(call(24, {0x42, TYPE, 0xFFFFF000, 0x2000, LENGTH}).eax, 0xC000000Du);
}

TEST_F(ExecBridges, SystemManagementBusAnswers) {
  struct Case {
    uint32_t slave, command, value;
  } cases[] = {{0x20, 0x01, 0x50}, {0x20, 0x03, 0x60}, {0x20, 0x10, 0x32}, {0x20, 0x11, 0}, {0x20, 0x77, 0},
               {0x98, 0x00, 0x23}, {0x98, 0x01, 0x28}, {0x98, 0x05, 0x1E}, {0xD4, 0x00, 0}, {0x54, 0x01, 0},
               {0x120, 0x101, 0x50}};
  for (const Case &c : cases) {
    guest_write32(VALUE, 0xFFFFFFFF);
    EXPECT_EQ(call(45, {c.slave, c.command, 0, VALUE}).eax, 0u);
    EXPECT_EQ(guest_read32(VALUE), c.value) << c.slave << " " << c.command;
  }
  EXPECT_EQ(call(45, {0x20, 0x01, 0, 0}).eax, 0xC000000Du);
  EXPECT_EQ(call(50, {0x20, 0x01, 0, 5}).eax, 0u);
}

TEST_F(ExecBridges, DisplayModeReachesTheVideoLayerAndTheEncoder) {
  static uint32_t seen_fb, seen_pitch;
  kernel_video_framebuffer_hook = [](uint32_t address, uint32_t pitch) { seen_fb = address, seen_pitch = pitch; };
  struct Case {
    uint32_t fb, expected;
  } cases[] = {{0x03C00000, 0x83C00000}, {0x83C00000, 0x83C00000}, {0, 0}, {1, 0x80000001}};
  for (const Case &c : cases) {
    CaptureStderr();
    EXPECT_EQ(call(3, {0, 0, 0x88070701, 0x12, 2560, c.fb}).eax, 0u);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(seen_fb, c.expected);
    EXPECT_EQ(seen_pitch, 2560u);
    EXPECT_NE(err.find("  [AV] SetDisplayMode mode=0x88070701 format=0x00000012 pitch=2560"), std::string::npos);
  }
  EXPECT_EQ(call(2, {0, 1, 0, VALUE}).eax, 0u);
  EXPECT_EQ(guest_read32(VALUE), 0x88070701u);
  call(2, {0, 2, 0x1234, VALUE});
  call(2, {0, 1, 0, VALUE});
  EXPECT_EQ(guest_read32(VALUE), 0x1234u);
  struct Option {
    uint32_t option, result;
  } options[] = {{6, 0x00400104}, {8, 4}, {9, 0x57}, {14, 0x57}, {10, 0}, {13, 0}, {0x33, 0}};
  for (const Option &o : options) {
    guest_write32(VALUE, 0xFFFF);
    call(2, {0, o.option, 0, VALUE});
    EXPECT_EQ(guest_read32(VALUE), o.result) << o.option;
  }
  call(2, {0, 2, 0x99, 0});  // without a result pointer option 2 stores nothing
  call(2, {0, 1, 0, VALUE});
  EXPECT_EQ(guest_read32(VALUE), 0x1234u);
}

TEST_F(ExecBridges, KeptValuesAndSmallRecords) {
  EXPECT_EQ(call(1, {}).eax, 0u);
  call(4, {0xCAFE0000});
  EXPECT_EQ(call(1, {}).eax, 0xCAFE0000u);
  EXPECT_EQ(call(35, {}).eax, 16u);
  call(37, {99});
  EXPECT_EQ(call(35, {}).eax, 99u);
  guest_write32(VALUE, 7);
  guest_write32(VALUE + 4, 7);
  call(9, {VALUE, VALUE + 4});
  EXPECT_EQ(guest_read32(VALUE), 16u);
  EXPECT_EQ(guest_read32(VALUE + 4), 0u);
  for (uint32_t i = 0; i < 26; i++) guest_write8(VALUE + i, 0xEE);
  call(18, {VALUE});
  EXPECT_EQ(guest_read8(VALUE + 23), 0);
  EXPECT_EQ(guest_read8(VALUE + 24), 0xEE);
  EXPECT_EQ(call(44, {0x1FF, VALUE}).eax, 0x1FFu);
  EXPECT_EQ(guest_read8(VALUE), 0xFF);
  EXPECT_EQ(call(44, {0x1FF, 0}).eax, 0x1FFu);
  for (uint32_t i = 0; i < 8; i++) guest_write8(VALUE + i, 0xEE);
  EXPECT_EQ(call(46, {0, 0, 0, VALUE, 8, 0}).eax, 0u);  // a PCI read fills zeros
  EXPECT_EQ(guest_read64(VALUE), 0u);
}

TEST_F(ExecBridges, FastcallInterlockedOperations) {
  guest_write32(VALUE, 5);
  // 51: ECX destination, EDX exchange, the comparand pushed; the gate removes it with the return address.
  KernelCallResult r = call(51, {5}, VALUE, 9);
  EXPECT_EQ(r.eax, 5u);
  EXPECT_EQ(r.esp_delta, 8);
  EXPECT_EQ(guest_read32(VALUE), 9u);
  EXPECT_EQ(call(51, {5}, VALUE, 11).eax, 9u);  // comparand differs: unchanged
  EXPECT_EQ(guest_read32(VALUE), 9u);
  EXPECT_EQ(call(51, {5}, 0, 11).eax, 0u);
  EXPECT_EQ(call(52, {}, VALUE).eax, 8u);
  EXPECT_EQ(call(53, {}, VALUE).eax, 9u);
  EXPECT_EQ(call(53, {}, VALUE).esp_delta, 4);
  EXPECT_EQ(call(54, {}, VALUE, 100).eax, 10u);
  EXPECT_EQ(call(55, {}, VALUE, 5).eax, 100u);
  EXPECT_EQ(guest_read32(VALUE), 105u);
  for (uint32_t o : {52u, 53u, 54u, 55u}) EXPECT_EQ(call(o, {}, 0, 1).eax, 0u) << o;
  EXPECT_EQ(call(53, {}, 0xFFFFFFFE).eax, 0u);  // a word past the guest space is not touched
}

TEST_F(ExecBridges, SixtyFourBitOperationsReturnInEdxEax) {
  guest_write64(VALUE, 0x00000001FFFFFFFFull);
  KernelCallResult r = call(19, {VALUE, 1, 1});
  EXPECT_EQ(r.eax, 0xFFFFFFFFu);
  EXPECT_EQ(r.edx, 1u);
  EXPECT_EQ(guest_read64(VALUE), 0x0000000300000000ull);
  call(20, {VALUE, 0xFFFFFFFF});  // sign-extended -1
  EXPECT_EQ(guest_read64(VALUE), 0x00000002FFFFFFFFull);
  guest_write64(VALUE + 9, 7);  // unaligned
  call(20, {VALUE + 9, 3});
  EXPECT_EQ(guest_read64(VALUE + 9), 10u);
  guest_write64(VALUE, 42);
  r = call(21, {VALUE, 0x11, 0x22, 42});
  EXPECT_EQ(r.eax, 42u);
  EXPECT_EQ(r.edx, 0u);
  EXPECT_EQ(guest_read64(VALUE), 0x0000002200000011ull);
  r = call(21, {VALUE, 0, 0, 42});  // the comparand is zero-extended: no match
  EXPECT_EQ(r.eax, 0x11u);
  EXPECT_EQ(r.edx, 0x22u);
  EXPECT_EQ(guest_read64(VALUE), 0x0000002200000011ull);
  r = call(19, {0, 1, 1});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.edx, 0u);
}

TEST_F(ExecBridges, ListOperationsLinkBothWays) {
  guest_write32(HEAD, HEAD);
  guest_write32(HEAD + 4, HEAD);
  EXPECT_EQ(call(34, {HEAD}).eax, 0u);  // empty: nothing removed, the head unchanged
  EXPECT_EQ(guest_read32(HEAD), HEAD);
  EXPECT_EQ(guest_read32(HEAD + 4), HEAD);
  const uint32_t a = 0x2100, b = 0x2200, c = 0x2300;
  EXPECT_EQ(call(32, {a, HEAD}).eax, HEAD);  // previous first entry: the head itself
  EXPECT_EQ(call(33, {b, HEAD}).eax, a);  // previous last entry
  EXPECT_EQ(call(32, {c, HEAD}).eax, a);
  // c a b
  EXPECT_EQ(guest_read32(HEAD), c);
  EXPECT_EQ(guest_read32(c), a);
  EXPECT_EQ(guest_read32(a + 4), c);
  EXPECT_EQ(guest_read32(b), HEAD);
  EXPECT_EQ(guest_read32(HEAD + 4), b);
  EXPECT_EQ(call(34, {HEAD}).eax, c);
  EXPECT_EQ(guest_read32(a + 4), HEAD);
  EXPECT_EQ(call(34, {HEAD}).eax, a);
  EXPECT_EQ(call(34, {HEAD}).eax, b);
  EXPECT_EQ(call(34, {HEAD}).eax, 0u);
  EXPECT_EQ(call(32, {a, 0}).eax, 0u);
}

// Threads that push and pop the same list and bump the same counters: nothing is lost or torn.
TEST_F(ExecBridges, InterlockedAndListOperationsHoldBetweenThreads) {
  enum : uint32_t { THREADS = 8, ROUNDS = 20000, ENTRIES = 0x100000, COUNTER = 0x3000, COUNTER64 = 0x3008 };
  guest_write32(HEAD, HEAD);
  guest_write32(HEAD + 4, HEAD);
  guest_write32(COUNTER, 0);
  guest_write64(COUNTER64, 0);
  std::atomic<uint32_t> popped{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < THREADS; t++)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < ROUNDS; i++) {
        uint32_t entry = ENTRIES + 8 * (t * ROUNDS + i);
        if (i & 1) xbox_ListInsertTail(HEAD, entry);
        else xbox_ListInsertHead(HEAD, entry);
        if (xbox_ListRemoveHead(HEAD)) popped++;
        xbox_InterlockedAdd(COUNTER, 1);
        xbox_InterlockedAdd64(COUNTER64, 0x100000000ull);
        uint32_t seen;
        do seen = guest_read32(COUNTER + 4);
        while (xbox_InterlockedCompareExchange(COUNTER + 4, seen + 1, seen) != seen);
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(popped.load(), THREADS * ROUNDS);
  EXPECT_EQ(guest_read32(HEAD), HEAD);
  EXPECT_EQ(guest_read32(HEAD + 4), HEAD);
  EXPECT_EQ(guest_read32(COUNTER), THREADS * ROUNDS);
  EXPECT_EQ(guest_read64(COUNTER64), (uint64_t)THREADS * ROUNDS << 32);
  EXPECT_EQ(guest_read32(COUNTER + 4), THREADS * ROUNDS);
}

static void note_routine(uint32_t routine) { fprintf(stderr, "hook saw routine %u\n", routine); }

TEST_F(ExecBridges, ReturnToFirmwareEndsTheProcessWithExitCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  guest_write32(KERNEL_TEST_STACK_TOP - 8, 0x12345678);
  EXPECT_EXIT(call(49, {2}), testing::ExitedWithCode(0),
              "no launch data page set(.|\n)*exit requested, guest esp=(.|\n)*GS 00DFFFF(.|\n)*"
              "HalReturnToFirmware: routine=2 - title is exiting(.|\n)*\\[EXIT\\] HalReturnToFirmware routine=2");
  return_to_firmware_hook = note_routine;
  EXPECT_EXIT(call(49, {1}), testing::ExitedWithCode(0), "hook saw routine 1(.|\n)*\\[EXIT\\] HalReturnToFirmware routine=1");
  return_to_firmware_hook = nullptr;
  EXPECT_EXIT(call(360, {}), testing::ExitedWithCode(0), "\\[EXIT\\] HalInitiateShutdown");
}

static int fmv_polls;
static bool fmv_playing(void) { return ++fmv_polls <= 2; }

TEST_F(ExecBridges, ReturnToFirmwareReportsTheLaunchPageAndWaitsForTheVideo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum : uint32_t { PAGE = 0x5000 };
  guest_write32(xbox_KernelDataBlock() + 48, PAGE);
  guest_write32(PAGE, 2);
  guest_write32(PAGE + 4, 0x4A4B0031);
  const char path[] = "D:\\next.xbe";
  for (uint32_t i = 0; i < sizeof path; i++) guest_write8(PAGE + 8 + i, (uint8_t)path[i]);
  guest_write32(PAGE + 1024, 0xA1);
  fmv_polls = 0;
  kernel_video_fmv_playing_hook = fmv_playing;
  EXPECT_EXIT(call(49, {2}), testing::ExitedWithCode(0),
              "launch data page 0x00005000: type=2 titleid=0x4A4B0031 path='D:\\\\next.xbe'\n"
              "  \\[KERNEL\\]   launch data: 000000A1 00000000(.|\n)*waited 100ms for the video to finish");
  kernel_video_fmv_playing_hook = nullptr;
}
