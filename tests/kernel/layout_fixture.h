// A guest address space laid out from a small test executable, released at the end.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/memory/layout.h"
#include "xbe_writer.h"

// A test executable: one code section at 0x11000 and one data section, size of image as written.
inline XbeWriterInput small_xbe(void) {
  XbeWriterInput in;
  in.entry = 0x11000;
  in.title_id = 0x4A4B0031;
  in.title = "Layout test";
  XbeWriterSection code;
  code.name = ".text";
  code.virtual_address = 0x11000;
  code.bytes = {0xC3, 0x90, 0x90, 0x90};
  code.virtual_size = 0x1000;
  XbeWriterSection data;
  data.name = ".data";
  data.virtual_address = 0x20000;
  data.bytes.assign(0x100, 0x5A);
  data.virtual_size = 0x2000;
  data.flags = XBE_SECTION_WRITABLE | XBE_SECTION_PRELOAD;
  in.sections = {code, data};
  in.kernel_imports = {0x80000001, 0x80000031};
  return in;
}

inline std::vector<uint8_t> build_xbe(const XbeWriterInput &in) {
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(xbe_write(in, &image, &error)) << error;
  return image;
}

inline void put_u32(std::vector<uint8_t> &image, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) image[offset + i] = (uint8_t)(v >> (8 * i));
}

// small_xbe with a TLS directory in its data section: raw data 0x20010..0x20020 (16 bytes, 0x5A)
// and zero_fill further bytes, a template of 16 + zero_fill bytes.
inline std::vector<uint8_t> tls_xbe_image(uint32_t zero_fill) {
  XbeWriterInput in = small_xbe();
  std::vector<uint8_t> &d = in.sections[1].bytes;
  const uint32_t directory[5] = {0x20010, 0x20020, 0, 0, zero_fill};
  for (size_t k = 0; k < 5; k++)
    for (int i = 0; i < 4; i++) d[4 * k + i] = (uint8_t)(directory[k] >> (8 * i));
  std::vector<uint8_t> image = build_xbe(in);
  put_u32(image, 0x12C, 0x20000);
  return image;
}

// Lays the space out for the test's lifetime.
class LaidOut {
 public:
  explicit LaidOut(const std::vector<uint8_t> &image) { ok_ = xbox_MemoryLayoutInit(image.data(), image.size()) == 1; }
  ~LaidOut() { xbox_MemoryLayoutShutdown(); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() { unsetenv(name_.c_str()); }

 private:
  std::string name_;
};
