// Xbox paths mapped to host folders: the prefix table, drive links, partition images, case,
// and every way out of a folder refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/fs.h"
#include "kernel/kernel_hooks.h"
#include "kernel/kernel_paths.h"
#include "kernel/kernel_symlinks.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> observed;
void observe(const char *guest_path) { observed.push_back(guest_path); }

// A game folder, a saves folder and the slot folder E inside it, set up as boot does.
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    game = dir / "game";
    save = dir / "saves";
    slot = save + "/E";
    make_dirs(game);
    xbox_SymlinkTableReset();
    xbox_SetPartition1Root(slot.c_str());
    xbox_PathInit(game.c_str(), save.c_str());
    observed.clear();
    path_observer_hook = observe;
  }
  void TearDown() override {
    path_observer_hook = nullptr;
    xbox_SymlinkTableReset();
  }

  XboxHostPath translate(const std::string &guest, uint32_t expect = 0) {
    XboxHostPath out = {};
    EXPECT_EQ(xbox_TranslatePath(guest.c_str(), &out), expect) << guest;
    return out;
  }

  TempDir dir;
  std::string game, save, slot;
};

TEST_F(Paths, TheRuleTableMapsEachKindOfPath) {
  struct Case {
    const char *guest;
    const char *root;  // "game", "save" or "slot"
    const char *rest;
    bool writable;
  } cases[] = {
      {"D:\\media\\intro.xmv", "game", "/media/intro.xmv", false},
      {"\\Device\\CdRom0\\Data/Sub/File.bin", "game", "/Data/Sub/File.bin", false},
      {"t:\\save.dat", "save", "/TitleData/save.dat", true},
      {"\\??\\T:\\x\\y", "save", "/TitleData/x/y", true},
      {"U:\\profile", "save", "/UserData/profile", true},
      {"Z:\\scratch.bin", "save", "/Cache/scratch.bin", true},
      {"\\Device\\Harddisk0\\Partition3\\tmp\\x", "save", "/Cache/tmp/x", true},
      {"\\Device\\Harddisk0\\Partition5\\x", "save", "/Cache/x", true},
      {"\\Device\\Harddisk0\\Partition2\\xboxdash.xbe", "game", "/xboxdash.xbe", false},
      {"\\Device\\Harddisk0\\Partition1\\UDATA\\4A4B0031\\a", "slot", "/UDATA/4A4B0031/a", true},
      {"C:\\boot.ini", "game", "/boot.ini", false},
      {"\\??\\c:\\boot.ini", "game", "/boot.ini", false},
      {"y:\\font.xpr", "game", "/font.xpr", false},
      {"\\??\\D:\\a", "game", "/a", false},
      {"D:\\", "game", "", false},
      {"D:\\media\\\\.\\intro.xmv\\", "game", "/media/intro.xmv", false},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    XboxHostPath out = translate(c.guest);
    std::string err = testing::internal::GetCapturedStderr();
    std::string root = !strcmp(c.root, "game") ? game : !strcmp(c.root, "save") ? save : slot;
    EXPECT_EQ(out.host, root + c.rest) << c.guest;
    EXPECT_EQ(out.writable, c.writable) << c.guest;
    EXPECT_EQ(out.host.compare(0, out.root.size(), out.root), 0) << c.guest;
    EXPECT_EQ(out.partition, -1);
    EXPECT_EQ(err, std::string("  [PATH] ") + c.guest + "\n");
    EXPECT_EQ(xbox_LastHostPath(), out.host);
  }
  EXPECT_EQ(observed.size(), std::size(cases));
  EXPECT_EQ(observed[0], "D:\\media\\intro.xmv");
}

TEST_F(Paths, APathUnderTheFirstPartitionLandsInTheGameFolderWithoutASlot) {
  xbox_SetPartition1Root(nullptr);
  XboxHostPath out = translate("\\Device\\Harddisk0\\Partition1\\UDATA\\a");
  EXPECT_EQ(out.host, game + "/UDATA/a");
  EXPECT_FALSE(out.writable);
  EXPECT_EQ(xbox_PathWriteStatus(&out), 0xC0000022u);
}

