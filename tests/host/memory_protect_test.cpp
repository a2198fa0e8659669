// The protection the memory layer remembers for each page.
#include <gtest/gtest.h>

#include "host/memory.h"

TEST(HostMemory, ProtectionQueryFollowsCommitsProtectsViewsAndReleases) {
  const size_t page = host_page_size();
  uint8_t *r = (uint8_t *)host_memory_reserve(32 * page, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(host_memory_query_protect(r), HOST_PROTECT_NONE);
  ASSERT_TRUE(host_memory_commit(r, 8 * page, HOST_PROTECT_READWRITE));
  ASSERT_TRUE(host_memory_protect(r + 2 * page, 2 * page, HOST_PROTECT_READ));  // cuts the range in three
  HostSection s;
  ASSERT_TRUE(host_section_create(4 * page, &s));
  ASSERT_TRUE(host_section_map(&s, 0, 4 * page, r + 10 * page, HOST_PROTECT_READ));
  struct {
    size_t page;
    HostProtect expected;
  } cases[] = {
      {0, HOST_PROTECT_READWRITE}, {1, HOST_PROTECT_READWRITE}, {2, HOST_PROTECT_READ}, {3, HOST_PROTECT_READ},
      {4, HOST_PROTECT_READWRITE}, {7, HOST_PROTECT_READWRITE}, {8, HOST_PROTECT_NONE},  {10, HOST_PROTECT_READ},
      {13, HOST_PROTECT_READ},     {14, HOST_PROTECT_NONE},
  };
  for (auto &c : cases) EXPECT_EQ(host_memory_query_protect(r + c.page * page + 17), c.expected) << c.page;
  // The same range changed again as a whole, as the write traps do, leaves its neighbours alone.
  ASSERT_TRUE(host_memory_protect(r + 2 * page, 2 * page, HOST_PROTECT_READWRITE));
  EXPECT_EQ(host_memory_query_protect(r + 3 * page), HOST_PROTECT_READWRITE);
  ASSERT_TRUE(host_memory_protect(r + 2 * page, 2 * page, HOST_PROTECT_READ));
  for (auto &c : cases) EXPECT_EQ(host_memory_query_protect(r + c.page * page + 17), c.expected) << c.page;
  ASSERT_TRUE(host_memory_decommit(r + 3 * page, 2 * page));
  EXPECT_EQ(host_memory_query_protect(r + 2 * page), HOST_PROTECT_READ);
  EXPECT_EQ(host_memory_query_protect(r + 3 * page), HOST_PROTECT_NONE);
  EXPECT_EQ(host_memory_query_protect(r + 4 * page), HOST_PROTECT_NONE);
  EXPECT_EQ(host_memory_query_protect(r + 5 * page), HOST_PROTECT_READWRITE);
  ASSERT_TRUE(host_memory_release(r, 32 * page));
  host_section_close(&s);
  EXPECT_EQ(host_memory_query_protect(r + 5 * page), HOST_PROTECT_NONE);
  EXPECT_EQ(host_memory_query_protect(r + 10 * page), HOST_PROTECT_NONE);
}
