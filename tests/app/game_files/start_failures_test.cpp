// The program on hostile files and failed starts, seen from the outside: its exit code, what the
// terminal shows, what the log says, and that nothing but its log changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "guest/xbe.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kLimitMemory = false;  // the sanitizers' shadow memory does not fit an address-space limit
#else
const bool kLimitMemory = true;
#endif

// Runs the sandbox's program with at most 2 GiB of address space, so a read that did not stop
// ends in a failure rather than in the machine's memory. Its home is inside the sandbox too, so
// the snapshots below see anything it writes there.
ProgramRun run_limited(const ProgramSandbox &box, const std::vector<std::string> &args, int timeout_s = 30) {
  std::string exe = box.exe_folder() + "/KavoRecomp";
  std::map<std::string, std::string> env = {{"XDG_DATA_HOME", box.user_home()},
                                            {"HOME", box.user_home()},
                                            {"SDL_VIDEODRIVER", "dummy"},
                                            {"SDL_AUDIODRIVER", "dummy"}};
  std::string root = fs::path(box.exe_folder()).parent_path().string();
  if (!kLimitMemory) return run_process(exe, args, env, root, timeout_s);
  std::vector<std::string> all = {"--as=2147483648", "--", exe};
  all.insert(all.end(), args.begin(), args.end());
  return run_process("/usr/bin/prlimit", all, env, root, timeout_s);
}

// Every entry under root, without following links: its type, and the bytes of a small file.
std::map<std::string, std::string> snapshot(const std::string &root, const std::vector<std::string> &skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string relative = fs::relative(it->path(), root).string();
    bool skipped = false;
    for (const std::string &s : skip) skipped = skipped || relative.rfind(s, 0) == 0;
    if (skipped) continue;
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_ino);
    if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) what += ":" + read_text(it->path().string());
    out[relative] = what;
  }
  return out;
}

// The program's data folder is the folder it sits in; the player's own game is in "mygame",
// stored in the settings.
struct Player {
  ProgramSandbox box;
  std::string data, game, ini, log;
  Player() {
    data = box.exe_folder();
    game = data + "/mygame";
    ini = data + "/kavorecomp.ini";
    log = data + "/kavorecomp.log";
    write_text(data + "/portable.txt", "mine\n");
    make_game_folder(game);
    write_text(game + "/save.txt", "my progress");
  }
  void store_game() { write_text(ini, "# Kavo Recomp settings\ngame_dir=" + game + "\nmsaa=4\n"); }
  std::string root() const { return fs::path(data).parent_path().string(); }
};

const std::vector<std::string> kLogs = {"bin/kavorecomp.log", "bin/kavorecomp-previous.log"};

// Hostile executables, each refused with its reason by --check and by a start, which leave the
// player's game and everything else as they were.
TEST(HostileInput, Executables) {
  std::unique_ptr<PipeWithLateWriter> pipe;  // a pipe stays alive for the runs of its case
  struct Case {
    const char *what;
    std::function<void(const std::string &)> make;  // makes default.xbe at the path
    std::string reason;                              // "%x" stands for the path of default.xbe
  } cases[] = {
      {"a truncated executable", [](const std::string &x) { write_text(x, "XBEH" + std::string(296, 'x')); },
       "truncated Xbox executable (300 bytes, shorter than its 376-byte header)"},
      {"a 3 GiB executable", [](const std::string &x) { make_sparse(x, 3ull << 30, "XBEH"); },
       "%x is too large to be an Xbox executable (3221225472 bytes, more than 64 MiB)"},
      {"one byte over the console's memory", [](const std::string &x) { make_sparse(x, XBE_FILE_MAX + 1, "XBEH"); },
       "%x is too large to be an Xbox executable (67108865 bytes, more than 64 MiB)"},
      {"a pipe", [&](const std::string &x) { pipe = std::make_unique<PipeWithLateWriter>(x); },
       "%x is not a regular file"},
      {"a link to /dev/zero", [](const std::string &x) { fs::create_symlink("/dev/zero", x); },
       "%x is not a regular file"},
      {"a folder named default.xbe", [](const std::string &x) { make_dirs(x + "/inside"); },
       "%x is a folder, not a file"},
  };
  for (const Case &c : cases) {
    Player p;
    p.store_game();
    std::string hostile = p.data + "/hostile";
    make_dirs(hostile);
    write_text(hostile + "/data.bin", "x");
    c.make(hostile + "/default.xbe");
    std::string reason = c.reason;
    if (size_t at = reason.find("%x"); at != std::string::npos) reason.replace(at, 2, hostile + "/default.xbe");
    std::map<std::string, std::string> before = snapshot(p.root(), kLogs);

    ProgramRun check = run_limited(p.box, {"--check", "--game-dir", hostile});
    EXPECT_EQ(check.exit_code, 1) << c.what;
    EXPECT_NE(check.err.find("no usable game files: " + reason + "\n"), std::string::npos)
        << c.what << "\n" << check.err;

    ProgramRun boot = run_limited(p.box, {"--boot", "--game-dir", hostile});
    std::string line = "game files at " + hostile + " are not usable: " + reason + "\n";
    EXPECT_EQ(boot.exit_code, 1) << c.what;
    EXPECT_EQ(boot.err, line) << c.what;  // the terminal: just the reason
    EXPECT_NE(read_text(p.log).find(line), std::string::npos) << c.what;

    EXPECT_EQ(snapshot(p.root(), kLogs), before) << c.what;
    pipe.reset();
  }
}