TEST_F(Paths, TheGameFolderIsReadOnlyAndTheSaveFoldersAreNot) {
  XboxHostPath disc = translate("D:\\media\\intro.xmv");
  XboxHostPath scratch = translate("Z:\\x");
  XboxHostPath saved = translate("\\Device\\Harddisk0\\Partition1\\x");
  EXPECT_EQ(xbox_PathWriteStatus(&disc), 0xC0000022u);
  EXPECT_EQ(xbox_PathWriteStatus(&scratch), 0u);
  EXPECT_EQ(xbox_PathWriteStatus(&saved), 0u);
}

TEST_F(Paths, ASaveSubfolderIsCreatedWhenMissing) {
  ASSERT_TRUE(host_remove_path((save + "/TitleData").c_str()));
  translate("T:\\save.dat");
  EXPECT_TRUE(host_is_directory((save + "/TitleData").c_str()));
}

TEST_F(Paths, NamesAreFoundWhateverTheirCase) {
  make_dirs(game + "/Media/Movies");
  write_text(game + "/Media/Movies/Intro.XMV", "m");
  write_text(game + "/Media/a.txt", "lower");
  write_text(game + "/Media/A.txt", "upper");
  XboxHostPath out = translate("d:\\MEDIA\\movies\\intro.xmv");
  EXPECT_EQ(out.host, game + "/Media/Movies/Intro.XMV");
  EXPECT_EQ(out.missing, 0);
  EXPECT_EQ(translate("D:\\media\\A.txt").host, game + "/Media/A.txt");
  EXPECT_EQ(translate("D:\\media\\a.txt").host, game + "/Media/a.txt");
  // Missing names keep the spelling asked for, after the part that exists.
  out = translate("D:\\MEDIA\\New\\File.dat");
  EXPECT_EQ(out.host, game + "/Media/New/File.dat");
  EXPECT_EQ(out.missing, 2);
}

TEST_F(Paths, GuestTextIsConvertedToUtf8) {
  EXPECT_EQ(translate("T:\\caf\xE9.sav").host, save + "/TitleData/caf\xC3\xA9.sav");
}

TEST_F(Paths, ADriveLinkRewritesThePathBeforeTheRules) {
  XboxHostPath out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(xbox_TranslatePath("E:\\a.dat", &out), 0xC000003Au) << "no link: unknown drive";
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(observed.empty());

  ASSERT_EQ(xbox_IoCreateSymbolicLink("\\??\\E:", "\\Device\\Harddisk0\\Partition1"), 0u);
  testing::internal::CaptureStderr();
  out = translate("E:\\a.dat");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.host, slot + "/a.dat");
  EXPECT_EQ(err, "  [PATH] \\Device\\Harddisk0\\Partition1\\a.dat\n");
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0], "\\Device\\Harddisk0\\Partition1\\a.dat");
  EXPECT_EQ(translate("\\??\\e:\\\\b").host, slot + "/b");
  EXPECT_EQ(translate("E:").host, slot);

  std::string rewritten;
  EXPECT_TRUE(xbox_ResolveDriveLink("e:/x\\y", &rewritten));
  EXPECT_EQ(rewritten, "\\Device\\Harddisk0\\Partition1\\x\\y");
}

TEST_F(Paths, ALinkWhoseTargetIsNoKnownPathIsIgnored) {
  ASSERT_EQ(xbox_IoCreateSymbolicLink("\\??\\D:", "\\Device\\Nowhere"), 0u);
  std::string rewritten;
  EXPECT_FALSE(xbox_ResolveDriveLink("D:\\x", &rewritten));
  EXPECT_EQ(translate("D:\\x").host, game + "/x");
}

