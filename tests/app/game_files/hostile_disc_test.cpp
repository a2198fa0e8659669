// Disc images that loop or point outside themselves: each is refused with a clear message before
// anything is copied, and the game folder stays as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/game_files.h"
#include "fixtures.h"
#include "guest/xbe.h"
#include "support/test_support.h"

namespace {

const uint32_t kRoot = 33, kMedia = 34, kData = 40;

// A root table at sector 33 with default.xbe at sector 40 and the given entries, a "media" table
// at sector 34 with its own entries, and the file of `file_size` bytes.
std::string crafted_disc(const TempDir &dir, std::vector<XdvdfsWriterEntry> root, std::vector<XdvdfsWriterEntry> media,
                         uint64_t file_size = 0) {
  Bytes xbe = sample_xbe();
  root.push_back({"default.xbe", 0, kData, (uint32_t)xbe.size()});
  Bytes media_table = xdvdfs_build_table(media);
  root.push_back({"media", XDVDFS_WRITER_FOLDER, kMedia, (uint32_t)media_table.size()});
  Bytes root_table = xdvdfs_build_table(root);
  std::string path = dir / "crafted.iso";
  std::string error;
  EXPECT_TRUE(xdvdfs_write_chunks(path,
                                  {{32 * 2048, xdvdfs_volume_descriptor(kRoot, (uint32_t)root_table.size())},
                                   {kRoot * 2048, root_table},
                                   {kMedia * 2048, media_table},
                                   {kData * 2048, xbe}},
                                  file_size, &error))
      << error;
  return path;
}

}  // namespace

TEST(HostileDisc, LoopsAndEntriesOutsideTheImageAreRefusedBeforeAnythingIsCopied) {
  const uint32_t far = 1u << 30;  // a sector 2 TiB into a small image
  const struct {
    const char *what;
    std::vector<XdvdfsWriterEntry> root, media;
    const char *message;
  } cases[] = {
      {"a folder that holds its parent", {}, {{"up", XDVDFS_WRITER_FOLDER, kRoot, 2048}},
       "disc image directory is malformed (the folder media/up contains itself)"},
      {"a folder that holds itself", {}, {{"again", XDVDFS_WRITER_FOLDER, kMedia, 2048}},
       "disc image directory is malformed (the folder media/again contains itself)"},
      {"a folder table inside the root's", {{"inner", XDVDFS_WRITER_FOLDER, kRoot, 16}}, {},
       "disc image directory is malformed (the folder inner contains itself)"},
      {"a file past the end", {}, {{"movie.bik", 0, far, 4096}},
       "disc image ended early: media/movie.bik lies past its end"},
      {"a file that runs past the end", {{"z.bin", 0, kData + 1000, 1u << 31}}, {},
       "disc image ended early: z.bin lies past its end"},
      {"a folder table past the end", {}, {{"deep", XDVDFS_WRITER_FOLDER, far, 2048}},
       "cannot read disc image: the table of media/deep lies past its end"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string image = crafted_disc(dir, c.root, c.media);
    std::string game = dir / "game";
    make_game_folder(game);
    std::vector<std::string> before = list_tree(game);
    int progress_calls = 0;
    XbeInfo info;
    char message[512] = "";
    EXPECT_FALSE(import_disc_image(image.c_str(), game.c_str(), [](void *n, double, const char *) { ++*(int *)n; },
                                   &progress_calls, &info, message, sizeof message));
    EXPECT_STREQ(message, c.message);
    EXPECT_EQ(progress_calls, 0);
    EXPECT_EQ(list_tree(game), before);
    for (const char *left : {".partial", ".old", ".swap"}) EXPECT_FALSE(path_exists(game + left)) << left;
  }
}

TEST(HostileDisc, AnEmptyFileMayStartAnywhere) {
  // No byte of it is read, so a start sector past the image's end does no harm.
  TempDir dir;
  std::string image = crafted_disc(dir, {{"empty.dat", 0, 1u << 30, 0}}, {{"more.bin", 0, kData, 100}});
  std::string game = dir / "game";
  XbeInfo info;
  char message[512] = "";
  ASSERT_TRUE(import_disc_image(image.c_str(), game.c_str(), nullptr, nullptr, &info, message, sizeof message))
      << message;
  EXPECT_TRUE(path_exists(game + "/empty.dat"));
}

TEST(HostileDisc, TheProgramSaysWhyAndExitsWithOne) {
  ProgramSandbox box;
  std::string game = box.exe_folder() + "/game";
  write_text(box.exe_folder() + "/portable.txt", "portable\n");
  make_game_folder(game);
  std::vector<std::string> before = list_tree(game);
  TempDir dir;
  std::string image = crafted_disc(dir, {}, {{"up", XDVDFS_WRITER_FOLDER, kRoot, 2048}});
  ProgramRun run = box.run({"--import-iso", image});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("Import failed: disc image directory is malformed (the folder media/up contains itself)\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(list_tree(game), before);
}
