// Case-insensitive path lookup and its cache.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/fs.h"
#include "host/linux/path_resolve_internal.h"
#include "support/test_support.h"

namespace {

HostResolved resolve(const std::string &base, const std::string &relative) {
  HostResolved out;
  host_resolve_case(base, relative, &out);
  return out;
}

TEST(PathResolve, ComponentsAreFoundIgnoringCaseAndAnExactMatchWins) {
  TempDir dir;
  make_dirs(dir / "Media/Sub");
  write_text(dir / "Media/Sub/Intro.XMV", "");
  write_text(dir / "Media/read.me", "");
  write_text(dir / "Media/READ.me", "");
  struct Case {
    const char *relative, *expect;
    int missing;
  } cases[] = {
      {"media/sub/intro.xmv", "/Media/Sub/Intro.XMV", 0},
      {"MEDIA//SUB/", "/Media/Sub", 0},
      {"Media/read.me", "/Media/read.me", 0},
      {"Media/READ.me", "/Media/READ.me", 0},
      {"media/Read.Me", "/Media/READ.me", 0},  // no exact match: the first in byte order
      {"media/New/File", "/Media/New/File", 2},
      {"media/sub/intro.xmv/x", "/Media/Sub/Intro.XMV/x", 1},  // a file is no folder
      {"", "", 0},
  };
  for (const Case &c : cases) {
    HostResolved r = resolve(dir.path(), c.relative);
    EXPECT_EQ(r.path, dir.path() + c.expect) << c.relative;
    EXPECT_EQ(r.missing, c.missing) << c.relative;
  }
}

TEST(PathResolve, AFolderIsListedOnceAndOwnChangesKeepTheListingCurrent) {
  TempDir dir;
  make_dirs(dir / "Saves");
  host_resolve_forget_all();
  resolve(dir.path(), "saves/slot.dat");
  uint64_t reads = host_resolve_stats().folder_reads;
  EXPECT_EQ(resolve(dir.path(), "SAVES/slot.dat").missing, 1);
  EXPECT_EQ(host_resolve_stats().folder_reads, reads) << "served from the cache";

  // Made by another process in another spelling: not seen until noted.
  write_text(dir / "Saves/Slot.DAT", "");
  EXPECT_EQ(resolve(dir.path(), "saves/slot.dat").missing, 1);
  host_resolve_note_created(dir / "Saves/Slot.DAT");
  EXPECT_EQ(resolve(dir.path(), "saves/slot.dat").path, dir / "Saves/Slot.DAT");

  // Made in the spelling asked for: found without a note.
  write_text(dir / "Saves/exact.dat", "");
  EXPECT_EQ(resolve(dir.path(), "saves/exact.dat").missing, 0);

  ASSERT_TRUE(host_rename_path((dir / "Saves/Slot.DAT").c_str(), (dir / "Saves/Other.dat").c_str()));
  EXPECT_EQ(resolve(dir.path(), "saves/slot.dat").missing, 1);
  EXPECT_EQ(resolve(dir.path(), "saves/other.DAT").path, dir / "Saves/Other.dat");

  ASSERT_TRUE(host_remove_path((dir / "Saves/Other.dat").c_str()));
  EXPECT_EQ(resolve(dir.path(), "saves/other.dat").missing, 1);

  ASSERT_TRUE(host_create_directory((dir / "Saves/Deep/Er").c_str()));
  EXPECT_EQ(resolve(dir.path(), "saves/deep/er").path, dir / "Saves/Deep/Er");
}

TEST(PathResolve, ARenamedFolderTakesItsListingsAlong) {
  TempDir dir;
  make_dirs(dir / "Old/Inner");
  write_text(dir / "Old/Inner/f", "");
  EXPECT_EQ(resolve(dir.path(), "old/inner/F").path, dir / "Old/Inner/f");
  ASSERT_TRUE(host_rename_path((dir / "Old").c_str(), (dir / "New").c_str()));
  EXPECT_EQ(resolve(dir.path(), "old/inner/f").missing, 3);
  EXPECT_EQ(resolve(dir.path(), "new/INNER/f").path, dir / "New/Inner/f");
  // A folder made again under the old name starts empty.
  ASSERT_TRUE(host_create_directory((dir / "Old").c_str()));
  EXPECT_EQ(resolve(dir.path(), "old/inner/f").missing, 2);
}

TEST(HostFsParts, WriteAtKeepsTheRestAndTrimCutsTheZeroTail) {
  TempDir dir;
  std::string path = dir / "img";
  ASSERT_TRUE(host_write_at(path.c_str(), 4, "ab", 2));
  EXPECT_EQ(read_text(path), std::string("\0\0\0\0ab", 6));
  ASSERT_TRUE(host_write_at(path.c_str(), 0, "x", 1));
  ASSERT_TRUE(host_write_at(path.c_str(), 3000, "", 0));
  EXPECT_EQ(read_text(path), std::string("x\0\0\0ab", 6));
  write_text(path, std::string("x\0\0", 3) + std::string(4000, '\0'));
  uint64_t before = 0, after = 0;
  ASSERT_TRUE(host_trim_zero_tail(path.c_str(), 512, &before, &after));
  EXPECT_EQ(before, 4003u);
  EXPECT_EQ(after, 512u);
  EXPECT_EQ(read_text(path).size(), 512u);
  ASSERT_TRUE(host_trim_zero_tail((dir / "absent").c_str(), 512, &before, &after));
  EXPECT_EQ(after, 0u);
  EXPECT_TRUE(path_exists(dir / "absent"));
  EXPECT_FALSE(host_trim_zero_tail((dir / "no/such/folder").c_str(), 512, &before, &after));
}

}  // namespace

namespace {

TEST(PathResolve, LookupsAndChangesOnSeveralThreadsAgree) {
  TempDir dir;
  make_dirs(dir / "Shared");
  for (int i = 0; i < 50; i++) write_text(dir / ("Shared/Keep" + std::to_string(i)), "");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        std::string own = dir / ("Shared/T" + std::to_string(t) + "_" + std::to_string(i % 7));
        if (i % 2 == 0)
          write_text(own, "");
        else
          host_remove_path(own.c_str());
        host_resolve_note_created(own);
        if (i % 2 == 1) host_resolve_note_removed(own);
        HostResolved r;
        host_resolve_case(dir.path(), "shared/keep" + std::to_string(i % 50), &r);
        if (r.missing || r.path != dir / ("Shared/Keep" + std::to_string(i % 50))) wrong++;
        if (i % 97 == 0) host_resolve_forget_all();
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
