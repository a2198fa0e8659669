// Guest memory for the push-buffer benchmarks: RAM at 0 and the contiguous window at 0x80000000,
// both registered as checked windows for the life of the object, and a push buffer placed in the
// window by the benchmark's scene.
#pragma once
#include <cstdint>
#include <cstdlib>

#include "guest/guest_access.h"
#include "support/guest_memory_fixture.h"

struct PushScene {
  PushScene(uint32_t ram, uint32_t window_bytes) : memory(ram) {
    if (!memory.ok() || !memory.back(0x80000000u, window_bytes)) abort();
    guest_windows_clear();
    guest_window_add(0, ram, nullptr);
    guest_window_add(0x80000000u, window_bytes, nullptr);
  }
  ~PushScene() { guest_windows_clear(); }
  GuestMemoryFixture memory;
  uint32_t start = 0x80001000, end = 0;  // the scene's words
};
