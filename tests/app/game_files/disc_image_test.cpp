// XDVDFS: finding the volume, walking the directory tree with its limits, and the import into the
// game folder with its failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "app/game_files.h"
#include "app/xdvdfs.h"
#include "fixtures.h"
#include "guest/xbe.h"
#include "host/fs.h"
#include "support/test_support.h"

static void put_u16(Bytes &b, size_t at, uint16_t v) {
  b[at] = (uint8_t)v;
  b[at + 1] = (uint8_t)(v >> 8);
}

struct WalkResult {
  bool ok;
  std::string message;
  std::vector<std::string> paths;  // folders end with "/"
  int32_t entries;
};

static bool record_entry(void *user, const char *path, bool is_folder, uint32_t sector, uint32_t size) {
  ((WalkResult *)user)->paths.push_back(std::string(path) + (is_folder ? "/" : ""));
  return true;
}

static WalkResult walk(const std::string &image_path, XdvdfsEntryFn fn = record_entry) {
  WalkResult r = {};
  char message[512] = "";
  XdvdfsImage *image = xdvdfs_open(image_path.c_str(), message, sizeof message);
  if (!image) {
    r.message = message;
    return r;
  }
  r.ok = xdvdfs_walk(image, fn, &r, message, sizeof message);
  r.message = message;
  r.entries = image->entry_count;
  xdvdfs_close(image);
  return r;
}

// An image of one root table (at sector 33) and further tables at given sectors.
static std::string crafted_image(const TempDir &dir, const Bytes &root, std::vector<XdvdfsWriterChunk> tables = {},
                                 uint32_t root_size = 0) {
  std::string path = dir / "crafted.iso";
  tables.push_back({33 * 2048, root});
  tables.push_back({32 * 2048, xdvdfs_volume_descriptor(33, root_size ? root_size : (uint32_t)root.size())});
  std::string error;
  EXPECT_TRUE(xdvdfs_write_chunks(path, tables, 0, &error)) << error;
  return path;
}

// ---- opening ----

TEST(XdvdfsOpen, FindsTheVolumeAtEachKnownOffset) {
  for (uint64_t offset : {0ull, 0x18300000ull, 0x0FD90000ull, 0x02080000ull}) {
    TempDir dir;
    XdvdfsWriterInput in = game_disc();
    in.volume_offset = offset;
    write_image(in, dir / "disc.iso");
    char message[256];
    XdvdfsImage *image = xdvdfs_open((dir / "disc.iso").c_str(), message, sizeof message);
    ASSERT_NE(image, nullptr) << std::hex << offset << ": " << message;
    EXPECT_EQ(image->volume_offset, offset);
    xdvdfs_close(image);
    // Its sectors count from the volume: the files read back whole.
    char target[1024];
    default_game_folder(target, sizeof target);
    XbeInfo info;
    std::string game = dir / "game";
    ASSERT_TRUE(import_disc_image((dir / "disc.iso").c_str(), game.c_str(), nullptr, nullptr, &info, message,
                                  sizeof message))
        << std::hex << offset << ": " << message;
    EXPECT_EQ(read_bytes(game + "/media/intro.bik"), in.files[1].data);
  }
}

TEST(XdvdfsOpen, RefusesImagesWithoutBothMagics) {
  TempDir dir;
  XdvdfsWriterInput in = game_disc();
  write_image(in, dir / "disc.iso");
  Bytes image = read_bytes(dir / "disc.iso");
  image[0x10000 + 2028] ^= 1;  // second copy broken
  write_bytes(dir / "half.iso", image);
  write_text(dir / "text.iso", std::string(0x20000, 'x'));
  write_text(dir / "short.iso", "MICROSOFT*XBOX*MEDIA");
  for (const char *name : {"half.iso", "text.iso", "short.iso"}) {
    char message[256];
    EXPECT_EQ(xdvdfs_open((dir / name).c_str(), message, sizeof message), nullptr) << name;
    EXPECT_STREQ(message, "not an Xbox disc image (no XDVDFS volume found)") << name;
  }
  char message[256];
  EXPECT_EQ(xdvdfs_open((dir / "missing.iso").c_str(), message, sizeof message), nullptr);
  EXPECT_EQ(std::string(message).rfind("cannot open " + (dir / "missing.iso") + ": ", 0), 0u) << message;
}

