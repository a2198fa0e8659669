// Hooked translations: each program's table gives a hook the translation of the function it replaces.
#include <gtest/gtest.h>

#include <vector>

#include "guest/hooked.h"

namespace {

void translation_a(void) {}
void translation_b(void) {}

struct HookedTest : ::testing::Test {
  void TearDown() override {
    hooked_unbind<0>();
    hooked_unbind<1>();
  }
};

TEST_F(HookedTest, EachProgramFindsItsOwnRowsAndNothingElse) {
  const HookedRow kavo[] = {{0x22D1E2, translation_a}, {0x22D226, translation_b}};
  const HookedRow ts1[] = {{0x22D1E2, translation_b}};
  ASSERT_TRUE(hooked_bind<0>(kavo, 2));
  ASSERT_TRUE(hooked_bind<1>(ts1, 1));
  EXPECT_EQ(hooked_translation<0>(0x22D1E2), &translation_a);
  EXPECT_EQ(hooked_translation<0>(0x22D226), &translation_b);
  EXPECT_EQ(hooked_translation<1>(0x22D1E2), &translation_b);
  EXPECT_EQ(hooked_translation<1>(0x22D226), nullptr);
  EXPECT_EQ(hooked_translation<0>(0x22D1E3), nullptr);
  EXPECT_EQ(hooked_translation<0>(0), nullptr);
  EXPECT_EQ(hooked_count<0>(), 2u);
}

TEST_F(HookedTest, AFullTableWithCollidingSlotsFindsEveryRow) {
  // Addresses 512 apart in the low bits still spread; consecutive ones collide often enough to
  // exercise the probing, and the full row count fills half the slots.
  std::vector<HookedRow> rows;
  for (uint32_t i = 0; i < HOOKED_MAX_ROWS; i++)
    rows.push_back({0x10000u + i * (i % 2 ? 1u : 0x200u), i % 2 ? translation_a : translation_b});
  ASSERT_TRUE(hooked_bind<0>(rows.data(), static_cast<uint32_t>(rows.size())));
  for (const HookedRow &r : rows) EXPECT_EQ(hooked_translation<0>(r.va), r.fn) << std::hex << r.va;
  EXPECT_EQ(hooked_translation<0>(0x0FFFF), nullptr);
}

TEST_F(HookedTest, BadRowsBindNothing) {
  const HookedRow twice[] = {{0x1000, translation_a}, {0x1000, translation_b}};
  const HookedRow zero_va[] = {{0, translation_a}};
  const HookedRow no_fn[] = {{0x1000, nullptr}};
  std::vector<HookedRow> too_many(HOOKED_MAX_ROWS + 1, HookedRow{0, translation_a});
  for (uint32_t i = 0; i < too_many.size(); i++) too_many[i].va = 0x1000 + i;
  const HookedRow good[] = {{0x2000, translation_a}};
  struct Case {
    const HookedRow *rows;
    uint32_t count;
  } cases[] = {{twice, 2}, {zero_va, 1}, {no_fn, 1}, {too_many.data(), static_cast<uint32_t>(too_many.size())}};
  for (const Case &c : cases) {
    ASSERT_TRUE(hooked_bind<0>(good, 1));
    EXPECT_FALSE(hooked_bind<0>(c.rows, c.count));
    EXPECT_EQ(hooked_count<0>(), 0u);
    EXPECT_EQ(hooked_translation<0>(0x2000), nullptr);
    EXPECT_EQ(hooked_translation<0>(0x1000), nullptr);
  }
}

}  // namespace
