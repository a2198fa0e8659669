// A worker's thread block of a title with TLS: the boot block's head, its own TLS copy, and both
// TLS pointers at the end of that copy.
#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "kernel/threads/routines.h"
#include "../layout_fixture.h"

TEST(WorkerThreadBlock, CarriesItsOwnCopyOfTheTlsTemplate) {
  std::vector<uint8_t> image = tls_xbe_image(8);
  LaidOut space(image);
  ASSERT_TRUE(space.ok());
  uint32_t tls = xbox_MemoryLayout()->tls_size;
  ASSERT_EQ(tls, 36u);
  uint32_t block = xbox_NewTib();
  ASSERT_NE(block, 0u);
  EXPECT_EQ(block % 16, 0u);
  EXPECT_EQ(guest_read32(block), 0xFFFFFFFFu);
  EXPECT_EQ(guest_read32(block + 4), block + 64 + tls);
  EXPECT_EQ(guest_read32(block + 64), block + 64 + tls);
  EXPECT_EQ(guest_read32(block + 68), 0x5A5A5A5Au);  // the template's data after word 0
  EXPECT_EQ(guest_read32(block + 64 + tls), 0u);     // 64 zero bytes follow
  guest_write32(block + 68, 1);
  EXPECT_EQ(guest_read32(xbox_NewTib() + 68), 0x5A5A5A5Au);  // each block has its own copy
}