TEST(XdvdfsOpen, ReadsFileDataBeyondFourGibibytes) {
  TempDir dir;
  XdvdfsWriterInput in;
  in.volume_offset = 0x18300000;
  in.first_data_sector = 0x200000;  // 4 GiB into the volume
  in.files.push_back({"default.xbe", sample_xbe()});
  in.files.push_back({"far.bin", pattern_bytes(10000, 9)});
  write_image(in, dir / "big.iso");
  ASSERT_GT(std::filesystem::file_size(dir / "big.iso"), 0x100000000ull);
  char message[256];
  XdvdfsImage *image = xdvdfs_open((dir / "big.iso").c_str(), message, sizeof message);
  ASSERT_NE(image, nullptr) << message;
  // default.xbe sits at the first data sector, far.bin right after it.
  uint32_t far_sector = 0x200000 + (uint32_t)((in.files[0].data.size() + 2047) / 2048);
  std::string target = dir / "far.out";
  ASSERT_TRUE(xdvdfs_extract_file(image, far_sector, 10000, target.c_str(), nullptr, nullptr, message, sizeof message))
      << message;
  xdvdfs_close(image);
  EXPECT_EQ(read_bytes(target), in.files[1].data);
}

// ---- walking ----

TEST(XdvdfsWalk, VisitsRightSubtreesFirstAndFolderContentsAtOnce) {
  TempDir dir;
  XdvdfsWriterInput in;
  for (const char *p : {"a", "b/x", "b/y", "c"}) in.files.push_back({p, {1}});
  write_image(in, dir / "disc.iso");
  WalkResult r = walk(dir / "disc.iso");
  ASSERT_TRUE(r.ok) << r.message;
  // Root tree: b at the root, a left, c right. Folder b: y at its root, x left.
  EXPECT_EQ(r.paths, (std::vector<std::string>{"b/", "b/y", "b/x", "c", "a"}));
}

TEST(XdvdfsWalk, StopsWhenTheCallbackSaysSo) {
  TempDir dir;
  write_image(game_disc(), dir / "disc.iso");
  WalkResult r = walk(dir / "disc.iso", [](void *user, const char *path, bool, uint32_t, uint32_t) {
    ((WalkResult *)user)->paths.push_back(path);
    return false;
  });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.paths.size(), 1u);
}

TEST(XdvdfsWalk, SkipsGapsAndEntriesPastTheEnd) {
  TempDir dir;
  Bytes root(2048, 0xFF);
  // Entry "a" at 0: left points at the end of the table, right at 16, which is 0xFF padding.
  put_u16(root, 0, 2048 / 4);
  put_u16(root, 2, 16 / 4);
  memset(&root[4], 0, 8);
  root[12] = 0;
  root[13] = 1;
  root[14] = 'a';
  WalkResult r = walk(crafted_image(dir, root));
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.paths, (std::vector<std::string>{"a"}));
  // An empty root table (all padding) has no entries.
  r = walk(crafted_image(dir, Bytes(2048, 0xFF)));
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.paths.empty());
}

