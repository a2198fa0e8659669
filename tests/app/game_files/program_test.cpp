// The program's one-shot modes on game files: --import-iso and --check, end to end.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "support/test_support.h"

static std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

static void expect_check_report(const std::string &out, const std::string &folder) {
  std::vector<std::string> lines = lines_of(out);
  ASSERT_GE(lines.size(), 7u) << out;
  EXPECT_EQ(lines[0], "game folder : " + folder);
  EXPECT_EQ(lines[1], "title       : Tessarin Kavo (4A4B0031)");
  EXPECT_EQ(lines[2], "verdict     : Tessarin Kavo (USA), layout matches but this exact dump has not been seen before");
  EXPECT_EQ(lines[3].rfind("xbe sha256  : ", 0), 0u);
  EXPECT_EQ(lines[3].size(), 14u + 64u);
  EXPECT_EQ(lines[4].rfind("image sha256: ", 0), 0u);
  EXPECT_EQ(lines[4].size(), 14u + 64u);
  EXPECT_NE(lines[3].substr(14), lines[4].substr(14));
  EXPECT_EQ(lines[5], "entry point : 0x00011000");
  EXPECT_EQ(lines[6], "XDK build   : 5849");
}

TEST(ProgramGameFiles, ImportThenCheck) {
  ProgramSandbox box;
  TempDir images;
  write_image(game_disc(), images / "good.iso");
  ProgramRun run = box.run({"--import-iso", images / "good.iso"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // A first start keeps its data beside the executable.
  std::string game = box.exe_folder() + "/game";
  expect_check_report(run.out, game);
  EXPECT_NE(run.out.find("Imported " + (images / "good.iso") + ".\nThe game files are in " + game +
                         "\nStart Kavo Recomp to play.\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("\rimporting 100%\n"), std::string::npos) << run.err;
  EXPECT_EQ(list_tree(game).size(), 7u);
  EXPECT_NE(read_text(box.exe_folder() + "/kavorecomp.ini").find("\ngame_dir=" + game + "\n"), std::string::npos);

  run = box.run({"--check"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  expect_check_report(run.out, game);
  EXPECT_EQ(lines_of(run.out).size(), 7u) << run.out;

  // An image of another game is refused and the imported game stays.
  XdvdfsWriterInput other = game_disc(0x4D530002);
  other.files.push_back({"other.txt", {1, 2, 3}});
  write_image(other, images / "other.iso");
  std::vector<std::string> before = list_tree(game);
  run = box.run({"--import-iso", images / "other.iso"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "Import failed: This disc is a different game or region; only the USA release is supported.\n");
  EXPECT_EQ(list_tree(game), before);
  EXPECT_NE(read_text(box.exe_folder() + "/kavorecomp.ini").find("\ngame_dir=" + game + "\n"), std::string::npos);
}

TEST(ProgramGameFiles, ImportOfANonImageFails) {
  ProgramSandbox box;
  TempDir images;
  write_text(images / "notes.iso", std::string(100000, 'n'));
  ProgramRun run = box.run({"--import-iso", images / "notes.iso"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "Import failed: not an Xbox disc image (no XDVDFS volume found)\n");
  EXPECT_FALSE(path_exists(box.exe_folder() + "/game"));
  EXPECT_FALSE(path_exists(box.exe_folder() + "/game.partial"));
}

TEST(ProgramGameFiles, CheckFindsTheExecutableWhateverItsCase) {
  ProgramSandbox box;
  TempDir games;
  std::string folder = games / "Kavo";
  make_game_folder(folder, "DEFAULT.XBE");
  ProgramRun run = box.run({"--check", "--game-dir", folder});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  expect_check_report(run.out, folder);

  std::string only = games / "only";
  make_game_folder(only, "default.xbe", true);
  run = box.run({"--check", "--game-dir", only});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("no usable game files: " + only +
                         " holds only default.xbe. Pick the whole game, not just default.xbe.\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
}
