// Hostile files where the program reads its own: executables, the settings file and launch data,
// and what the import tells while it runs on them.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/boot.h"
#include "app/game_files.h"
#include "app/launch.h"
#include "app/settings.h"
#include "app/xdvdfs.h"
#include "fixtures.h"
#include "guest/program_table.h"
#include "guest/sha256.h"
#include "guest/xbe.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> log_lines;
void capture_log(void *, int, SDL_LogPriority, const char *message) { log_lines.push_back(message); }

bool logged(const std::string &line) {
  for (const std::string &l : log_lines)
    if (l == line) return true;
  return false;
}

std::string all_log() {
  std::string text;
  for (const std::string &l : log_lines) text += l + "\n";
  return text;
}

// A data folder of its own (the executable folder holds portable.txt), the log captured.
class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir / "portable.txt", "");
    settings_test_reset((dir.path() + "/").c_str(), nullptr);
    log_lines.clear();
    SDL_LogSetOutputFunction(capture_log, nullptr);
  }
  void TearDown() override { settings_test_reset((dir.path() + "/").c_str(), nullptr); }
  std::string ini() const { return dir / "kavorecomp.ini"; }
  TempDir dir;
  char game_dir[SETTINGS_PATH_MAX] = "";
};

// ---- the executable ----

TEST_F(BadInput, TheGameFolderCheckSaysWhatIsWrongWithDefaultXbe) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> make;
    std::string message;  // "%s" stands for the folder
  } cases[] = {
      {"cut inside its header", [](const std::string &x) { write_text(x, "XBEH" + std::string(196, '\0')); },
       "truncated Xbox executable (200 bytes, shorter than its 376-byte header)"},
      {"larger than the console's memory",
       [](const std::string &x) { make_sparse(x, XBE_FILE_MAX + 1, "XBEH"); },
       "%s/default.xbe is too large to be an Xbox executable (67108865 bytes, more than 64 MiB)"},
      {"a link to /dev/zero", [](const std::string &x) { ASSERT_EQ(symlink("/dev/zero", x.c_str()), 0); },
       "%s/default.xbe is not a regular file"},
      {"a folder", [](const std::string &x) { make_dirs(x); }, "%s/default.xbe is a folder, not a file"},
  };
  for (const Case &c : cases) {
    TempDir game;
    write_text(game / "data.bin", "x");
    c.make(game / "default.xbe");
    XbeInfo info;
    char message[1024] = "";
    EXPECT_FALSE(check_game_files(game.path().c_str(), &info, message, sizeof message)) << c.what;
    std::string expected = c.message;
    if (size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, game.path());
    EXPECT_EQ(message, expected) << c.what;
    EXPECT_EQ(info.verdict, XBE_NOT_XBE) << c.what;
  }
}

TEST_F(BadInput, TheCheckDoesNotWaitOnAPipeNamedDefaultXbe) {
  TempDir game;
  write_text(game / "data.bin", "x");
  PipeWithLateWriter pipe(game / "default.xbe");
  ASSERT_TRUE(pipe.ok());
  XbeInfo info;
  char message[1024] = "";
  EXPECT_FALSE(check_game_files(game.path().c_str(), &info, message, sizeof message));
  EXPECT_EQ(std::string(message), game / "default.xbe" + " is not a regular file");
}

// The whole-file digest made while reading is the digest of the file's bytes.
TEST_F(BadInput, TheDigestMadeWhileReadingIsTheFilesDigest) {
  TempDir game;
  make_game_folder(game.path());
  Bytes bytes = read_bytes(game / "default.xbe");
  XbeInfo info;
  char message[1024] = "";
  ASSERT_TRUE(check_game_files(game.path().c_str(), &info, message, sizeof message)) << message;
  uint8_t expected[32];
  sha256(bytes.data(), bytes.size(), expected);
  EXPECT_EQ(memcmp(info.xbe_sha256, expected, 32), 0);
  XbeInfo parsed;
  ASSERT_TRUE(parse_xbe(bytes.data(), bytes.size(), &parsed, message, sizeof message));
  EXPECT_EQ(memcmp(info.image_sha256, parsed.image_sha256, 32), 0);
}

