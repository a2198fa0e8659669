// Fuzz target: the kernel run-time library's formatted print. The input is the format, a NUL,
// then the argument words; the arguments lie in guest memory, and so does a copy of the whole
// input for %s and %n to point into. The output always ends with a terminator inside its capacity,
// and a print cut short by a small capacity is the start of the full one.
#include <cstring>
#include <string>

#include "guest/guest_access.h"
#include "kernel/services/format.h"
#include "support/guest_memory_fixture.h"

namespace {

constexpr uint32_t RAM = 1u << 20, ARGS = 0x1000, COPY = 0x10000;
GuestMemoryFixture *memory;

void lay_out(const uint8_t *data, size_t size, size_t format_length) {
  memset(memory->host(0), 0, 0x20000);
  size_t args = size - format_length - (format_length < size);
  memcpy(memory->host(ARGS), data + size - args, args < 0x8000 ? args : 0x8000);
  memcpy(memory->host(COPY), data, size < 0x10000 ? size : 0x10000);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  memory = new GuestMemoryFixture(RAM);
  if (!memory->ok()) __builtin_trap();
  guest_windows_clear();
  guest_window_add(0, RAM, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *nul = (const uint8_t *)memchr(data, 0, size);
  size_t format_length = nul ? (size_t)(nul - data) : size;
  std::string format((const char *)data, format_length);
  static char full[4096 + 1], cut[64];
  lay_out(data, size, format_length);
  memset(full, 0x55, sizeof full);
  uint32_t n = xbox_GuestFormatN(full, 4096, format.data(), (uint32_t)format.size(), ARGS);
  if (n >= 4096 || full[n] != 0) __builtin_trap();
  for (uint32_t capacity : {1u, 7u, 64u}) {
    lay_out(data, size, format_length);  // %n may have written into the arguments
    memset(cut, 0x55, sizeof cut);
    uint32_t m = xbox_GuestFormatN(cut, capacity, format.data(), (uint32_t)format.size(), ARGS);
    if (m >= capacity || cut[m] != 0) __builtin_trap();
    if (capacity < sizeof cut && cut[capacity] != 0x55) __builtin_trap();  // nothing written past it
    if (n < 4095 && strncmp(cut, full, m) != 0) __builtin_trap();
  }
  return 0;
}