TEST_F(Paths, RawPartitionDevicesAreTheirImages) {
  testing::internal::CaptureStderr();
  XboxHostPath out = translate("\\device\\harddisk0\\PARTITION2");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.host, save + "/Partition2.img");
  EXPECT_EQ(out.partition, 2);
  EXPECT_TRUE(out.writable);
  EXPECT_EQ(out.missing, 0);
  EXPECT_EQ(err, "  [PATH] \\device\\harddisk0\\PARTITION2 -> partition image\n");
  EXPECT_TRUE(observed.empty());
  std::string image;
  EXPECT_FALSE(xbox_PartitionImagePath("\\Device\\Harddisk0\\Partition12", &image));
  EXPECT_FALSE(xbox_PartitionImagePath("\\Device\\Harddisk0\\Partition1\\", &image));
  EXPECT_EQ(xbox_PartitionSize(1), 0x8CA80000u);
  EXPECT_EQ(xbox_PartitionSize(2), 0x1F400000u);
  for (int n : {3, 4, 5}) EXPECT_EQ(xbox_PartitionSize(n), 0x2EE00000u);
  for (int n : {0, 6, -1}) EXPECT_EQ(xbox_PartitionSize(n), 0u);
}

TEST_F(Paths, EscapesAndUnknownPathsAreRefused) {
  const char *refused[] = {
      "D:\\..\\secret",
      "D:\\media\\..\\..\\x",
      "\\??\\D:\\..",
      "T:\\..\\..\\..\\etc\\passwd",
      "\\Device\\Harddisk0\\Partition3..\\x",  // the rest after the prefix is "..\x"
      "\\Device\\Harddisk0\\Partition1\\..\\x",
      "\\Device\\CdRom0\\a/../../b",
      "/etc/passwd",
      "etc/passwd",
      "\\\\?\\C:\\Windows",
      "Q:\\x",
      "d:media",
      "\\Device\\Harddisk0\\Partition12\\x",
      "\\Device\\CdRom0",
      "",
  };
  testing::internal::CaptureStderr();
  for (const char *guest : refused) {
    XboxHostPath out = {};
    EXPECT_EQ(xbox_TranslatePath(guest, &out), 0xC000003Au) << guest;
  }
  // Refused paths are logged, each once, and never printed as mapped.
  XboxHostPath again;
  EXPECT_EQ(xbox_TranslatePath("Q:\\x", &again), 0xC000003Au);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("  [PATH] "), std::string::npos);
  size_t first = err.find("Unrecognized Xbox path: Q:\\x\n");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(err.find("Unrecognized Xbox path: Q:\\x\n", first + 1), std::string::npos);
  EXPECT_NE(err.find("Xbox path leaves its folder: D:\\..\\secret"), std::string::npos);
  EXPECT_TRUE(observed.empty());
  XboxHostPath out;
  EXPECT_EQ(xbox_TranslatePath(nullptr, &out), 0xC000003Au);
}

TEST_F(Paths, LinksThatLeaveTheirFolderOrLoopAreRefused) {
  ASSERT_EQ(xbox_IoCreateSymbolicLink("\\??\\E:", "\\Device\\Harddisk0\\Partition1\\..\\.."), 0u);
  translate("E:\\x", 0xC000003A);
  // D: -> D:\sub rewrites itself for ever; the chain is cut after four links.
  ASSERT_EQ(xbox_IoCreateSymbolicLink("\\??\\D:", "D:\\sub"), 0u);
  translate("D:\\x", 0xC000003A);
  EXPECT_TRUE(observed.empty());
}

TEST_F(Paths, ALinkChainOfFourIsFollowedAndAFifthLinkIsRefused) {
  // E: -> C: -> Y: -> U: -> Z:, each target a rule path on the next linked drive.
  const char *chain[][2] = {{"\\??\\E:", "C:\\e"}, {"\\??\\C:", "Y:\\c"}, {"\\??\\Y:", "U:\\y"},
                            {"\\??\\U:", "Z:\\u"}};
  for (auto &link : chain) ASSERT_EQ(xbox_IoCreateSymbolicLink(link[0], link[1]), 0u);
  EXPECT_EQ(translate("E:\\x").host, save + "/Cache/u/y/c/e/x");
  ASSERT_EQ(xbox_IoCreateSymbolicLink("\\??\\Z:", "D:\\z"), 0u);
  translate("E:\\x", 0xC000003A);
  EXPECT_EQ(translate("Z:\\x").host, game + "/z/x");
}

