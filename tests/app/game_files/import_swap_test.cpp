// The swap of the game folder at the end of an import: a kill at any step of it is finished or
// undone at the next start, and one import at a time holds the folder.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/game_files.h"
#include "fixtures.h"
#include "guest/xbe.h"
#include "host/file.h"
#include "support/test_support.h"

namespace {

std::string captured_log;

void capture_log(void *, int, SDL_LogPriority, const char *message) { captured_log += std::string(message) + "\n"; }

struct LogCapture {
  LogCapture() {
    captured_log.clear();
    SDL_LogSetOutputFunction(capture_log, nullptr);
  }
  ~LogCapture() { SDL_LogSetOutputFunction(nullptr, nullptr); }
};

ImportStep stop_at;

void stop_hook(ImportStep step) {
  if (step == stop_at) _exit(0);
}

// Runs the import in a child process that ends at once, with no clean-up, at the given step.
bool import_killed_at(const std::string &image, const std::string &target, ImportStep step) {
  pid_t pid = fork();
  if (pid == 0) {
    stop_at = step;
    import_set_step_hook(stop_hook);
    XbeInfo info;
    char message[512];
    import_disc_image(image.c_str(), target.c_str(), nullptr, nullptr, &info, message, sizeof message);
    _exit(3);  // the import went past the step
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Disc {
  TempDir dir;
  std::string image = dir / "disc.iso", game = dir / "game";
  Disc(bool with_previous) {
    XdvdfsWriterInput in = game_disc();
    write_image(in, image);
    if (with_previous) {
      make_game_folder(game);
      write_text(game + "/previous.txt", "previous game");
    }
  }
};

const std::vector<std::string> new_tree = {"default.xbe", "empty.dat", "media/", "media/intro.bik",
                                           "media/sub/", "media/sub/level1.dat", "saves/"};

}  // namespace

TEST(ImportSwap, AKillAtEachStepIsFinishedAtTheNextStart) {
  const struct {
    ImportStep step;
    const char *left;  // what the kill leaves, beside the previous game's folder
  } steps[] = {
      {IMPORT_STEP_MARKED, "journal and extracted copy"},
      {IMPORT_STEP_ASIDE, "previous game aside, extracted copy, no game folder"},
      {IMPORT_STEP_MOVED, "new game in place, unchecked, previous aside"},
      {IMPORT_STEP_CHECKED, "new game checked, previous aside"},
      {IMPORT_STEP_CLEANED, "only the journal"},
  };
  for (bool with_previous : {true, false}) {
    for (auto &s : steps) {
      SCOPED_TRACE(std::string(s.left) + (with_previous ? ", with a previous game" : ", first import"));
      Disc d(with_previous);
      ASSERT_TRUE(import_killed_at(d.image, d.game, s.step));
      EXPECT_TRUE(path_exists(d.game + ".swap"));
      if (s.step == IMPORT_STEP_ASIDE) {
        EXPECT_FALSE(path_exists(d.game));
        EXPECT_TRUE(path_exists(d.game + ".partial"));
        EXPECT_EQ(path_exists(d.game + ".old"), with_previous);
      }
      LogCapture log;
      EXPECT_EQ(import_recover(d.game.c_str()), IMPORT_RECOVERY_FINISHED);
      EXPECT_NE(captured_log.find("import: an interrupted import was finished; " + d.game + " holds the new game files"),
                std::string::npos)
          << captured_log;
      EXPECT_EQ(list_tree(d.game), new_tree);
      for (const char *left : {".partial", ".old", ".swap"}) EXPECT_FALSE(path_exists(d.game + left)) << left;
      // Nothing is left to do at the start after that.
      EXPECT_EQ(import_recover(d.game.c_str()), IMPORT_RECOVERY_NONE);
    }
  }
}

TEST(ImportSwap, AKillDuringTheCopyLeavesThePreviousGameAndRemovesTheCopy) {
  Disc d(true);
  std::vector<std::string> before = list_tree(d.game);
  pid_t pid = fork();
  if (pid == 0) {
    XbeInfo info;
    char message[512];
    // Killed half-way through the movie.
    import_disc_image(
        d.image.c_str(), d.game.c_str(), [](void *, double fraction, const char *) { if (fraction > 0.5) _exit(0); },
        nullptr, &info, message, sizeof message);
    _exit(3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(path_exists(d.game + ".partial"));
  LogCapture log;
  EXPECT_EQ(import_recover(d.game.c_str()), IMPORT_RECOVERY_NONE);
  EXPECT_NE(captured_log.find("left by an import that did not finish"), std::string::npos) << captured_log;
  EXPECT_FALSE(path_exists(d.game + ".partial"));
  EXPECT_EQ(list_tree(d.game), before);
}

TEST(ImportSwap, TheOldGameComesBackWhenTheSwapStoppedWithoutAJournal) {
  // What an import that knew no journal left: the previous game aside, an extracted copy that may
  // be incomplete, and no game folder.
  Disc d(false);
  make_game_folder(d.game + ".old");
  write_text(d.game + ".old/previous.txt", "previous game");
  make_game_folder(d.game + ".partial");
  LogCapture log;
  EXPECT_EQ(import_recover(d.game.c_str()), IMPORT_RECOVERY_UNDONE);
  EXPECT_NE(captured_log.find("import: an interrupted import was undone; " + d.game +
                              " holds the previous game files again"),
            std::string::npos)
      << captured_log;
  EXPECT_EQ(read_text(d.game + "/previous.txt"), "previous game");
  EXPECT_FALSE(path_exists(d.game + ".old"));
  EXPECT_FALSE(path_exists(d.game + ".partial"));
}

TEST(ImportSwap, AJournalWithABrokenCopyIsUndone) {
  // The journal says the copy was complete, but it no longer passes the check: the previous game stays.
  Disc d(false);
  make_game_folder(d.game + ".old");
  make_dirs(d.game + ".partial");
  write_text(d.game + ".partial/default.xbe", "not an executable");
  write_text(d.game + ".swap", "x");
  LogCapture log;
  EXPECT_EQ(import_recover(d.game.c_str()), IMPORT_RECOVERY_UNDONE);
  EXPECT_NE(captured_log.find("could not be finished (not an Xbox executable"), std::string::npos) << captured_log;
  EXPECT_TRUE(path_exists(d.game + "/data.bin"));
  for (const char *left : {".partial", ".old", ".swap"}) EXPECT_FALSE(path_exists(d.game + left)) << left;
}

TEST(ImportSwap, ASecondImportTouchesNothing) {
  Disc d(true);
  make_dirs(d.game + ".partial/from-the-running-import");
  std::vector<std::string> before = list_tree(d.game);
  // The running import holds the lock, here from another process.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    HostFileLock *lock = nullptr;
    char c = host_file_lock_try((d.game + ".lock").c_str(), &lock) == HOST_LOCK_TAKEN ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  XbeInfo info;
  char message[512] = "";
  EXPECT_FALSE(import_disc_image(d.image.c_str(), d.game.c_str(), nullptr, nullptr, &info, message, sizeof message));
  EXPECT_STREQ(message, "another import is running");
  EXPECT_EQ(import_recover(d.game.c_str()), IMPORT_RECOVERY_NONE);  // the start leaves its folders alone too
  EXPECT_EQ(list_tree(d.game), before);
  EXPECT_TRUE(path_exists(d.game + ".partial/from-the-running-import"));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  // Once it has ended, the lock is free again and the import runs.
  ASSERT_TRUE(import_disc_image(d.image.c_str(), d.game.c_str(), nullptr, nullptr, &info, message, sizeof message))
      << message;
  EXPECT_EQ(list_tree(d.game), new_tree);
}

TEST(ImportSwap, TheLockIsRefusedInsideOneProcessToo) {
  TempDir dir;
  std::string path = dir / "game.lock";
  HostFileLock *first = nullptr, *second = nullptr;
  ASSERT_EQ(host_file_lock_try(path.c_str(), &first), HOST_LOCK_TAKEN);
  EXPECT_EQ(host_file_lock_try(path.c_str(), &second), HOST_LOCK_BUSY);
  EXPECT_EQ(second, nullptr);
  host_file_unlock(first);
  ASSERT_EQ(host_file_lock_try(path.c_str(), &second), HOST_LOCK_TAKEN);
  host_file_unlock(second);
  EXPECT_EQ(host_file_lock_try((dir / "missing/game.lock").c_str(), &first), HOST_LOCK_FAILED);
}

// ---- the program ----

TEST(ImportSwapProgram, TheStartPutsBackTheGameThatAKilledImportMovedAside) {
  ProgramSandbox box;
  std::string data = box.exe_folder(), game = data + "/game";
  write_text(data + "/portable.txt", "portable\n");
  write_text(data + "/kavorecomp.ini", "game_dir=" + game + "\n");
  make_game_folder(game + ".old");
  make_game_folder(game + ".partial");
  ProgramRun run = box.run({"--check"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("import: an interrupted import was undone; " + game), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("game folder : " + game + "\n"), std::string::npos) << run.out;
  EXPECT_FALSE(path_exists(game + ".old"));
  EXPECT_FALSE(path_exists(game + ".partial"));
}

TEST(ImportSwapProgram, ASecondImportSaysSoAndExitsWithOne) {
  ProgramSandbox box;
  std::string data = box.exe_folder(), game = data + "/game";
  write_text(data + "/portable.txt", "portable\n");
  TempDir images;
  write_image(game_disc(), images / "disc.iso");
  HostFileLock *lock = nullptr;
  ASSERT_EQ(host_file_lock_try((game + ".lock").c_str(), &lock), HOST_LOCK_TAKEN);
  ProgramRun run = box.run({"--import-iso", images / "disc.iso"});
  host_file_unlock(lock);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "Import failed: another import is running\n");
  EXPECT_FALSE(path_exists(game));
  EXPECT_FALSE(path_exists(game + ".partial"));
  EXPECT_FALSE(path_exists(data + "/kavorecomp.ini"));
}
