// Extended guest virtual memory above the RAM mirrors.
#include <gtest/gtest.h>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "kernel/memory/ext_vm.h"
#include "../layout_fixture.h"

namespace {

class ExtVma : public ::testing::Test {
 protected:
  void SetUp() override {
    image = build_xbe(small_xbe());
    space = std::make_unique<LaidOut>(image);
    ASSERT_TRUE(space->ok());
    ASSERT_EQ(xbox_ExtVmaOn(), 1);
  }
  uint32_t allocate(uint32_t *base, uint32_t *size, uint32_t type, uint32_t protect = 4) {
    uint32_t status = 0xFFFFFFFF;
    EXPECT_EQ(xbox_ExtVmaAllocate(base, size, type, protect, &status), 1);
    return status;
  }
  uint32_t release(uint32_t base, uint32_t size, uint32_t type) {
    uint32_t status = 0xFFFFFFFF;
    EXPECT_EQ(xbox_ExtVmaFree(&base, &size, type, &status), 1);
    return status;
  }
  ScopedEnv on{"RECOMP_EXT_VMA", "1"};
  std::vector<uint8_t> image;
  std::unique_ptr<LaidOut> space;
};

TEST_F(ExtVma, ReserveAlignsTheStartAndTheEnd) {
  uint32_t base = 0x74012345, size = 1;
  EXPECT_EQ(allocate(&base, &size, XBOX_MEM_RESERVE), 0u);
  EXPECT_EQ(base, 0x74010000u);
  EXPECT_EQ(size, 0x3000u);
  ExtVmaRegion r;
  ASSERT_EQ(xbox_ExtVmaQuery(0x74011000, &r), 1);
  EXPECT_EQ(r.base_address, 0x74011000u);
  EXPECT_EQ(r.allocation_base, 0x74010000u);
  EXPECT_EQ(r.state, (uint32_t)XBOX_MEM_RESERVE);
  EXPECT_EQ(r.region_size, 0x2000u);
  EXPECT_EQ(guest_ptr(0x74010000, 4), nullptr);  // reserved, not committed
}

TEST_F(ExtVma, CommitAcrossTwoReservationsConflicts) {
  uint32_t a = 0x74100000, as = 0x10000, b = 0x74110000, bs = 0x10000;
  ASSERT_EQ(allocate(&a, &as, XBOX_MEM_RESERVE), 0u);
  ASSERT_EQ(allocate(&b, &bs, XBOX_MEM_RESERVE), 0u);
  uint32_t base = 0x7410F000, size = 0x2000;
  EXPECT_EQ(allocate(&base, &size, XBOX_MEM_COMMIT), 0xC0000018u);
  base = 0x74100000, size = 0x1000;
  EXPECT_EQ(allocate(&base, &size, XBOX_MEM_COMMIT), 0u);
  EXPECT_NE(guest_ptr(0x74100000, 0x1000), nullptr);
  uint32_t again = 0x74100000, again_size = 0x1000;
  EXPECT_EQ(allocate(&again, &again_size, XBOX_MEM_RESERVE), 0xC0000018u);
}

TEST_F(ExtVma, ReleaseMustNameTheAllocationBase) {
  uint32_t base = 0x74200000, size = 0x4000;
  ASSERT_EQ(allocate(&base, &size, XBOX_MEM_RESERVE | XBOX_MEM_COMMIT), 0u);
  EXPECT_EQ(release(0x74201000, 0, XBOX_MEM_RELEASE), 0xC000000Du);
  EXPECT_EQ(release(0x74200000, 0x1000, XBOX_MEM_RELEASE), 0xC000000Du);
  EXPECT_EQ(release(0x74200000, 0, 0x1234), 0xC000000Du);
  EXPECT_EQ(release(0x74200000, 0, XBOX_MEM_RELEASE), 0u);
  ExtVmaRegion r;
  ASSERT_EQ(xbox_ExtVmaQuery(0x74200000, &r), 1);
  EXPECT_EQ(r.state, (uint32_t)XBOX_MEM_FREE);
  EXPECT_EQ(r.type, 0u);
}

TEST_F(ExtVma, DecommittedPagesReadBackAsZeros) {
  uint32_t base = 0x74300000, size = 0x2000;
  ASSERT_EQ(allocate(&base, &size, XBOX_MEM_RESERVE | XBOX_MEM_COMMIT), 0u);
  guest_write32(0x74300010, 0xDEADBEEF);
  guest_write32(0x74301010, 0xFEEDFACE);
  uint32_t commit = 0x74301000, commit_size = 0x1000;
  EXPECT_EQ(allocate(&commit, &commit_size, XBOX_MEM_COMMIT), 0u);  // committing again keeps the contents
  EXPECT_EQ(guest_read32(0x74301010), 0xFEEDFACEu);
  EXPECT_EQ(release(0x74300000, 0x1000, XBOX_MEM_DECOMMIT), 0u);
  uint32_t re = 0x74300000, re_size = 0x1000;
  EXPECT_EQ(allocate(&re, &re_size, XBOX_MEM_COMMIT), 0u);
  EXPECT_EQ(guest_read32(0x74300010), 0u);
  EXPECT_EQ(guest_read32(0x74301010), 0xFEEDFACEu);
}

TEST_F(ExtVma, QueriesOutsideTheTrackedRangeAndRefusals) {
  ExtVmaRegion r;
  ASSERT_EQ(xbox_ExtVmaQuery(0x5000000, &r), 1);
  EXPECT_EQ(r.base_address, 0x4000000u);
  EXPECT_EQ(r.region_size, 0x74000000u - 0x4000000u);
  EXPECT_EQ(r.state, (uint32_t)XBOX_MEM_RESERVE);
  EXPECT_EQ(r.type, (uint32_t)XBOX_MEM_PRIVATE);
  EXPECT_EQ(xbox_ExtVmaQuery(0x100000, &r), 0);  // RAM: not the tracker's
  EXPECT_EQ(xbox_ExtVmaQuery(0x7FFE0000, &r), 0);
  uint32_t base = 0x6000000, size = 0x1000;
  EXPECT_EQ(allocate(&base, &size, XBOX_MEM_RESERVE), 0xC0000018u);  // on the mirrors
  base = 0x74000000, size = 0;
  EXPECT_EQ(allocate(&base, &size, XBOX_MEM_RESERVE), 0xC000000Du);
  base = 0x7FFD0000, size = 0x20000;
  EXPECT_EQ(allocate(&base, &size, XBOX_MEM_RESERVE), 0xC000000Du);  // past the end
  base = 0x74000000, size = 0x1000;
  EXPECT_EQ(allocate(&base, &size, 0), 0xC000000Du);
  uint32_t status;
  base = 0x100000, size = 0x1000;
  EXPECT_EQ(xbox_ExtVmaAllocate(&base, &size, XBOX_MEM_RESERVE, 4, &status), 0);  // RAM: not handled
}

}  // namespace
