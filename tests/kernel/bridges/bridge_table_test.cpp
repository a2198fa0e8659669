// Every kernel ordinal is bound as its table says: a bridge, a data export or a stub slot, with
// its argument bytes; the ordinals whose services come later are listed so the gap stays visible.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kernel/kernel.h"
#include "support/kernel_call.h"

static const std::set<uint32_t> data_exports = {16,  22,  30,  31,  40,  41,  42,  64,  70,  71,  156, 157,
                                                164, 259, 322, 323, 324, 325, 326, 353, 354, 355, 356, 357};

class BridgeTable : public KernelCallFixture {};

TEST_F(BridgeTable, EveryOrdinalIsABridgeDataExportOrStubSlot) {
  int bridges = 0, data = 0, stubs = 0;
  std::vector<uint32_t> missing;
  for (uint32_t ordinal = 1; ordinal <= KERNEL_SLOT_COUNT; ordinal++) {
    xbox_KernelSlotBind(ordinal - 1, ordinal);
    const KernelSlotTable *s = xbox_KernelSlots();
    bool is_data = xbox_DataExportVa(ordinal) != 0;
    bool is_stub = ordinal >= 367 && ordinal <= 373;
    EXPECT_EQ(is_data, data_exports.count(ordinal) == 1) << "ordinal " << ordinal;
    if (is_data || is_stub) {
      EXPECT_EQ(s->bridge[ordinal - 1], nullptr) << "ordinal " << ordinal;
      if (is_stub) {
        EXPECT_EQ(s->no_size[ordinal - 1], 1) << "ordinal " << ordinal;
      }
      (is_data ? data : stubs)++;
      continue;
    }
    bridges++;
    EXPECT_EQ(s->no_size[ordinal - 1], 0) << "ordinal " << ordinal;
    EXPECT_EQ((int)s->arg_bytes[ordinal - 1], stdcall_args_for_ordinal(ordinal)) << "ordinal " << ordinal;
    if (!s->bridge[ordinal - 1]) missing.push_back(ordinal);
  }
  EXPECT_EQ(bridges, 347);
  EXPECT_EQ(data, 24);
  EXPECT_EQ(stubs, 7);
  EXPECT_TRUE(missing.empty()) << missing.size() << " ordinals without a bridge, the first " << (missing.empty() ? 0 : missing[0]);
}

// Argument bytes from the bridge tables, one ordinal of each size and the fastcall forms.
TEST_F(BridgeTable, ArgumentBytesFollowTheExportsSignatures) {
  struct Row {
    uint32_t ordinal, bytes;
  } rows[] = {{1, 0},   {2, 16},  {3, 24},  {14, 4},  {15, 8},   {19, 12},  {21, 16},  {24, 20},  {49, 4},
              {51, 4},  {52, 0},  {55, 0},  {58, 0},  {166, 20}, {184, 20}, {199, 12}, {204, 16}, {217, 8},
              {240, 0}, {321, 0}, {340, 28}, {361, 0}, {364, 0}, {374, 8},  {378, 8}};
  for (const Row &r : rows) EXPECT_EQ(stdcall_args_for_ordinal(r.ordinal), (int)r.bytes) << r.ordinal;
}

// A bridge that only takes its arguments answers 0 and the gate removes exactly its bytes.
TEST_F(BridgeTable, NoEffectBridgesRemoveTheirArgumentBytes) {
  const uint32_t no_effect[] = {7,   10,  11,  12,  13,  25,  26,  27,  28,  36,  38,  39,  43,  47,  48,  56,
                                57,  58,  94,  101, 103, 114, 115, 116, 117, 121, 122, 130, 133, 134, 135,
                                136, 139, 141, 142, 144, 147, 148, 155, 163, 175, 176, 178, 191, 201, 206, 208,
                                209, 212, 213, 214, 216, 220, 223, 227, 229, 230, 237, 239, 241, 242, 243, 244,
                                248, 250, 251, 253, 257, 266, 297, 319, 332, 333, 334, 358, 365, 366, 377};
  for (uint32_t ordinal : no_effect) {
    KernelCallResult r = call_ordinal(ordinal, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(r.eax, 0u) << ordinal;
    EXPECT_EQ(r.esp_delta, 4 + stdcall_args_for_ordinal(ordinal)) << ordinal;
    guest_state().esp = KERNEL_TEST_STACK_TOP;
  }
  for (uint32_t ordinal : {118u, 174u, 252u}) {
    EXPECT_EQ(call_ordinal(ordinal, {1, 2, 3, 4}).eax, 1u) << ordinal;
    guest_state().esp = KERNEL_TEST_STACK_TOP;
  }
}
