// Page write watches: callbacks before and after each write, several watches side by side, the
// page given back on removal, and writes by the system into a watched page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "host/memory.h"
#include "host/watch.h"

namespace {

struct Seen {
  int writes = 0;
  int done = 0;
  void *last_address = nullptr;
  uint32_t value_before = 0, value_after = 0;
  volatile uint32_t *word = nullptr;
};

void on_write(void *user, void *address, void *) {
  Seen *s = (Seen *)user;
  s->writes++;
  s->last_address = address;
  s->value_before = *s->word;
}

void on_done(void *user) {
  Seen *s = (Seen *)user;
  s->done++;
  s->value_after = *s->word;
}

uint8_t *two_pages(void) {
  uint8_t *p = (uint8_t *)host_memory_reserve(8192, nullptr);
  EXPECT_TRUE(p && host_memory_commit(p, 8192, HOST_PROTECT_READWRITE));
  return p;
}

TEST(HostWatch, SeesEachWriteBeforeAndAfterItLands) {
  uint8_t *p = two_pages();
  Seen a, b;
  a.word = (volatile uint32_t *)(p + 8);
  b.word = (volatile uint32_t *)(p + 4096 + 8);
  int error = 0;
  int ida = host_watch_add(p + 8, on_write, on_done, &a, &error);
  int idb = host_watch_add(p + 4096, on_write, on_done, &b, &error);
  ASSERT_GE(ida, 0);
  ASSERT_GE(idb, 0);
  *a.word = 5;
  *a.word = 6;
  *b.word = 7;
  (void)*(volatile uint32_t *)(p + 12);  // reads pass untouched
  EXPECT_EQ(a.writes, 2);
  EXPECT_EQ(a.done, 2);
  EXPECT_EQ(a.last_address, (void *)(p + 8));
  EXPECT_EQ(a.value_before, 5u);
  EXPECT_EQ(a.value_after, 6u);
  EXPECT_EQ(b.writes, 1);
  EXPECT_EQ(b.value_after, 7u);
  EXPECT_EQ(host_memory_query_protect(p), HOST_PROTECT_READ);

  // The system writing into a watched page on the program's behalf fails instead of trapping.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abcd", 4), 4);
  errno = 0;
  EXPECT_EQ(read(fds[0], (void *)(p + 16), 4), -1);
  EXPECT_EQ(errno, EFAULT);
  close(fds[0]);
  close(fds[1]);

  host_watch_remove(ida);
  *a.word = 9;
  EXPECT_EQ(a.writes, 2);
  EXPECT_EQ(host_memory_query_protect(p), HOST_PROTECT_READWRITE);
  host_watch_remove(idb);
  host_memory_release(p, 8192);
}

TEST(HostWatch, RefusesAPageThatCannotBeProtected) {
  uint8_t *p = (uint8_t *)host_memory_reserve(4096, nullptr);
  ASSERT_TRUE(p);
  host_memory_release(p, 4096);  // nothing mapped there any more
  int error = 0;
  EXPECT_EQ(host_watch_add(p, nullptr, nullptr, nullptr, &error), -1);
  EXPECT_NE(error, 0);
}

}  // namespace
