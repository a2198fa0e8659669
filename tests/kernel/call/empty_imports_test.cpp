// Binding an executable that imports nothing from the kernel.
#include <gtest/gtest.h>

#include <string>

#include "kernel/threads/cpu_lock.h"
#include "kernel/kernel.h"
#include "../layout_fixture.h"

TEST(EmptyImports, TheBootLogSaysThereIsNoSyntheticRange) {
  XbeWriterInput in = small_xbe();
  in.kernel_imports = {};
  LaidOut space(build_xbe(in));
  ASSERT_TRUE(space.ok());
  testing::internal::CaptureStderr();
  xbox_BindKernelThunks();
  std::string err = testing::internal::GetCapturedStderr();
  xbox_GuestLeave();
  xbox_KernelSlotsClear();
  EXPECT_NE(err.find("  Kernel thunk bridge: 0/"), std::string::npos) << err;
  EXPECT_NE(err.find("  Synthetic VA range: none\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("0xFE000000-"), std::string::npos) << err;
}
