// Reservations, committed pages, section views and checked reads.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "host/memory.h"

TEST(HostMemory, ViewsOfOneSectionShareBytesAndCommitsAreZeroFilled) {
  const size_t page = host_page_size(), size = 16 * page;
  uint8_t *r = (uint8_t *)host_memory_reserve(size, nullptr);
  ASSERT_NE(r, nullptr);
  HostSection s;
  ASSERT_TRUE(host_section_create(2 * page, &s));
  ASSERT_TRUE(host_section_map(&s, 0, 2 * page, r, HOST_PROTECT_READWRITE));
  ASSERT_TRUE(host_section_map(&s, page, page, r + 8 * page, HOST_PROTECT_READ));  // a mirror of the second page
  r[page + 5] = 0x42;
  EXPECT_EQ(r[8 * page + 5], 0x42);
  EXPECT_FALSE(host_section_map(&s, page, 2 * page, r + 4 * page, HOST_PROTECT_READ)) << "a view past the section's end";

  ASSERT_TRUE(host_memory_commit(r + 12 * page, page, HOST_PROTECT_READWRITE));
  EXPECT_EQ(r[12 * page + 100], 0);
  r[12 * page + 100] = 7;
  ASSERT_TRUE(host_memory_decommit(r + 12 * page, page));
  ASSERT_TRUE(host_memory_commit(r + 12 * page, page, HOST_PROTECT_READWRITE));
  EXPECT_EQ(r[12 * page + 100], 0) << "decommitted contents are gone";

  uint8_t b[4];
  EXPECT_TRUE(host_memory_try_read(b, r + 8 * page + 4, 4));
  EXPECT_EQ(b[1], 0x42);
  EXPECT_FALSE(host_memory_try_read(b, r + 3 * page, 4)) << "reserved-only pages are not readable";
  ASSERT_TRUE(host_memory_protect(r + 12 * page, page, HOST_PROTECT_NONE));
  EXPECT_FALSE(host_memory_try_read(b, r + 12 * page, 4));
  EXPECT_DEATH(r[8 * page] = 1, "") << "a read-only view faults on write";

  host_section_close(&s);
  EXPECT_EQ(r[8 * page + 5], 0x42) << "views outlive the closed section handle";
  EXPECT_TRUE(host_memory_release(r, size));
}

TEST(HostMemory, ReservationAtATakenAddressFails) {
  const size_t page = host_page_size();
  void *r = host_memory_reserve(4 * page, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(host_memory_reserve(page, (uint8_t *)r + page), nullptr);
  EXPECT_TRUE(host_memory_release(r, 4 * page));
  EXPECT_GT(host_memory_resident_bytes(), 0u);
}
