// The game-folder check, the case-insensitive executable lookup and the discovery of game files.
#include <gtest/gtest.h>

#include <functional>

#include "app/game_files.h"
#include "fixtures.h"
#include "guest/xbe.h"
#include "host/fs.h"
#include "support/test_support.h"

struct CheckResult {
  bool ok;
  std::string message;
  XbeInfo info;
};

static CheckResult check(const std::string &folder) {
  CheckResult r;
  char message[1024] = "";
  r.ok = check_game_files(folder.c_str(), &r.info, message, sizeof message);
  r.message = message;
  return r;
}

TEST(GameFolderCheck, Table) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> make;
    bool ok;
    std::string message;  // "%s" stands for the folder
    int verdict;
  };
  const Case cases[] = {
      {"executable and a file", [](const std::string &d) { make_game_folder(d); }, true, "", XBE_LAYOUT_MATCHES},
      {"executable and a folder",
       [](const std::string &d) {
         make_game_folder(d, "default.xbe", true);
         make_dirs(d + "/media");
       },
       true, "", XBE_LAYOUT_MATCHES},
      {"upper-case executable", [](const std::string &d) { make_game_folder(d, "DEFAULT.XBE"); }, true, "",
       XBE_LAYOUT_MATCHES},
      {"mixed-case executable", [](const std::string &d) { make_game_folder(d, "Default.Xbe"); }, true, "",
       XBE_LAYOUT_MATCHES},
      {"only the executable", [](const std::string &d) { make_game_folder(d, "default.xbe", true); }, false,
       "%s holds only default.xbe. Pick the whole game, not just default.xbe.", XBE_LAYOUT_MATCHES},
      {"two spellings of the executable only",
       [](const std::string &d) {
         make_game_folder(d, "default.xbe", true);
         write_bytes(d + "/DEFAULT.XBE", sample_xbe());
       },
       false, "%s holds only default.xbe. Pick the whole game, not just default.xbe.", XBE_LAYOUT_MATCHES},
      {"no executable", [](const std::string &d) { write_text(d + "/data.bin", "x"); }, false, "No default.xbe in %s",
       XBE_NOT_XBE},
      {"a folder named default.xbe",
       [](const std::string &d) {
         make_dirs(d + "/default.xbe");
         write_text(d + "/data.bin", "x");
       },
       false, "%s/default.xbe is a folder, not a file", XBE_NOT_XBE},
      {"another game",
       [](const std::string &d) {
         write_bytes(d + "/default.xbe", sample_xbe(0x41430001));
         write_text(d + "/data.bin", "x");
       },
       false, "default.xbe is a different game or region; only the USA release is supported.", XBE_OTHER_GAME},
      {"not an executable",
       [](const std::string &d) {
         write_text(d + "/default.xbe", std::string(400, 'x'));
         write_text(d + "/data.bin", "x");
       },
       false, "not an Xbox executable (no XBEH header)", XBE_NOT_XBE},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::string folder = dir / "game";
    make_dirs(folder);
    c.make(folder);
    CheckResult r = check(folder);
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.message;
    std::string expected = c.message;
    if (size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, folder);
    if (!c.ok) {
      EXPECT_EQ(r.message, expected) << c.what;
    }
    EXPECT_EQ(r.info.verdict, c.verdict) << c.what;
    EXPECT_EQ(r.info.has_more_files, c.ok ? 1 : 0) << c.what;
  }
}

TEST(GameFolderCheck, MissingFolderSaysSo) {
  TempDir dir;
  CheckResult r = check(dir / "nowhere");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "No default.xbe in " + (dir / "nowhere"));
}

TEST(FindEntry, PrefersTheExactNameAndElseAnyCase) {
  TempDir dir;
  write_text(dir / "Default.xbe", "a");
  char path[1024];
  ASSERT_TRUE(host_find_entry(dir.path().c_str(), "default.xbe", path, sizeof path));
  EXPECT_EQ(std::string(path), dir / "Default.xbe");
  write_text(dir / "default.xbe", "b");
  ASSERT_TRUE(host_find_entry(dir.path().c_str(), "default.xbe", path, sizeof path));
  EXPECT_EQ(std::string(path), dir / "default.xbe");
  ASSERT_TRUE(host_find_entry((dir.path() + "/").c_str(), "DEFAULT.XBE", path, sizeof path));
  EXPECT_EQ(read_text(path).size(), 1u);
  EXPECT_FALSE(host_find_entry(dir.path().c_str(), "ts1.xbe", path, sizeof path));
  EXPECT_FALSE(host_find_entry(dir.path().c_str(), "default.xbe", path, 8));  // does not fit
}