// The boot reads the second program's executable, which the start-up check never looked at.
TEST_F(BadInput, TheBootRefusesAPipeInPlaceOfTheSecondExecutable) {
  make_game_folder(dir / "game");
  PipeWithLateWriter pipe(dir / "game/ts1.xbe");
  ASSERT_TRUE(pipe.ok());
  program_set_expected_digest(1, std::string(64, '0').c_str());
  XbeInfo info = {};
  EXPECT_EQ(boot_program((dir / "game").c_str(), &info, false, 1, nullptr), 1);
  program_set_expected_digest(1, nullptr);
  EXPECT_TRUE(logged(dir / "game/ts1.xbe" + " is not a regular file")) << all_log();
}

// ---- launch data ----

TEST_F(BadInput, LaunchDataIsOnePageOfARegularFile) {
  PipeWithLateWriter pipe(dir / "pipe.bin");
  ASSERT_TRUE(pipe.ok());
  write_text(dir / "large.bin", std::string(LAUNCH_PAGE_SIZE + 1, 'x'));
  EXPECT_FALSE(launch_data_load((dir / "pipe.bin").c_str()));
  EXPECT_FALSE(launch_data_load((dir / "large.bin").c_str()));
  EXPECT_TRUE(logged("launch: no launch data in " + dir / "pipe.bin" + ": " + dir / "pipe.bin" +
                     " is not a regular file"))
      << all_log();
  EXPECT_TRUE(logged("launch: no launch data in " + dir / "large.bin" + ": " + dir / "large.bin" +
                     " is too large to be launch data (4097 bytes, more than 4 KiB)"))
      << all_log();
  EXPECT_TRUE(path_exists(dir / "large.bin"));
}

// ---- the settings file ----

TEST_F(BadInput, ALineWithANulIsSkippedAndTheRestIsRead) {
  static const char text[] = "msaa=4\nfxaa=1\0junk\r\nrender_scale=3\ngame_dir=/games/kavo\n";
  write_text(ini(), std::string(text, sizeof text - 1));
  ASSERT_TRUE(settings_load(game_dir));
  EXPECT_EQ(settings_get()->msaa, 4);
  EXPECT_EQ(settings_get()->fxaa, 0);
  EXPECT_EQ(settings_get()->render_scale, 6);
  EXPECT_STREQ(game_dir, "/games/kavo");
  EXPECT_TRUE(logged("settings: line 2 of kavorecomp.ini holds a NUL byte; it is skipped")) << all_log();
}

// The save reads the stored game folder past a NUL too, so it is not lost.
TEST_F(BadInput, TheSaveKeepsAGameFolderStoredAfterANul) {
  static const char text[] = "\0\ngame_dir=/games/kavo\n";
  write_text(ini(), std::string(text, sizeof text - 1));
  ASSERT_TRUE(settings_save());
  EXPECT_NE(read_text(ini()).find("\ngame_dir=/games/kavo\n"), std::string::npos) << read_text(ini());
}

TEST_F(BadInput, APathTooLongForItsBufferIsIgnored) {
  std::string longest(SETTINGS_PATH_MAX - 1, 'd'), too_long(SETTINGS_PATH_MAX, 'd');
  write_text(ini(), "game_dir=" + longest + "\nlsfg_dll=" + too_long + "\n");
  ASSERT_TRUE(settings_load(game_dir));
  EXPECT_EQ(std::string(game_dir), longest);
  EXPECT_STREQ(settings_get()->lsfg_dll, "");
  EXPECT_TRUE(logged("settings: the lsfg_dll value is 1024 characters long, more than the 1023 a path may have; it "
                     "is ignored"))
      << all_log();

  write_text(ini(), "game_dir=" + too_long + "\n");
  ASSERT_TRUE(settings_load(game_dir));
  EXPECT_STREQ(game_dir, "");
  EXPECT_TRUE(logged("settings: the game_dir value is 1024 characters long, more than the 1023 a path may have; "
                     "it is ignored"))
      << all_log();
}