// Hostile settings files: a bad line is skipped and the rest is read; a file that is not read is
// left exactly as it was, and a run on it (even one that imports a game) does not write it.
TEST(HostileInput, SettingsFiles) {
  struct Case {
    const char *what;
    std::function<void(Player &)> make;
    int exit_code;                                   // of --check
    std::function<std::string(const Player &)> line;  // a line --check shows (without a log file, the log's lines)
  } cases[] = {
      {"a NUL byte",
       [](Player &p) {
         static const char tail[] = "fxaa=1\n\0render_scale=4\nbloom=high\n";
         write_text(p.ini, "game_dir=" + p.game + "\n" + std::string(tail, sizeof tail - 1));
       },
       0,
       [](const Player &) {
         return "settings: line 3 of kavorecomp.ini holds a NUL byte; it is skipped\nINFO: settings: 1x, msaa 1, "
                "fxaa 1, anisotropy 1, bloom 2,";
       }},
      {"a 10 MB line",
       [](Player &p) { write_text(p.ini, "game_dir=" + p.game + "\ngpu_driver=" + std::string(10 << 20, 'g') + "\n"); },
       1,
       [](const Player &p) {
         return "settings: " + p.ini + " is too large to be a settings file (" +
                std::to_string(9 + p.game.size() + 1 + 11 + (10 << 20) + 1) +
                " bytes, more than 1 MiB); this run uses the defaults and leaves the file as it is\n";
       }},
      {"a game folder too long for a path",
       [](Player &p) { write_text(p.ini, "game_dir=" + p.game + "/" + std::string(2000, 'd') + "\n"); }, 1,
       [](const Player &p) {
         return "settings: the game_dir value is " + std::to_string(p.game.size() + 2001) +
                " characters long, more than the 1023 a path may have; it is ignored\n";
       }},
      {"a pipe", [](Player &p) { ASSERT_EQ(mkfifo(p.ini.c_str(), 0600), 0); }, 1,
       [](const Player &p) { return "settings: " + p.ini + " is not a regular file; this run uses the defaults"; }},
      {"a folder", [](Player &p) { make_dirs(p.ini + "/inside"); }, 1,
       [](const Player &p) { return "settings: " + p.ini + " is a folder, not a file; this run uses the defaults"; }},
  };
  for (const Case &c : cases) {
    Player p;
    c.make(p);
    std::map<std::string, std::string> before = snapshot(p.root(), kLogs);
    ProgramRun check = run_limited(p.box, {"--check"});
    EXPECT_EQ(check.exit_code, c.exit_code) << c.what << "\n" << check.err;
    EXPECT_NE(check.err.find(c.line(p)), std::string::npos) << c.what << "\n" << check.err.substr(0, 2000);
    if (c.exit_code == 1) {
      // The stored game folder was not taken: there was none to check.
      EXPECT_NE(check.err.find("no usable game files\n"), std::string::npos) << c.what;
    }
    EXPECT_EQ(snapshot(p.root(), kLogs), before) << c.what;
  }
}