TEST(PathJoin, SeparatorOnlyWhereNeeded) {
  char out[32];
  EXPECT_TRUE(path_join(out, sizeof out, "a", "b"));
  EXPECT_STREQ(out, "a/b");
  EXPECT_TRUE(path_join(out, sizeof out, "a/", "b"));
  EXPECT_STREQ(out, "a/b");
  EXPECT_TRUE(path_join(out, sizeof out, "a\\", "b"));
  EXPECT_STREQ(out, "a\\b");
  EXPECT_TRUE(path_join(out, sizeof out, "", "b"));
  EXPECT_STREQ(out, "/b");
  EXPECT_FALSE(path_join(out, 4, "abc", "d"));
}

struct Discovery {
  bool found;
  std::string path;
  bool is_image;
};

static Discovery discover(const std::string &exe, const std::string &data) {
  const char *candidates[] = {exe.c_str(), data.c_str()};
  char out[1024] = "";
  bool is_image = false;
  Discovery d;
  d.found = game_files_discover_in(candidates, 2, out, sizeof out, &is_image);
  d.path = out;
  d.is_image = is_image;
  return d;
}

TEST(Discovery, Table) {
  struct Case {
    const char *what;
    std::function<void(const std::string &exe, const std::string &data)> make;
    const char *expected;  // "exe/..." or "data/...", or null for nothing found
    bool is_image;
  };
  const Case cases[] = {
      {"game folder beside the executable first",
       [](auto exe, auto data) {
         make_game_folder(exe + "/game");
         make_game_folder(data + "/game");
       },
       "exe/game", false},
      {"an unusable one is passed over",
       [](auto exe, auto data) {
         make_game_folder(exe + "/game", "default.xbe", true);
         make_game_folder(data + "/game");
       },
       "data/game", false},
      {"any game folder before an image",
       [](auto exe, auto data) {
         write_text(exe + "/kavo.iso", "");
         make_game_folder(data + "/game");
       },
       "data/game", false},
      {"one image", [](auto exe, auto data) { write_text(exe + "/Kavo.ISO", ""); }, "exe/Kavo.ISO", true},
      {"an xiso", [](auto exe, auto data) { write_text(data + "/k.xiso", ""); }, "data/k.xiso", true},
      {"two images give nothing there",
       [](auto exe, auto data) {
         write_text(exe + "/a.iso", "");
         write_text(exe + "/b.xiso", "");
         write_text(data + "/c.iso", "");
       },
       "data/c.iso", true},
      {"a name of just the extension does not count",
       [](auto exe, auto data) {
         write_text(exe + "/.iso", "");
         write_text(exe + "/.xiso", "");
         write_text(exe + "/x.iso", "");
       },
       "exe/x.iso", true},
      {"nothing",
       [](auto exe, auto data) {
         write_text(exe + "/.iso", "");
         write_text(data + "/a.iso", "");
         write_text(data + "/b.iso", "");
       },
       nullptr, false},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::string exe = dir / "exe", data = dir / "data";
    make_dirs(exe);
    make_dirs(data);
    c.make(exe, data);
    Discovery d = discover(exe, data);
    EXPECT_EQ(d.found, c.expected != nullptr) << c.what;
    if (c.expected) {
      EXPECT_EQ(d.path, dir / c.expected) << c.what;
      EXPECT_EQ(d.is_image, c.is_image) << c.what;
    }
  }
}

TEST(Discovery, EmptyOrUnknownCandidatesArePassedOver) {
  TempDir dir;
  make_game_folder(dir / "game");
  std::string data = dir.path() + "/";
  const char *candidates[] = {nullptr, "", data.c_str()};
  char out[1024];
  bool is_image = true;
  ASSERT_TRUE(game_files_discover_in(candidates, 3, out, sizeof out, &is_image));
  EXPECT_EQ(std::string(out), dir / "game");
  EXPECT_FALSE(is_image);
}
