// Run-time library, crypto, Xe and fixed-answer bridges called through the gate: the arguments
// reach the services in order, 64-bit results come back in EDX:EAX, variadic prints find their
// arguments after the fixed ones.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/kernel.h"
#include "kernel/memory/heap.h"
#include "support/kernel_call.h"

class RtlBridges : public KernelCallFixture {
 protected:
  void SetUp() override {
    KernelCallFixture::SetUp();
    xbox_HeapSetup(0x400000, 16u << 20, true);
  }
  KernelCallResult call(uint32_t ordinal, std::initializer_list<uint32_t> args) {
    guest_state().esp = KERNEL_TEST_STACK_TOP;
    return call_ordinal(ordinal, args);
  }
  void put_text(uint32_t va, const char *text) { memcpy(memory_.host(va), text, strlen(text) + 1); }
  std::string text_at(uint32_t va) { return std::string((const char *)memory_.host(va)); }
};

TEST_F(RtlBridges, FormattedPrintsReadTheirArgumentsAfterTheFixedOnes) {
  put_text(0x1000, "%d-%s-%x");
  put_text(0x1100, "ok");
  KernelCallResult r = call(361, {0x2000, 64, 0x1000, 42, 0x1100, 0xBEEF});
  EXPECT_EQ(text_at(0x2000), "42-ok-beef");
  EXPECT_EQ(r.eax, 10u);
  EXPECT_EQ(r.esp_delta, 4);  // the caller removes the arguments
  r = call(362, {0x2100, 0x1000, 7, 0x1100, 0x10});
  EXPECT_EQ(text_at(0x2100), "7-ok-10");
  guest_write32(0x3000, 9);
  guest_write32(0x3004, 0x1100);
  guest_write32(0x3008, 0xA);
  call(363, {0x2200, 64, 0x1000, 0x3000});
  EXPECT_EQ(text_at(0x2200), "9-ok-a");
  call(364, {0x2300, 0x1000, 0x3000});
  EXPECT_EQ(text_at(0x2300), "9-ok-a");
}

TEST_F(RtlBridges, ArithmeticReturnsInEdxEax) {
  KernelCallResult r = call(281, {0x80000000, 1, 4});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.edx, 6u);
  EXPECT_EQ(r.esp_delta, 16);
  r = call(282, {100, 1, 3, 0x1000});
  uint64_t q = ((1ull << 32) + 100) / 3;
  EXPECT_EQ(r.eax, (uint32_t)q);
  EXPECT_EQ(r.edx, (uint32_t)(q >> 32));
  EXPECT_EQ(guest_read32(0x1000), (uint32_t)(((1ull << 32) + 100) % 3));
  EXPECT_EQ(call(307, {0x11223344}).eax, 0x44332211u);
  EXPECT_EQ(call(301, {0xC000000D}).eax, 87u);
}

TEST_F(RtlBridges, CryptoThroughTheGate) {
  enum : uint32_t { CONTEXT = 0x1000, DATA = 0x1100, DIGEST = 0x1200 };
  put_text(DATA, "abc");
  call(335, {CONTEXT});
  call(336, {CONTEXT, DATA, 3});
  EXPECT_EQ(call(337, {CONTEXT, DIGEST}).esp_delta, 12);
  static const uint8_t abc[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                  0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
  EXPECT_EQ(memcmp(memory_.host(DIGEST), abc, 20), 0);
  // A length reaching past the guest space leaves the context as it was.
  std::string before((const char *)memory_.host(CONTEXT), 92);
  call(336, {CONTEXT, DATA, 0xFFFFFFF0});
  EXPECT_EQ(std::string((const char *)memory_.host(CONTEXT), 92), before);
  EXPECT_EQ(call(344, {0, 0, 0}).eax, 1u);
  EXPECT_EQ(call(340, {0, 0, 0, 0, 0, 0, 0}).esp_delta, 32);
}

TEST_F(RtlBridges, MemoryServicesRefuseRangesPastTheGuestSpace) {
  memset(memory_.host(0x1000), 0xEE, 16);
  call(284, {0x1000, 8, 0x41});
  EXPECT_EQ(memory_.host(0x1000)[7], 0x41);
  EXPECT_EQ(memory_.host(0x1000)[8], 0xEE);
  call(284, {0x1000, 0xFFFFF000, 0x42});  // would run far past the 16 MiB backed here
  EXPECT_EQ(memory_.host(0x1000)[0], 0x41);
  call(320, {0x1000, 4});
  EXPECT_EQ(guest_read32(0x1000), 0u);
}

TEST_F(RtlBridges, FixedAnswersAndKernelDataWords) {
  uint32_t kdb = xbox_KernelDataBlock();
  for (uint32_t ordinal : {240u, 245u, 249u}) {
    uint32_t a = call(ordinal, {}).eax;
    EXPECT_EQ(call(ordinal, {}).eax, a);
    EXPECT_EQ(guest_read32(a), a);
  }
  EXPECT_EQ(call(240, {}).eax, kdb + 1344);
  EXPECT_EQ(call(162, {}).eax, kdb + 1280);
  EXPECT_EQ(call(102, {}).eax, kdb + 1296);
  EXPECT_EQ(guest_read32(kdb + 1296), kdb + 1296);
  guest_write64(kdb + 1320, 0x1122334455667788ull);  // the disk channel's list head stays
  uint32_t ticks_at = call(120, {}).eax;
  uint64_t t1 = guest_read64(ticks_at);
  usleep(10000);
  call(120, {});
  uint64_t t2 = guest_read64(ticks_at);
  EXPECT_GE(t2 - t1, 90000u);
  EXPECT_LT(t2 - t1, 1000000u);
  EXPECT_EQ(call(154, {}).eax, kdb + 1328);
  EXPECT_GT(guest_read64(kdb + 1328), 0x01D0000000000000ull);  // after the year 2015
  EXPECT_EQ(guest_read64(kdb + 1320), 0x1122334455667788ull);

  uint32_t zero = call(321, {}).eax;
  EXPECT_NE(zero, 0u);
  EXPECT_EQ(call(321, {}).eax, zero);
  guest_write32(0x1000, 5);
  guest_write32(0x1004, 6);
  call(288, {0x1000, 0x1004});
  EXPECT_EQ(guest_read64(0x1000), 0u);
  call(188, {0x1000, 0});
  EXPECT_EQ(guest_read32(0x1000), 0xBEEF0010u);
  call(203, {0x1000, 0});
  EXPECT_EQ(guest_read32(0x1000), 0xDEAD0001u);
  memset(memory_.host(0x1100), 0xEE, 130);
  call(256, {0x1100});
  EXPECT_EQ(memory_.host(0x1100)[127], 0);
  EXPECT_EQ(memory_.host(0x1100)[128], 0xEE);
  EXPECT_EQ(call(105, {0}).eax, 0u);
}

TEST_F(RtlBridges, SectionReferenceCounts) {
  enum : uint32_t { HEADER = 0x1000 };
  guest_write32(HEADER + 24, 0);
  EXPECT_EQ(call(328, {HEADER}).eax, 0u);
  EXPECT_EQ(guest_read32(HEADER + 24), 0u);  // not below 0
  call(327, {HEADER});
  call(327, {HEADER});
  call(328, {HEADER});
  EXPECT_EQ(guest_read32(HEADER + 24), 1u);
  EXPECT_EQ(call(327, {0}).eax, 0xC000000Du);
  EXPECT_EQ(call(327, {0xFFFFFFF0}).eax, 0xC000000Du);
}