TEST(XdvdfsWalk, RefusesBadTrees) {
  // Each case makes the root table (and sometimes more) and names the message.
  struct Case {
    const char *what;
    std::function<std::string(const TempDir &)> make;
    const char *message;
  };
  auto entry = [](Bytes &t, size_t at, uint16_t left, uint16_t right, uint32_t sector, uint32_t size, uint8_t attr,
                  const std::string &name) {
    put_u16(t, at, left);
    put_u16(t, at + 2, right);
    for (int i = 0; i < 4; i++) t[at + 4 + i] = (uint8_t)(sector >> (8 * i)), t[at + 8 + i] = (uint8_t)(size >> (8 * i));
    t[at + 12] = attr;
    t[at + 13] = (uint8_t)name.size();
    memcpy(&t[at + 14], name.data(), std::min(name.size(), t.size() - at - 14));
  };
  const Case cases[] = {
      {"a name past the end",
       [&](const TempDir &d) {
         Bytes t(2048, 0xFF);
         entry(t, 0, 0, (2048 - 16) / 4, 0, 0, 0, "a");
         entry(t, 2048 - 16, 0, 0, 0, 0, 0, "abcdefghij");
         return crafted_image(d, t);
       },
       "disc image directory is truncated"},
      {"a loop inside a table",
       [&](const TempDir &d) {
         Bytes t(2048, 0xFF);
         // a -> b -> c -> b again (offset 0 means "none", so the loop goes through b).
         entry(t, 0, 0, 16 / 4, 0, 0, 0, "a");
         entry(t, 16, 32 / 4, 0, 0, 0, 0, "b");
         entry(t, 32, 16 / 4, 0, 0, 0, 0, "c");
         return crafted_image(d, t);
       },
       "disc image directory is malformed"},
      {"a folder that holds itself",
       [&](const TempDir &d) {
         Bytes t(2048, 0xFF);
         entry(t, 0, 0, 0, 33, 2048, 0x10, "loop");
         return crafted_image(d, t);
       },
       "disc image directory is malformed"},
      {"a table above 16 MiB",
       [&](const TempDir &d) {
         Bytes t(2048, 0xFF);
         entry(t, 0, 0, 0, 40, 0x1000001, 0x10, "big");
         return crafted_image(d, t);
       },
       "disc image directory is malformed"},
      {"a table past the end of the image",
       [&](const TempDir &d) {
         Bytes t(2048, 0xFF);
         entry(t, 0, 0, 0, 1000, 2048, 0x10, "far");
         return crafted_image(d, t);
       },
       "cannot read disc image: "},
      {"one large table read again and again",
       [&](const TempDir &d) {
         // Four folders share one 16 MiB table (a gap at its root): 64 MiB and more in all.
         Bytes t(2048, 0xFF);
         entry(t, 0, 16 / 4, 0, 40, 0x1000000, 0x10, "d1");
         entry(t, 16, 32 / 4, 0, 40, 0x1000000, 0x10, "d2");
         entry(t, 32, 48 / 4, 0, 40, 0x1000000, 0x10, "d3");
         entry(t, 48, 0, 0, 40, 0x1000000, 0x10, "d4");
         return crafted_image(d, t, {{40 * 2048, Bytes(2048, 0xFF)}, {40 * 2048 + 0x1000000 - 1, {0}}});
       },
       "disc image directories are too large"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    WalkResult r = walk(c.make(dir));
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << c.what << ": " << r.message;
  }
}

TEST(XdvdfsWalk, ThreeSharedLargeTablesAreStillRead) {
  TempDir dir;
  Bytes t = xdvdfs_build_table({{"d1", 0x10, 40, 0x1000000}, {"d2", 0x10, 40, 0x1000000}, {"d3", 0x10, 40, 0x1000000}});
  WalkResult r = walk(crafted_image(dir, t, {{40 * 2048, Bytes(2048, 0xFF)}, {40 * 2048 + 0x1000000 - 1, {0}}}));
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.paths.size(), 3u);
}

TEST(XdvdfsWalk, UnsafeNames) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {{"", false},      {".", false},         {"..", false},        {"a/b", false},
                        {"a\\b", false},  {"c:d", false},       {"x\x01", false},     {std::string("a\0b", 3), false},
                        {"...", true},    {".hidden", true},    {"caf\xE9", true},    {"a b", true},
                        {"..x", true}};
  for (const Case &c : cases) {
    EXPECT_EQ(xdvdfs_safe_name(c.name.data(), c.name.size()), c.safe) << c.name;
    TempDir dir;
    Bytes t = xdvdfs_build_table({{"ok", 0, 0, 0}, {c.name, 0, 0, 0}});
    WalkResult r = walk(crafted_image(dir, t));
    EXPECT_EQ(r.ok, c.safe) << c.name;
    if (!c.safe) {
      EXPECT_EQ(r.message, "disc image contains an unsafe file name") << c.name;
    }
  }
}