// An import stores its game folder in the settings; when the settings file was refused, the game
// is imported but the file is left, and the import says the settings were not saved.
TEST(HostileInput, AnImportDoesNotWriteARefusedSettingsFile) {
  Player p;
  write_image(game_disc(), p.root() + "/disc.iso");
  write_text(p.ini, "game_dir=" + p.game + "\ngpu_driver=" + std::string(2 << 20, 'g') + "\n");
  std::map<std::string, std::string> before = snapshot(p.root(), {"bin/game"});
  ProgramRun run = run_limited(p.box, {"--import-iso", p.root() + "/disc.iso"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("Imported " + p.root() + "/disc.iso into " + p.data + "/game, but the settings could not be "
                         "saved: " + p.ini + " could not be read at start, so it is left as it is\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(path_exists(p.data + "/game/media/intro.bik"));
  EXPECT_EQ(snapshot(p.root(), {"bin/game"}), before);
}

// ---- failed starts ----

TEST(FailedStart, SaysItsReasonOnTheTerminalWithAdviceThatFits) {
  Player p;
  std::string empty = p.data + "/empty";
  make_dirs(empty);
  struct Case {
    const char *what;
    std::string ini;  // the settings file ("" for none)
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"an empty folder given", "", {"--boot", "--game-dir", empty},
       "game files at " + empty + " are not usable: No default.xbe in " + empty},
      {"an empty folder stored", "game_dir=" + empty + "\n", {"--boot"},
       "game files at " + empty + " are not usable: No default.xbe in " + empty +
           "; give other ones with --game-dir DIR"},
      {"nothing given or stored", "", {"--no-boot"},
       "no game files yet; give them with --game-dir DIR, or import a disc image with --import-iso FILE"},
      {"usable files, but no translated code in this build", "", {"--boot", "--game-dir", p.game},
       "this build has no recompiled kavo (default.xbe); run tools/recomp --program kavo"},
      {"an unknown program", "", {"--boot", "--game-dir", p.game, "--program", "halo"},
       "unknown program: halo (kavo, ts1)"},
  };
  for (const Case &c : cases) {
    std::error_code ec;
    fs::remove(p.ini, ec);
    if (!c.ini.empty()) write_text(p.ini, c.ini);
    ProgramRun run = p.box.run(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.what;
    EXPECT_EQ(run.err, c.line + "\n") << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    std::string log = read_text(p.log);
    EXPECT_NE(log.find(c.line + "\n"), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(log.find("give the game files with --game-dir DIR"), std::string::npos) << c.what;
  }
}

TEST(FailedStart, AnOptionWithoutItsPathSaysWhatItNeeds) {
  Player p;
  ProgramRun run = p.box.run({"--boot", "--game-dir"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "--game-dir needs a folder\n");
  ProgramRun import = p.box.run({"--import-iso"});
  EXPECT_EQ(import.exit_code, 2);
  EXPECT_EQ(import.out, "--import-iso needs a disc image file\n");
}

// The percentage stops short of 100 when the import then fails, and the failure starts a line.
TEST(FailedStart, AFailedImportNeverShowsAllDone) {
  Player p;
  XdvdfsWriterInput disc;
  disc.files.push_back({"default.xbe", sample_xbe()});
  disc.files.push_back({"z.bin", pattern_bytes(3 << 20, 7)});
  write_image(disc, p.root() + "/disc.iso");
  ProgramRun ok = p.box.run({"--import-iso", p.root() + "/disc.iso"});
  ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.err.find("importing 100%\n"), std::string::npos) << ok.err;

  XdvdfsWriterInput alone;
  alone.files.push_back({"default.xbe", sample_xbe()});  // copied whole, then refused by the check
  write_image(alone, p.root() + "/alone.iso");
  ProgramRun failed = p.box.run({"--import-iso", p.root() + "/alone.iso"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("importing  99%"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.err.find("importing 100%"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.err.back(), '\n') << failed.err;
  EXPECT_NE(failed.out.find("Import failed: "), std::string::npos) << failed.out;
  EXPECT_TRUE(path_exists(p.data + "/game/z.bin"));  // the game imported before is kept
}

// ---- without a display ----

// A dialog program that notes each call, in front of the real ones.
struct FakeDialogs {
  TempDir dir;
  std::string calls = dir / "calls";
  std::map<std::string, std::string> env() const {
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    return {{"PATH", dir.path() + ":" + path}};
  }
  FakeDialogs() {
    for (const char *name : {"zenity", "kdialog"}) {
      std::string script = dir / name;
      write_text(script, "#!/bin/sh\necho \"$0 $*\" >> '" + calls + "'\necho 'cannot open display' >&2\nexit 1\n");
      fs::permissions(script, fs::perms::owner_all);
    }
  }
};

TEST(Headless, MessagesGoToTheTerminalAndNoDialogIsTried) {
  Player p;
  FakeDialogs dialogs;
  ProgramRun bad = p.box.run({"--nonsense"}, dialogs.env());
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "unknown argument: --nonsense\n(--help lists them)\n");
  EXPECT_EQ(bad.err, "");
  // A message shown after the log took stdout over reaches the terminal too.
  std::string log = p.data + "/named.log";
  ProgramRun setting = p.box.run({"--log", log, "--boot", "--msaa=x", "--no-such-setting-either=1"}, dialogs.env());
  EXPECT_EQ(setting.exit_code, 2);
  EXPECT_EQ(setting.out, "unknown argument: --no-such-setting-either\n(--help lists them)\n");
  ProgramRun import = p.box.run({"--log", log, "--import-iso", p.root() + "/missing.iso"}, dialogs.env());
  EXPECT_EQ(import.exit_code, 1);
  EXPECT_EQ(import.out.rfind("Import failed: ", 0), 0u) << import.out;
  EXPECT_NE(read_text(log).find("Import failed: "), std::string::npos);
  EXPECT_FALSE(path_exists(dialogs.calls)) << read_text(dialogs.calls);
}

}  // namespace
