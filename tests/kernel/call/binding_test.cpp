// Binding of the import table and the contents of KernelDataBlock.
#include <gtest/gtest.h>

#include <string>

#include "guest/guest_memory.h"
#include "host/memory.h"
#include "kernel/kernel.h"
#include "kernel/threads/cpu_lock.h"
#include "../layout_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

static XbeWriterInput import_xbe(void) {
  XbeWriterInput in = small_xbe();
  in.kernel_imports = {0x80000001, 0x800000A4, 0x80000002, 0x80000060, 0x80000170};
  return in;
}

class Binding : public ::testing::Test {
 protected:
  void TearDown() override {
    xbox_GuestLeave();
    xbox_KernelSlotsClear();
  }
};

TEST_F(Binding, RewritesFunctionAndDataImports) {
  LaidOut space(build_xbe(import_xbe()));
  ASSERT_TRUE(space.ok());
  uint32_t table = 0, count = 0;
  xbox_GetThunkTable(&table, &count);
  ASSERT_EQ(table, xbox_MemoryLayout()->thunk_table);
  ASSERT_EQ(count, 5u);
  guest_write32(table + 8, 0x1234);  // an entry without bit 31
  // Two extra thunks below the table, one plain word between them.
  guest_write32(table - 4, 0x80000005);
  guest_write32(table - 8, 0x00000007);
  guest_write32(table - 12, 0x80000019);
  CaptureStderr();
  xbox_BindKernelThunks();
  std::string err = GetCapturedStderr();
  const KernelSlotTable *s = xbox_KernelSlots();
  uint32_t kdb = xbox_KernelDataBlock();

  EXPECT_EQ(guest_read32(table + 0), 0xFE000000u);
  EXPECT_EQ(s->ordinal[0], 1u);
  EXPECT_EQ(s->arg_bytes[0], 0u);
  EXPECT_EQ(guest_read32(table + 4), kdb + 48);
  EXPECT_EQ(guest_read32(guest_read32(table + 4)), 0u);  // no launch data page
  EXPECT_EQ(guest_read32(table + 8), 0x1234u);
  EXPECT_EQ(s->ordinal[2], 0u);
  EXPECT_EQ(s->bridge[2], nullptr);
  EXPECT_EQ(guest_read32(table + 12), 0xFE00000Cu);
  EXPECT_EQ(s->bridge[3], xbox_BridgeForOrdinal(96));
  EXPECT_NE(s->bridge[3], nullptr);
  EXPECT_EQ(s->arg_bytes[3], 20u);
  EXPECT_EQ(guest_read32(table + 16), 0xFE000010u);
  EXPECT_EQ(s->no_size[4], 1);
  EXPECT_EQ(guest_read32(table - 4), 0xFE000018u);  // slot 5 + 1
  EXPECT_EQ(s->ordinal[6], 5u);
  EXPECT_EQ(guest_read32(table - 8), 7u);
  EXPECT_EQ(guest_read32(table - 12), 0xFE000020u);  // slot 8
  EXPECT_EQ(s->ordinal[8], 25u);

  EXPECT_NE(err.find("  Kernel thunk bridge: resolving 5 entries at 0x"), std::string::npos) << err;
  EXPECT_NE(err.find("  [KERNEL] unbridged function thunk: ordinal 368 (slot 4, VA 0xFE000010)\n"), std::string::npos);
  char line[96];
  snprintf(line, sizeof line, "  [KERNEL] extra thunk at 0x%08X: ordinal 5 (slot 6)\n", table - 4);
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // Ordinals 1, 2, 96, 5 and 25 have bridges; 368 is a stub slot.
  EXPECT_NE(err.find("  Kernel thunk bridge: 6/5 resolved (5 bridged, 1 stub)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("  Synthetic VA range: 0xFE000000-0xFE000014\n"), std::string::npos) << err;
  EXPECT_EQ(guest_kernel_words().in_guest, 1);
}

TEST_F(Binding, FullTableLeavesNoSlotForExtraThunks) {
  LaidOut space(build_xbe(small_xbe()));
  ASSERT_TRUE(space.ok());
  const uint32_t table = 0x30000;
  for (uint32_t i = 0; i < 378; i++) guest_write32(table + 4 * i, 0x80000000 | (i + 1));
  guest_write32(table - 4, 0x80000005);
  xbox_SetThunkTable(table, 378);
  CaptureStderr();
  xbox_BindKernelThunks();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(guest_read32(table - 4), 0x80000005u);
  EXPECT_EQ(err.find("extra thunk"), std::string::npos);
  EXPECT_EQ(guest_read32(table + 4 * 124), 0xFE0001F0u);  // ordinal 125 in slot 124
  EXPECT_EQ(guest_read32(table + 4 * 163), xbox_KernelDataBlock() + 48);
  EXPECT_NE(err.find("  Kernel thunk bridge: 378/378 resolved ("), std::string::npos) << err;
  // A later count above 378 is clamped.
  CaptureStderr();
  xbox_SetThunkTable(table, 400);
  EXPECT_EQ(GetCapturedStderr(), "  Kernel thunk bridge: XBE declares 400 thunk slots, clamping to 378\n");
  uint32_t count = 0;
  xbox_GetThunkTable(nullptr, &count);
  EXPECT_EQ(count, 378u);
}

TEST_F(Binding, ReadOnlyTablePagesAreWrittenAndProtectedAgain) {
  LaidOut space(build_xbe(import_xbe()));
  ASSERT_TRUE(space.ok());
  uint32_t table = xbox_MemoryLayout()->thunk_table;
  uint8_t *page = guest_host_ptr(table & ~4095u);
  ASSERT_TRUE(host_memory_protect(page, 4096, HOST_PROTECT_READ));
  CaptureStderr();
  xbox_BindKernelThunks();
  GetCapturedStderr();
  EXPECT_EQ(guest_read32(table), 0xFE000000u);
  EXPECT_EQ(host_memory_query_protect(page), HOST_PROTECT_READ);
  host_memory_protect(page, 4096, HOST_PROTECT_READWRITE);
}

TEST_F(Binding, TableOutsideGuestMemoryBindsNothing) {
  LaidOut space(build_xbe(small_xbe()));
  ASSERT_TRUE(space.ok());
  xbox_SetThunkTable(0xFFFFF000, 378);
  CaptureStderr();
  xbox_BindKernelThunks();
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("  Kernel thunk bridge: table 0xFFFFF000 (378 entries) is not guest memory; nothing bound\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(xbox_KernelSlots()->ordinal[0], 0u);
}

TEST_F(Binding, KernelDataBlockHoldsTheExports) {
  LaidOut space(build_xbe(small_xbe()));
  ASSERT_TRUE(space.ok());
  CaptureStderr();
  xbox_InitKernelData();
  std::string err = GetCapturedStderr();
  uint32_t k = xbox_KernelDataBlock();
  char line[80];
  snprintf(line, sizeof line, "  Kernel data exports: initialized at Xbox VA 0x%08X\n", k);
  EXPECT_NE(err.find(line), std::string::npos);
  struct Word {
    uint32_t offset, value;  // value relative to the block when rel
    bool rel;
  };
  const Word words[] = {
      {0, 0, false},      {4, 0xB1A1, false},  {16, 0x00000001, false}, {20, 5849, false},  {48, 0, false},
      {64, 64, true},     {80, 80, true},      {96, 0x001B001A, false}, {100, 1200, true},  {112, 0, false},
      {128, 0, false},    {144, 144, true},    {160, 160, true},        {176, 176, true},   {192, 192, true},
      {208, 10000, false}, {224, 0, false},    {1056, 0x00170016, false}, {1060, 1072, true}, {1120, 0x000D000C, false},
      {1124, 1136, true}, {1184, 3, false},    {1280, 0, false},        {1320, 1320, true}, {1324, 1320, true},
  };
  for (const Word &w : words) EXPECT_EQ(guest_read32(k + w.offset), w.rel ? k + w.value : w.value) << w.offset;
  EXPECT_STREQ((const char *)guest_host_ptr(k + 1072), "MERIDANTEX VIRTUAL HDD");
  EXPECT_STREQ((const char *)guest_host_ptr(k + 1136), "MD0000000000");
  EXPECT_STREQ((const char *)guest_host_ptr(k + 1200), "\\Device\\CdRom0\\default.xbe");
  const uint32_t data_ordinals[][2] = {{322, 0},   {324, 16},  {156, 32},  {164, 48},  {259, 64},  {16, 80},
                                       {326, 96},  {64, 112},  {70, 128},  {22, 144},  {30, 160},  {31, 176},
                                       {71, 192},  {157, 208}, {356, 224}, {323, 256}, {325, 272}, {353, 288},
                                       {354, 304}, {355, 768}, {41, 1056}, {42, 1120}, {40, 1184}, {357, 1280}};
  for (const auto &d : data_ordinals) {
    EXPECT_EQ(xbox_DataExportVa(d[0]), k + d[1]) << d[0];
    EXPECT_EQ(xbox_BridgeForOrdinal(d[0]), nullptr) << d[0];
  }
  EXPECT_EQ(xbox_DataExportVa(1), 0u);
  EXPECT_EQ(xbox_DataExportVa(165), 0u);
}

TEST_F(Binding, CommandLineLaunchBlockIsCutAt3071Characters) {
  LaidOut space(build_xbe(small_xbe()));
  ASSERT_TRUE(space.ok());
  std::string line(4000, 'x');
  ScopedEnv cmdline("RECOMP_CMDLINE", line.c_str());
  CaptureStderr();
  xbox_InitKernelData();
  std::string err = GetCapturedStderr();
  uint32_t block = guest_read32(xbox_KernelDataBlock() + 48);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(block % 4096, 0u);
  EXPECT_EQ(guest_read32(block), 3u);
  EXPECT_EQ(guest_read32(block + 4), 0x4D4C0117u);
  EXPECT_EQ(strlen((const char *)guest_host_ptr(block + 1024)), 3071u);
  EXPECT_EQ(guest_read8(block + 1024 + 3071), 0);
  char prefix[64];
  snprintf(prefix, sizeof prefix, "  Launch data: type 3 at 0x%08X, command line xxx", block);
  EXPECT_NE(err.find(prefix), std::string::npos);
}

TEST_F(Binding, EveryFunctionOrdinalButTheStubsWillHaveABridgeAndASize) {
  // The argument-size table covers every function ordinal except 367-373; the data exports have
  // none, except 42 which the table lists with 0 bytes.
  for (uint32_t o = 1; o <= 378; o++) {
    bool data = xbox_DataExportVa(o) != 0 && o != 42;
    bool stub = o >= 367 && o <= 373;
    EXPECT_EQ(stdcall_args_for_ordinal(o) < 0, data || stub) << o;
  }
}