TEST(XdvdfsWalk, DepthAndPathLimits) {
  struct Case {
    int depth;
    size_t name_length;
    const char *message;  // null: the walk succeeds
  };
  const Case cases[] = {{32, 1, nullptr},
                        {33, 1, "disc image directory is malformed"},
                        {5, 200, nullptr},  // 1004 characters with the file's name
                        {6, 200, "disc image holds a path longer than 1023 characters"}};
  for (const Case &c : cases) {
    TempDir dir;
    XdvdfsWriterInput in;
    std::string path;
    for (int i = 0; i < c.depth; i++) path += std::string(c.name_length, 'd') + "/";
    in.files.push_back({path + "f", {1}});
    write_image(in, dir / "deep.iso");
    WalkResult r = walk(dir / "deep.iso");
    EXPECT_EQ(r.ok, c.message == nullptr) << c.depth << " " << c.name_length << ": " << r.message;
    if (c.message) {
      EXPECT_EQ(r.message, c.message);
    }
  }
}

TEST(XdvdfsWalk, TwoHundredThousandEntriesAndNoMore) {
  // 20 folders of 9999 files each: 200000 entries; one more file at the root makes 200001.
  for (bool one_more : {false, true}) {
    TempDir dir;
    XdvdfsWriterInput in;
    in.files.reserve(200001);
    for (int f = 0; f < 20; f++)
      for (int i = 0; i < 9999; i++) {
        char path[32];
        snprintf(path, sizeof path, "d%02d/f%04d", f, i);
        in.files.push_back({path, {}});
      }
    if (one_more) in.files.push_back({"extra", {}});
    write_image(in, dir / "many.iso");
    static int counted;
    counted = 0;
    WalkResult r = walk(dir / "many.iso", [](void *, const char *, bool, uint32_t, uint32_t) {
      counted++;
      return true;
    });
    EXPECT_EQ(r.ok, !one_more) << r.message;
    if (one_more) {
      EXPECT_EQ(r.message, "disc image has too many files");
    } else {
      EXPECT_EQ(counted, 200000);
    }
  }
}

// ---- removing a tree ----

TEST(RemoveTree, RemovesLinksWithoutFollowingThem) {
  TempDir dir;
  std::string outside = dir / "outside";
  make_dirs(outside + "/inner");
  write_text(outside + "/keep.txt", "keep");
  write_text(outside + "/inner/keep2.txt", "keep");
  std::string tree = dir / "tree";
  make_dirs(tree + "/a/b");
  write_text(tree + "/a/b/f", "x");
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree + "/filelink").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nothing").c_str(), (tree + "/dangling").c_str()), 0);
  EXPECT_TRUE(remove_tree(tree.c_str()));
  EXPECT_FALSE(path_exists(tree));
  EXPECT_EQ(read_text(outside + "/keep.txt"), "keep");
  EXPECT_EQ(read_text(outside + "/inner/keep2.txt"), "keep");
  EXPECT_TRUE(remove_tree(tree.c_str()));  // nothing there
  // A link given as the tree itself is removed, not emptied.
  ASSERT_EQ(symlink(outside.c_str(), tree.c_str()), 0);
  EXPECT_TRUE(remove_tree(tree.c_str()));
  EXPECT_FALSE(host_is_symlink(tree.c_str()));
  EXPECT_EQ(read_text(outside + "/keep.txt"), "keep");
}

// ---- the import ----

struct ImportResult {
  bool ok;
  std::string message;
  XbeInfo info;
  std::vector<double> fractions;
  std::vector<std::string> files;
};

