// Dispatch tables: the map and the binary search agree, the programs stay apart, ret stubs.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <random>
#include <vector>

#include "guest/dispatch.h"
#include "guest/guest_state.h"
#include "guest/program_table.h"

// Distinct host functions to tell rows apart: each row's fn is a slot in this array's address range.
static void fn_a(void) {}
static void fn_b(void) {}
static GuestFn fake_fn(uint32_t i) { return (GuestFn)(uintptr_t)(0x100000 + 16 * (uintptr_t)i); }

// Rows from 0x11000 with random gaps (1 to 600 addresses) and one long gap before the last rows.
static std::vector<DispatchRow> random_rows(uint32_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<DispatchRow> rows;
  uint32_t va = 0x11000;
  for (uint32_t i = 0; i < count; i++) {
    rows.push_back({va, fake_fn(i)});
    va += 1 + rng() % 600;
    if (i == count - 4) va += 0x200000;
  }
  return rows;
}

struct DispatchTest : testing::Test {
  void TearDown() override {
    dispatch_unbind<0>();
    dispatch_unbind<1>();
    program_set_current(0);
  }
};

TEST_F(DispatchTest, MapAndSearchAnswerAlikeEverywhere) {
  std::vector<DispatchRow> rows = random_rows(3000, 7);
  ASSERT_TRUE(dispatch_bind<0>(rows.data(), (uint32_t)rows.size()));
  const uint32_t first = rows.front().va, last = rows.back().va;
  std::vector<uint32_t> probes = {first, last, last + 1, first - 1, 0, 0x10FFF, 0xFE000000u, 0xFE000004u,
                                  0xFFFFFFFFu, last + 0x100000};
  for (size_t i = 1; i < rows.size(); i++) {
    probes.push_back(rows[i].va);
    probes.push_back(rows[i].va - 1);  // between rows (a gap of one address gives the previous row)
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; i++) probes.push_back(first - 64 + rng() % (last - first + 128));

  std::vector<GuestFn> searched;
  for (uint32_t va : probes) searched.push_back(dispatch_lookup<0>(va));
  EXPECT_EQ(dispatch_map_size<0>(), 0u);
  ASSERT_EQ(dispatch_map_build<0>(), 1);
  EXPECT_EQ(dispatch_map_size<0>(), (size_t)(last - first + 1) * 8);
  for (size_t i = 0; i < probes.size(); i++) ASSERT_EQ(dispatch_lookup<0>(probes[i]), searched[i]) << std::hex << probes[i];

  EXPECT_EQ(dispatch_lookup<0>(first), rows.front().fn);
  EXPECT_EQ(dispatch_lookup<0>(last), rows.back().fn);
  for (uint32_t va : {last + 1, first - 1, 0u, 0xFE000000u, 0xFE0005E7u, 0xFFFFFFFFu})
    EXPECT_EQ(dispatch_lookup<0>(va), nullptr) << std::hex << va;
  EXPECT_EQ(dispatch_lookup<0>(rows[10].va + 1), rows[10].va + 1 == rows[11].va ? rows[11].fn : nullptr)
      << "an interior address never gives the function around it";
  EXPECT_EQ(dispatch_count<0>(), 3000u);
}

TEST_F(DispatchTest, SecondBuildKeepsTheMapAndProgramsStayApart) {
  const DispatchRow zero[] = {{0x11000, fn_a}, {0x11010, fn_b}};
  const DispatchRow one[] = {{0x11000, fn_b}, {0x22000, fn_a}};
  ASSERT_TRUE(dispatch_bind<0>(zero, 2));
  ASSERT_TRUE(dispatch_bind<1>(one, 2));
  ASSERT_EQ(dispatch_map_build<0>(), 1);
  GuestFn *map = dispatch_table_of<0>.map;
  EXPECT_EQ(dispatch_map_build<0>(), 1);
  EXPECT_EQ(dispatch_table_of<0>.map, map) << "a second build allocates nothing";
  EXPECT_EQ(dispatch_map_size<1>(), 0u) << "building one program's map leaves the other's alone";
  EXPECT_EQ(dispatch_lookup<0>(0x11000), fn_a);
  EXPECT_EQ(dispatch_lookup<1>(0x11000), fn_b);
  EXPECT_EQ(dispatch_lookup<0>(0x22000), nullptr);
  EXPECT_EQ(dispatch_lookup<1>(0x22000), fn_a);

  program_set_current(1);
  EXPECT_EQ(program_host_function(0x22000), fn_a);
  EXPECT_EQ(program_icall_override(0x22000), nullptr);
  EXPECT_EQ(program_dispatch_map_build(), 1);
  EXPECT_EQ(program_dispatch_map_size(), (size_t)(0x22000 - 0x11000 + 1) * 8);
  program_set_current(7);  // anything but 1 selects program 0
  EXPECT_EQ(program_host_function(0x11000), fn_a);
}

TEST_F(DispatchTest, RejectsRowsThatAreNotStrictlyAscending) {
  const DispatchRow twice[] = {{0x11000, fn_a}, {0x11000, fn_b}};
  const DispatchRow down[] = {{0x11010, fn_a}, {0x11000, fn_b}};
  EXPECT_FALSE(dispatch_bind<0>(twice, 2));
  EXPECT_FALSE(dispatch_bind<0>(down, 2));
  EXPECT_EQ(dispatch_count<0>(), 0u);
  EXPECT_EQ(dispatch_map_build<0>(), 0) << "no table, no map";
}

TEST_F(DispatchTest, FailedMapAllocationFallsBackToSearchAndIsRetried) {
  // A span of the second program's size (120 MB of map) under an address-space limit too small for it.
  static std::vector<DispatchRow> rows = random_rows(2000, 3);
  rows.back().va = 0xE60220;
  ASSERT_TRUE(dispatch_bind<1>(rows.data(), (uint32_t)rows.size()));
  EXPECT_EXIT(
      {
        struct rlimit old;
        getrlimit(RLIMIT_AS, &old);
        struct rlimit tight = old;
        tight.rlim_cur = 64u << 20;  // below what the process already maps plus 120 MB
        setrlimit(RLIMIT_AS, &tight);
        bool ok = dispatch_map_build<1>() == 0 && dispatch_map_size<1>() == 0 &&
                  dispatch_lookup<1>(rows[5].va) == rows[5].fn && dispatch_lookup<1>(rows[5].va + 1) == nullptr &&
                  dispatch_lookup<1>(0xE60220) == rows.back().fn;
        setrlimit(RLIMIT_AS, &old);
        ok = ok && dispatch_map_build<1>() == 1 && dispatch_map_size<1>() == (size_t)(0xE60220 - 0x11000 + 1) * 8 &&
             dispatch_lookup<1>(0xE60220) == rows.back().fn;
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(DispatchTest, RetStubsDropReturnAddressAndArgumentBytesOnly) {
  GuestState &g = guest_state();
  g = GuestState{};
  g.esp = 0x1000;
  g.eax = 0x12345678;
  dispatch_ret_stub<0>();
  EXPECT_EQ(g.esp, 0x1004u);
  dispatch_ret_stub<4>();
  EXPECT_EQ(g.esp, 0x100Cu);
  dispatch_ret_stub<8>();
  EXPECT_EQ(g.esp, 0x1018u);
  EXPECT_EQ(g.eax, 0x12345678u);
  g = GuestState{};
}
