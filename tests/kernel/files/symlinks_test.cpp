// The symbolic-link table of the I/O manager.
#include <gtest/gtest.h>

#include <string>

#include "kernel/files/symlinks.h"

TEST(Symlinks, ANameIsTakenUntilDeleted) {
  xbox_SymlinkTableReset();
  EXPECT_EQ(xbox_IoCreateSymbolicLink("\\??\\E:", "\\Device\\Harddisk0\\Partition1"), 0u);
  EXPECT_EQ(xbox_IoCreateSymbolicLink("\\??\\E:", "\\Device\\Harddisk0\\Partition3"), 0xC0000035u);
  std::string target;
  ASSERT_TRUE(xbox_SymlinkTarget("\\??\\E:", &target));
  EXPECT_EQ(target, "\\Device\\Harddisk0\\Partition1");
  EXPECT_FALSE(xbox_SymlinkFind("\\??\\e:")) << "names are compared exactly";
  EXPECT_EQ(xbox_IoDeleteSymbolicLink("\\??\\E:"), 0u);
  EXPECT_FALSE(xbox_SymlinkTarget("\\??\\E:", &target));
  EXPECT_EQ(xbox_IoDeleteSymbolicLink("\\??\\E:"), 0xC0000034u);
  EXPECT_EQ(xbox_IoCreateSymbolicLink("\\??\\E:", "\\Device\\Harddisk0\\Partition3"), 0u);
  EXPECT_EQ(xbox_IoCreateSymbolicLink("", "x"), 0xC000000Du);
}

TEST(Symlinks, TheTableHoldsThirtyTwoLinks) {
  xbox_SymlinkTableReset();
  for (int i = 0; i < 32; i++) EXPECT_EQ(xbox_IoCreateSymbolicLink("link" + std::to_string(i), "t"), 0u);
  EXPECT_EQ(xbox_IoCreateSymbolicLink("one more", "t"), 0xC000009Au);
  EXPECT_EQ(xbox_IoDeleteSymbolicLink("link7"), 0u);
  EXPECT_EQ(xbox_IoCreateSymbolicLink("one more", "t"), 0u);
}

TEST(Symlinks, LongNamesAndTargetsAreCut) {
  xbox_SymlinkTableReset();
  std::string name(70, 'n'), target(200, 't');
  ASSERT_EQ(xbox_IoCreateSymbolicLink(name, target), 0u);
  EXPECT_FALSE(xbox_SymlinkFind(name.c_str()));
  std::string kept;
  ASSERT_TRUE(xbox_SymlinkTarget(name.substr(0, 63).c_str(), &kept));
  EXPECT_EQ(kept, target.substr(0, 127));
}
