// The scan below the kernel import table: only kernel function ordinals are bound there; the
// words of another list (names, other ordinals, data exports) are left as they are, each reported
// once.
#include <gtest/gtest.h>

#include <string>

#include "guest/guest_memory.h"
#include "kernel/kernel.h"
#include "kernel/threads/cpu_lock.h"
#include "support/text_count.h"
#include "../layout_fixture.h"

namespace {

TEST(ExtraThunks, OnlyKernelFunctionOrdinalsBelowTheTableAreBound) {
  LaidOut space(build_xbe(small_xbe()));
  ASSERT_TRUE(space.ok());
  uint32_t table = 0, count = 0;
  xbox_GetThunkTable(&table, &count);
  ASSERT_EQ(count, 2u);
  // Another linker's import list, ending with a zero word just below the table.
  struct Word {
    uint32_t value;
    const char *left_alone;  // the reason reported, null when bound or silent
  } words[16] = {
      {0, nullptr},                                // the list's end
      {0x80000000u | 164, "a data export"},        // LaunchDataPage
      {0x80000000u | 0x200, "no kernel ordinal"},  // above 378
      {0x80000000u, "no kernel ordinal"},          // ordinal 0
      {0x00023456, "not an ordinal"},              // a name's address
      {0x80000000u | 25, nullptr},                 // a kernel function: bound
      {0x80000000u | 322, "a data export"},        // XboxHardwareInfo
  };
  for (uint32_t i = 0; i < 16; i++) guest_write32(table - 4 * (i + 1), words[i].value);

  testing::internal::CaptureStderr();
  xbox_BindKernelThunks();
  std::string err = testing::internal::GetCapturedStderr();
  xbox_GuestLeave();

  const KernelSlotTable *s = xbox_KernelSlots();
  for (uint32_t i = 0; i < 16; i++) {
    SCOPED_TRACE(i);
    uint32_t va = table - 4 * (i + 1);
    char line[128];
    if (words[i].value == (0x80000000u | 25)) {
      EXPECT_EQ(guest_read32(va), KERNEL_THUNK_BASE + 4 * (count + i + 1));
      EXPECT_EQ(s->ordinal[count + i + 1], 25u);
      snprintf(line, sizeof line, "  [KERNEL] extra thunk at 0x%08X: ordinal 25 (slot %u)\n", va, count + i + 1);
      EXPECT_EQ(text_count(err, line), 1) << err;
      continue;
    }
    EXPECT_EQ(guest_read32(va), words[i].value) << "left as it was";
    EXPECT_EQ(s->ordinal[count + i + 1], 0u);
    snprintf(line, sizeof line, "at 0x%08X left alone", va);
    if (words[i].left_alone) {
      snprintf(line, sizeof line, "  [KERNEL] extra thunk scan: 0x%08X at 0x%08X left alone (%s)\n", words[i].value, va,
               words[i].left_alone);
      EXPECT_EQ(text_count(err, line), 1) << err;
    } else {
      EXPECT_EQ(text_count(err, line), 0) << err;
    }
  }
  EXPECT_EQ(err.find("unbridged function thunk"), std::string::npos) << err;
  EXPECT_NE(err.find("  Kernel thunk bridge: 3/2 resolved (3 bridged, 0 stub)\n"), std::string::npos) << err;
  xbox_KernelSlotsClear();
}

}  // namespace
