// Fuzz target: the push-buffer scanner and the executor behind it. The input's words are copied
// into a small contiguous window (64 KB at 0x80000000, with 1 MB of RAM at 0) and scanned from the
// window's start with RECOMP_PB_EXEC and RECOMP_PB_SCAN set, so jumps, calls and headers may
// point anywhere; nothing outside the two windows may be read.
#include <cstdlib>
#include <cstring>

#include "debug/pushbuffer.h"
#include "guest/guest_access.h"
#include "support/guest_memory_fixture.h"

namespace {
constexpr uint32_t kWindow = 0x80000000, kWindowBytes = 64u << 10, kRam = 1u << 20;
GuestMemoryFixture *memory;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("RECOMP_PB_SCAN", "1", 1);
  setenv("RECOMP_PB_EXEC", "1", 1);
  memory = new GuestMemoryFixture(kRam);
  if (!memory->ok() || !memory->back(kWindow, kWindowBytes)) abort();
  guest_windows_clear();
  if (!guest_window_add(0, kRam, nullptr) || !guest_window_add(kWindow, kWindowBytes, nullptr)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kWindowBytes) size = kWindowBytes;
  uint8_t *window = memory->host(kWindow);
  memset(window, 0, kWindowBytes);
  memcpy(window, data, size);
  xbox_PushBufferScan(kWindow, kWindow + (uint32_t)((size + 3) & ~3u));
  return 0;
}
