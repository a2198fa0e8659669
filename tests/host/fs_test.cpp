// Files and paths of the host layer.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include "host/clock.h"
#include "host/fs.h"
#include "support/test_support.h"

TEST(HostFs, SaveReplacesTheFileWholeAndLeavesNoTempFile) {
  TempDir dir;
  std::string path = dir / "settings.ini";
  write_text(path, "old contents that are longer than the new ones\n");
  ASSERT_TRUE(host_save_file(path.c_str(), "new\n", 4));
  EXPECT_EQ(read_text(path), "new\n");
  int count = 0;
  char **names = host_glob_directory(dir.path().c_str(), "*", false, &count);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(count, 1);
  SDL_free(names);
}

TEST(HostFs, SaveIntoAMissingFolderFailsWithAReason) {
  TempDir dir;
  std::string path = dir / "missing/settings.ini";
  EXPECT_FALSE(host_save_file(path.c_str(), "x", 1));
  EXPECT_STRNE(SDL_GetError(), "");
}

TEST(HostFs, GlobIsSortedAndOptionallyCaseInsensitive) {
  TempDir dir;
  for (const char *name : {"b.XBE", "a.xbe", "c.txt"}) write_text(dir / name, "");
  int count = 0;
  char **names = host_glob_directory(dir.path().c_str(), "*.xbe", true, &count);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(names[0], "a.xbe");
  EXPECT_STREQ(names[1], "b.XBE");
  EXPECT_EQ(names[2], nullptr);
  SDL_free(names);
  names = host_glob_directory(dir.path().c_str(), "*.xbe", false, &count);
  EXPECT_EQ(count, 1);
  SDL_free(names);
}

TEST(HostFs, CreateRemoveRenameAndInfo) {
  TempDir dir;
  std::string deep = dir / "a/b/c";
  ASSERT_TRUE(host_create_directory(deep.c_str()));
  EXPECT_TRUE(host_create_directory(deep.c_str()));  // already there
  EXPECT_TRUE(host_is_directory(deep.c_str()));
  write_text(dir / "a/b/c/f", "12345");
  HostPathInfo info;
  ASSERT_TRUE(host_get_path_info((dir / "a/b/c/f").c_str(), &info));
  EXPECT_EQ(info.type, HOST_PATH_FILE);
  EXPECT_EQ(info.size, 5u);
  EXPECT_FALSE(host_remove_path(deep.c_str()));  // not empty
  ASSERT_TRUE(host_rename_path((dir / "a/b/c/f").c_str(), (dir / "g").c_str()));
  EXPECT_TRUE(host_remove_path(deep.c_str()));
  EXPECT_FALSE(host_get_path_info(deep.c_str(), &info));
  EXPECT_EQ(info.type, HOST_PATH_NONE);
  size_t size = 0;
  char *data = (char *)host_load_file((dir / "g").c_str(), &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(data, "12345");
  SDL_free(data);
}

TEST(HostClock, IsMonotonicAndDelayWaitsAtLeastTheTime) {
  uint64_t start = host_clock_ns();
  host_delay_ns(2000000);
  EXPECT_GE(host_clock_ns() - start, 2000000u);
}