// A settings file that is there but is not read is left exactly as it is: the run uses the
// defaults, and neither a save nor a new game folder writes over it.
TEST_F(BadInput, ARefusedSettingsFileIsLeftAsItIs) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> make;
    std::string reason;  // after "settings: "; "%s" stands for the file
  } cases[] = {
      {"larger than the cap",
       [](const std::string &p) { write_text(p, "msaa=4\ngame_dir=" + std::string(10 << 20, 'a') + "\n"); },
       "%s is too large to be a settings file (10485777 bytes, more than 1 MiB)"},
      {"a folder", [](const std::string &p) { make_dirs(p + "/inside"); }, "%s is a folder, not a file"},
      {"a link to /dev/zero", [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "%s is not a regular file"},
  };
  for (const Case &c : cases) {
    SetUp();
    std::error_code ec;
    std::filesystem::remove_all(ini(), ec);
    c.make(ini());
    struct stat before;
    ASSERT_EQ(lstat(ini().c_str(), &before), 0);
    std::string bytes = S_ISREG(before.st_mode) ? read_text(ini()) : "";
    EXPECT_FALSE(settings_load(game_dir)) << c.what;
    EXPECT_EQ(settings_get()->msaa, 1) << c.what;
    std::string reason = c.reason;
    reason.replace(reason.find("%s"), 2, ini());
    EXPECT_TRUE(logged("settings: " + reason + "; this run uses the defaults and leaves the file as it is"))
        << c.what << "\n" << all_log();
    EXPECT_FALSE(settings_save()) << c.what;
    EXPECT_FALSE(settings_write_file("/games/new")) << c.what;
    struct stat after;
    ASSERT_EQ(lstat(ini().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(read_text(ini()), bytes) << c.what;
    }
  }
}

TEST_F(BadInput, TheSettingsFileIsNotWaitedOnWhenItIsAPipe) {
  PipeWithLateWriter pipe(ini());
  ASSERT_TRUE(pipe.ok());
  EXPECT_FALSE(settings_load(game_dir));
  EXPECT_TRUE(logged("settings: " + ini() + " is not a regular file; this run uses the defaults and leaves the file "
                     "as it is"))
      << all_log();
  EXPECT_FALSE(settings_save());
}

// ---- the import ----

void record_fraction(void *user, double fraction, const char *) { ((std::vector<double> *)user)->push_back(fraction); }

TEST_F(BadInput, TheImportShowsAllDoneOnlyWhenItSucceeded) {
  XdvdfsWriterInput only_xbe;
  only_xbe.files.push_back({"default.xbe", sample_xbe()});  // copied whole, then refused by the check
  write_image(only_xbe, dir / "only.iso");
  write_image(game_disc(), dir / "disc.iso");
  XbeInfo info;
  char message[1024] = "";
  std::vector<double> failed, succeeded;
  EXPECT_FALSE(
      import_disc_image((dir / "only.iso").c_str(), (dir / "a").c_str(), record_fraction, &failed, &info, message,
                        sizeof message));
  ASSERT_FALSE(failed.empty());
  for (double f : failed) EXPECT_LT((int)(f * 100.0), 100) << message;
  ASSERT_TRUE(import_disc_image((dir / "disc.iso").c_str(), (dir / "b").c_str(), record_fraction, &succeeded, &info,
                                message, sizeof message))
      << message;
  ASSERT_GE(succeeded.size(), 2u);
  EXPECT_EQ(succeeded.back(), 1.0);
  for (size_t i = 0; i + 1 < succeeded.size(); i++) EXPECT_LT((int)(succeeded[i] * 100.0), 100);
}

bool find_movie(void *user, const char *path, bool is_folder, uint32_t sector, uint32_t size) {
  if (strcmp(path, "media/intro.bik") != 0) return true;
  ((uint32_t *)user)[0] = sector;
  ((uint32_t *)user)[1] = size;
  return false;
}

TEST_F(BadInput, AFullDiskSaysSoDuringTheImport) {
  write_image(game_disc(), dir / "disc.iso");
  char message[1024] = "";
  XdvdfsImage *image = xdvdfs_open((dir / "disc.iso").c_str(), message, sizeof message);
  ASSERT_NE(image, nullptr) << message;
  uint32_t where[2] = {0, 0};
  ASSERT_TRUE(xdvdfs_walk(image, find_movie, where, message, sizeof message));
  ASSERT_GT(where[1], 0u);
  EXPECT_FALSE(xdvdfs_extract_file(image, where[0], where[1], "/dev/full", nullptr, nullptr, message, sizeof message));
  EXPECT_STREQ(message, "cannot write /dev/full: no space left on the device");
  xdvdfs_close(image);
}

}  // namespace
