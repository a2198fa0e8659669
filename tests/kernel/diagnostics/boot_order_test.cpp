// The register thread starts only when asked, after the address space, guest_mem_base and the
// kernel data block are written, so it never reads or writes them while they are being set up.
#include <gtest/gtest.h>

#include "kernel/hardware/register_thread.h"
#include "kernel/kernel.h"
#include "layout_fixture.h"

namespace {

TEST(BootOrder, TheLayoutLeavesTheRegisterThreadToItsStartCall) {
  std::vector<uint8_t> image = build_xbe(small_xbe());
  LaidOut space(image);
  ASSERT_TRUE(space.ok());
  EXPECT_FALSE(xbox_RegisterThreadRunning()) << "the layout alone starts no thread";
  testing::internal::CaptureStderr();
  xbox_InitKernelData();  // as the binding writes it
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(xbox_MemoryLayoutStartRegisterThread());
  EXPECT_TRUE(xbox_RegisterThreadRunning());
  EXPECT_FALSE(xbox_MemoryLayoutStartRegisterThread()) << "one thread at a time";
  xbox_MemoryLayoutShutdown();
  EXPECT_FALSE(xbox_RegisterThreadRunning()) << "the shutdown stops it";
  EXPECT_FALSE(xbox_MemoryLayoutStartRegisterThread()) << "nothing to start without a layout";
}

}  // namespace
