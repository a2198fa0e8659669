// Guest RAM at address 0 registered as one checked window, for the service tests.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guest/guest_access.h"
#include "support/guest_memory_fixture.h"

class ServicesTest : public ::testing::Test {
 protected:
  static constexpr uint32_t RAM = 1u << 20;
  void SetUp() override {
    ASSERT_TRUE(memory_.ok());
    guest_windows_clear();
    ASSERT_TRUE(guest_window_add(0, RAM, nullptr));
  }
  void TearDown() override { guest_windows_clear(); }
  void put(uint32_t va, const void *bytes, size_t n) { memcpy(memory_.host(va), bytes, n); }
  void put_text(uint32_t va, const char *text) { put(va, text, strlen(text) + 1); }
  void put_wide(uint32_t va, const char *ascii) {  // ASCII text as 16-bit characters with a zero
    for (size_t i = 0;; i++) {
      guest_write16(va + 2 * (uint32_t)i, (uint16_t)(uint8_t)ascii[i]);
      if (!ascii[i]) break;
    }
  }
  std::string bytes(uint32_t va, size_t n) { return std::string((const char *)memory_.host(va), n); }
  GuestMemoryFixture memory_{RAM};
};
