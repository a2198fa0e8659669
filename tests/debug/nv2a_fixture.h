// The executor's test fixture: guest memory (RAM at 0, the contiguous window at 0x80000000), an
// arena cursor past the first 4 MB of the window so that offsets below it translate into the
// window, a loaded-image range away from everything drawn, RECOMP_PB_EXEC set and a fresh
// executor. Push buffers are built with PushBufferBuilder and scanned with run().
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "debug/nv2a.h"
#include "debug/pushbuffer.h"
#include "kernel/memory/heap.h"
#include "push_memory.h"
#include "support/pushbuffer_builder.h"

class Nv2aFixture : public ::testing::Test {
 protected:
  static constexpr uint32_t kArena = 0x400000;  // contiguous bytes handed out

  void SetUp() override {
    memory_.set_up();
    if (HasFatalFailure()) return;
    xbox_HeapSetup(0x200000, kRam, false);
    ASSERT_NE(xbox_ContiguousAlloc(kArena, 4096), 0u);
    setenv("RECOMP_PB_EXEC", "1", 1);
    xbox_PushBufferResetForTest();
    xbox_Nv2aResetForTest();
    xbox_Nv2aSetImageRange(0x10000, 0x20000);
  }
  void TearDown() override {
    unsetenv("RECOMP_PB_EXEC");
    xbox_PushBufferResetForTest();
    xbox_Nv2aResetForTest();
  }
  // Scans the builder's words, placed at its start in the window.
  void run(const PushBufferBuilder &b) {
    auto r = b.place(memory_.host(0));
    xbox_PushBufferScan(r.first, r.second);
  }
  uint8_t *host(uint32_t va) { return memory_.host(va); }
  // The host bytes of a DMA offset below the arena cursor.
  uint8_t *at_offset(uint32_t offset) { return memory_.host(kWindow + offset); }
  void put_words(uint32_t offset, const std::vector<uint32_t> &words) {
    memcpy(at_offset(offset), words.data(), 4 * words.size());
  }
  void put_floats(uint32_t offset, std::initializer_list<float> values) {
    memcpy(at_offset(offset), values.begin(), 4 * values.size());
  }
  PushMemory memory_;
};

inline uint32_t float_bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}