TEST_F(Paths, SearchMasksNameEntriesOfOneFolder) {
  for (const char *mask : {"*", "*.xbe", "save?.dat", "..."}) EXPECT_EQ(xbox_PathMaskStatus(mask), 0u) << mask;
  for (const char *mask : {"..\\*", "../*", "sub\\*.dat", "\\*", ".."})
    EXPECT_EQ(xbox_PathMaskStatus(mask), 0xC0000034u) << mask;
}

TEST_F(Paths, NamesRelativeToAnOpenDirectory) {
  int dir_handle = 0, disc_handle = 0;
  XboxHostPath folder = translate("T:\\saves");
  xbox_DirPathRemember(&dir_handle, &folder);
  XboxHostPath disc = translate("D:\\media");
  xbox_DirPathRemember(&disc_handle, &disc);
  observed.clear();

  XboxHostPath out;
  ASSERT_EQ(xbox_HostPathOfObject(&dir_handle, "slot1\\game.sav", &out), 0u);
  EXPECT_EQ(out.host, save + "/TitleData/saves/slot1/game.sav");
  EXPECT_TRUE(out.writable);
  ASSERT_EQ(xbox_HostPathOfObject(&dir_handle, "", &out), 0u);
  EXPECT_EQ(out.host, save + "/TitleData/saves");
  ASSERT_EQ(xbox_HostPathOfObject(&disc_handle, "intro.xmv", &out), 0u);
  EXPECT_FALSE(out.writable);
  EXPECT_TRUE(observed.empty()) << "relative names do not pass the observer";

  EXPECT_EQ(xbox_HostPathOfObject(&dir_handle, "..\\..\\x", &out), 0xC000003Au);
  EXPECT_EQ(xbox_HostPathOfObject(&dir_handle, "a\\..\\..\\x", &out), 0xC000003Au);
  int unknown = 0;
  EXPECT_EQ(xbox_HostPathOfObject(&unknown, "x", &out), 0xC000003Au);
  EXPECT_EQ(xbox_HostPathOfObject(&dir_handle, nullptr, &out), 0xC000003Au);
  // Absolute names ignore the directory.
  ASSERT_EQ(xbox_HostPathOfObject(&dir_handle, "D:\\x", &out), 0u);
  EXPECT_EQ(out.host, game + "/x");
  ASSERT_EQ(xbox_HostPathOfObject(nullptr, "\\??\\T:\\y", &out), 0u);
  EXPECT_EQ(out.host, save + "/TitleData/y");

  xbox_DirPathRemember(&dir_handle, nullptr);
  EXPECT_FALSE(xbox_DirPathLookup(&dir_handle, &out));
  xbox_DirPathRemember(&disc_handle, nullptr);
}

TEST_F(Paths, TheDirectoryPathTableHoldsSixtyFourHandles) {
  int handles[XBOX_DIR_PATH_TABLE_SIZE + 1];
  XboxHostPath folder = translate("T:\\d");
  for (int &h : handles) xbox_DirPathRemember(&h, &folder);
  XboxHostPath out;
  EXPECT_TRUE(xbox_DirPathLookup(&handles[XBOX_DIR_PATH_TABLE_SIZE - 1], &out));
  EXPECT_FALSE(xbox_DirPathLookup(&handles[XBOX_DIR_PATH_TABLE_SIZE], &out));
  xbox_DirPathRemember(&handles[0], nullptr);
  xbox_DirPathRemember(&handles[XBOX_DIR_PATH_TABLE_SIZE], &folder);
  EXPECT_TRUE(xbox_DirPathLookup(&handles[XBOX_DIR_PATH_TABLE_SIZE], &out));
  for (int &h : handles) xbox_DirPathRemember(&h, nullptr);
}