struct Progress {
  ImportResult *result;
  std::function<void(double)> hook;
};

static void record_progress(void *user, double fraction, const char *file) {
  Progress *p = (Progress *)user;
  p->result->fractions.push_back(fraction);
  if (p->result->files.empty() || p->result->files.back() != file) p->result->files.push_back(file);
  if (p->hook) p->hook(fraction);
}

static ImportResult import(const std::string &image, const std::string &target, std::function<void(double)> hook = {}) {
  ImportResult r;
  Progress p = {&r, hook};
  char message[1024] = "";
  r.ok = import_disc_image(image.c_str(), target.c_str(), record_progress, &p, &r.info, message, sizeof message);
  r.message = message;
  return r;
}

static const std::vector<std::string> disc_tree = {"default.xbe", "empty.dat", "media/", "media/intro.bik",
                                                   "media/sub/", "media/sub/level1.dat", "saves/"};

TEST(Import, CopiesTheWholeDiscWithDefaultXbeFirstAndExactProgress) {
  TempDir dir;
  XdvdfsWriterInput in = game_disc();
  write_image(in, dir / "disc.iso");
  std::string game = dir / "game";
  ImportResult r = import(dir / "disc.iso", game);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(list_tree(game), disc_tree);
  EXPECT_EQ(read_bytes(game + "/default.xbe"), in.files[0].data);
  EXPECT_EQ(read_bytes(game + "/media/intro.bik"), in.files[1].data);
  EXPECT_EQ(read_bytes(game + "/media/sub/level1.dat"), in.files[2].data);
  EXPECT_EQ(read_bytes(game + "/empty.dat").size(), 0u);
  EXPECT_FALSE(path_exists(game + ".partial"));
  EXPECT_FALSE(path_exists(game + ".old"));
  EXPECT_EQ(r.info.verdict, XBE_LAYOUT_MATCHES);
  EXPECT_EQ(r.info.has_more_files, 1);
  EXPECT_EQ(r.info.title_id, 0x4A4B0031u);
  // Progress: default.xbe's share first, rising in pieces of at most 1 MiB, 1.0 at the end.
  double total = 0;
  for (auto &f : in.files) total += (double)f.data.size();
  ASSERT_FALSE(r.fractions.empty());
  EXPECT_DOUBLE_EQ(r.fractions.front(), (double)in.files[0].data.size() / total);
  EXPECT_DOUBLE_EQ(r.fractions.back(), 1.0);
  for (size_t i = 1; i < r.fractions.size(); i++) {
    EXPECT_GE(r.fractions[i], r.fractions[i - 1]);
    EXPECT_LE((r.fractions[i] - r.fractions[i - 1]) * total, 1048576.0 + 1e-3);
  }
  EXPECT_EQ(r.files.front(), "default.xbe");
  EXPECT_GE(r.fractions.size(), 4u + 3u);  // the movie alone is four pieces
}

TEST(Import, ReplacesThePreviousGameAndALeftoverPartialFolder) {
  TempDir dir;
  write_image(game_disc(), dir / "disc.iso");
  std::string game = dir / "game";
  make_game_folder(game);
  write_text(game + "/old-save.txt", "old");
  make_dirs(game + ".partial/junk");
  ImportResult r = import(dir / "disc.iso", game);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(list_tree(game), disc_tree);
  EXPECT_FALSE(path_exists(game + ".partial"));
  EXPECT_FALSE(path_exists(game + ".old"));
}