TEST_F(Paths, InitLaysOutTheSaveFolderAndThePartitionTable) {
  for (const char *name : {"TitleData", "UserData", "Cache", "SystemData"})
    EXPECT_TRUE(host_is_directory((save + "/" + name).c_str())) << name;
  for (int n = 1; n <= 5; n++) EXPECT_TRUE(path_exists(save + "/Partition" + std::to_string(n) + ".img"));
  EXPECT_TRUE(host_is_directory(slot.c_str()));
  std::string table = read_text(save + "/Partition0.img");
  ASSERT_EQ(table.size(), 0x800u + 512);
  const unsigned char *s = (const unsigned char *)table.data() + 0x800;
  EXPECT_EQ(std::string((const char *)s, 16), "****PARTINFO****");
  auto u32 = [&](size_t at) { return s[at] | s[at + 1] << 8 | s[at + 2] << 16 | (uint32_t)s[at + 3] << 24; };
  struct Entry {
    const char *name;
    uint32_t first, count;
  } entries[] = {{"XBOX_PART_X     ", 0x400, 0x177000},    {"XBOX_PART_Y     ", 0x177400, 0x177000},
                 {"XBOX_PART_Z     ", 0x2EE400, 0x177000}, {"XBOX_PART_C     ", 0x465400, 0xFA000},
                 {"XBOX_PART_E     ", 0x55F400, 0x465400}};
  for (int i = 0; i < 5; i++) {
    size_t e = 0x30 + 32 * i;
    EXPECT_EQ(std::string((const char *)s + e, 16), entries[i].name);
    EXPECT_EQ(u32(e + 16), 0x80000000u);
    EXPECT_EQ(u32(e + 20), entries[i].first);
    EXPECT_EQ(u32(e + 24), entries[i].count);
    EXPECT_EQ(u32(e + 28), 0u);
  }
  for (size_t i = 0x10; i < 0x30; i++) EXPECT_EQ(s[i], 0) << i;
  for (size_t i = 0xD0; i < 512; i++) EXPECT_EQ(s[i], 0) << i;

  // The rest of the file is kept at the next start.
  write_text(save + "/Partition0.img", "keep" + table.substr(4));
  xbox_PathInit(game.c_str(), save.c_str());
  EXPECT_EQ(read_text(save + "/Partition0.img").substr(0, 4), "keep");
}

TEST_F(Paths, PartitionImagesAreCutAfterTheirLastDataAtTheNextStart) {
  struct Case {
    int partition;
    uint64_t size;
    int64_t last_nonzero;  // -1: zeros only
    uint64_t after;
  } cases[] = {
      {1, 10 << 20, 1000, 1024},
      {2, 10 << 20, -1, 0},
      {3, 3 << 20, (3 << 20) - 1, 3 << 20},       // data up to the end: kept
      {4, (2 << 20) + 700, (1 << 20) + 511, (1 << 20) + 512},  // a multiple of 512 stays
      {5, 5000, 4999, 5000},  // below the file size after rounding up only: not cut
  };
  for (const Case &c : cases) {
    std::string bytes(c.size, '\0');
    if (c.last_nonzero >= 0) bytes[c.last_nonzero] = 'x';
    write_text(save + "/Partition" + std::to_string(c.partition) + ".img", bytes);
  }
  testing::internal::CaptureStderr();
  xbox_PathInit(game.c_str(), save.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  for (const Case &c : cases) {
    std::string image = save + "/Partition" + std::to_string(c.partition) + ".img";
    std::string data = read_text(image);
    EXPECT_EQ(data.size(), c.after) << c.partition;
    if (c.last_nonzero >= 0 && (uint64_t)c.last_nonzero < data.size()) {
      EXPECT_EQ(data[c.last_nonzero], 'x');
    }
  }
  EXPECT_NE(err.find("  [PATH] Partition1.img: 10485760 bytes -> 1024 (the rest was zeros)\n"), std::string::npos);
  EXPECT_NE(err.find("  [PATH] Partition2.img: 10485760 bytes -> 0 (the rest was zeros)\n"), std::string::npos);
  EXPECT_EQ(err.find("Partition3.img"), std::string::npos);
  EXPECT_EQ(err.find("Partition5.img"), std::string::npos);
}

TEST(PathsDefaults, RootsDefaultToTheCurrentFolderAndTheLocalDataFolder) {
  TempDir home;
  const char *old = getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  xbox_SetPartition1Root("");
  xbox_PathInit(nullptr, nullptr);
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(xbox_GameRoot(), host_absolute_path(""));
  EXPECT_EQ(xbox_SaveRoot(), home / "meridantex");
  EXPECT_TRUE(path_exists(home / "meridantex/Partition0.img"));
  EXPECT_TRUE(xbox_Partition1Root().empty());
}

}  // namespace