TEST(Import, FailuresLeaveThePreviousGameAsItWas) {
  struct Case {
    const char *what;
    std::function<void(XdvdfsWriterInput &)> disc;
    std::function<void(const std::string &image)> damage;  // after writing
    const char *message;                                  // the start of it; "%s" is the game folder
  };
  const Case cases[] = {
      {"another game", [](XdvdfsWriterInput &in) { in = game_disc(0x4D530002); }, nullptr,
       "This disc is a different game or region; only the USA release is supported."},
      {"default.xbe only in a folder", [](XdvdfsWriterInput &in) { in.files[0].path = "media/default.xbe"; }, nullptr,
       "This disc image has no default.xbe."},
      {"an empty disc",
       [](XdvdfsWriterInput &in) {
         in.files.clear();
         in.folders.clear();
       },
       nullptr, "This disc image has no default.xbe."},
      {"not an executable", [](XdvdfsWriterInput &in) { in.files[0].data = Bytes(500, 'x'); }, nullptr,
       "not an Xbox executable (no XBEH header)"},
      {"an image cut short",
       [](XdvdfsWriterInput &in) {}, [](const std::string &image) {
         std::filesystem::resize_file(image, std::filesystem::file_size(image) - 4096);
       },
       "disc image ended early: "},
      {"an unsafe name deep down", [](XdvdfsWriterInput &in) { in.files.push_back({"media/sub/..", {1}}); }, nullptr,
       "disc image contains an unsafe file name"},
      {"a disc of only default.xbe",
       [](XdvdfsWriterInput &in) {
         in.files.resize(1);
         in.folders.clear();
       },
       nullptr, "%s holds only default.xbe. Pick the whole game, not just default.xbe."},
  };
  for (const Case &c : cases) {
    TempDir dir;
    XdvdfsWriterInput in = game_disc();
    c.disc(in);
    write_image(in, dir / "disc.iso");
    if (c.damage) c.damage(dir / "disc.iso");
    std::string game = dir / "game";
    make_game_folder(game);
    write_text(game + "/save.txt", "mine");
    std::vector<std::string> before = list_tree(game);
    ImportResult r = import(dir / "disc.iso", game);
    EXPECT_FALSE(r.ok) << c.what;
    std::string expected = c.message;
    if (size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, game);
    EXPECT_EQ(r.message.rfind(expected, 0), 0u) << c.what << ": " << r.message;
    EXPECT_EQ(list_tree(game), before) << c.what;
    EXPECT_EQ(read_text(game + "/save.txt"), "mine") << c.what;
    EXPECT_FALSE(path_exists(game + ".partial")) << c.what;
    EXPECT_FALSE(path_exists(game + ".old")) << c.what;
  }
}

TEST(Import, AFailedFinalRenameRestoresThePreviousGame) {
  TempDir dir;
  // z.bin is copied last (default.xbe went first), so its last piece ends the copying.
  XdvdfsWriterInput in;
  in.files.push_back({"default.xbe", sample_xbe()});
  in.files.push_back({"z.bin", pattern_bytes(5000, 3)});
  write_image(in, dir / "disc.iso");
  std::string game = dir / "game";
  make_game_folder(game);
  write_text(game + "/save.txt", "mine");
  std::vector<std::string> before = list_tree(game);
  // At the last piece (reported just below 1 until the import is done) the extraction folder is
  // taken away, so moving it into place fails.
  std::string partial = game + ".partial", stolen = dir / "stolen";
  ImportResult r = import(dir / "disc.iso", game, [&](double fraction) {
    if (fraction >= 0.999 && !path_exists(stolen)) std::filesystem::rename(partial, stolen);
  });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("cannot move the game into " + game + ": ", 0), 0u) << r.message;
  EXPECT_EQ(list_tree(game), before);
  EXPECT_FALSE(path_exists(game + ".old"));
}

TEST(Import, APreviousGameLeftAsideByAnInterruptedSwapIsKept) {
  TempDir dir;
  XdvdfsWriterInput in = game_disc();
  in.files.resize(1);
  in.folders.clear();
  write_image(in, dir / "disc.iso");
  std::string game = dir / "game";
  make_game_folder(game + ".old");  // the swap stopped after moving the old game aside
  ImportResult r = import(dir / "disc.iso", game);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(path_exists(game + "/data.bin"));
  EXPECT_FALSE(path_exists(game + ".old"));
}
