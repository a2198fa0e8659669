// The settings file, its per-key rules, one-run overrides, the data folder and the save folders.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/bindings.h"
#include "app/settings.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// A data folder of its own: the executable folder holds portable.txt, so it is the data folder.
class SettingsTest : public ::testing::Test {
 protected:
  LogCapture log;  // the test's log lines
  void SetUp() override {
    write_text(dir / "portable.txt", "");
    settings_test_reset((dir.path() + "/").c_str(), nullptr);
    ASSERT_EQ(std::string(settings_data_folder()), dir.path() + "/");
    log.clear();
    game_dir[0] = 0;
  }
  std::string ini() const { return read_text(dir / "kavorecomp.ini"); }
  void load(const std::string &text) {
    write_text(dir / "kavorecomp.ini", text);
    ASSERT_TRUE(settings_load(game_dir));
  }
  std::string line_of(const std::string &key) {
    char text[16384], line[1100];
    settings_render(game_dir, text, sizeof text);
    settings_find_line(text, key.c_str(), line, sizeof line);
    return line;
  }
  TempDir dir;
  char game_dir[SETTINGS_PATH_MAX];
};

struct PairCase {
  const char *line;      // as in the file
  const char *written;   // the line the writer gives back for the key
  std::function<int(const Settings &)> field;
  int expected;
};

TEST_F(SettingsTest, EachKeyFollowsItsRule) {
  const PairCase cases[] = {
      {"render_scale=1.25", "render_scale=1.5", [](const Settings &s) { return s.render_scale; }, 3},
      {"render_scale=0", "render_scale=1", [](const Settings &s) { return s.render_scale; }, 2},
      {"render_scale=100", "render_scale=8", [](const Settings &s) { return s.render_scale; }, 16},
      {"render_scale=-2.5", "render_scale=1", [](const Settings &s) { return s.render_scale; }, 2},
      {"msaa=3", "msaa=2", [](const Settings &s) { return s.msaa; }, 2},
      {"msaa=16", "msaa=8", [](const Settings &s) { return s.msaa; }, 8},
      {"msaa=7", "msaa=4", [](const Settings &s) { return s.msaa; }, 4},
      {"msaa=x", "msaa=1", [](const Settings &s) { return s.msaa; }, 1},
      {"anisotropy=12", "anisotropy=8", [](const Settings &s) { return s.anisotropy; }, 8},
      {"anisotropy=0", "anisotropy=1", [](const Settings &s) { return s.anisotropy; }, 1},
      {"anisotropy=99", "anisotropy=16", [](const Settings &s) { return s.anisotropy; }, 16},
      {"aspect=21:9", "aspect=21:9", [](const Settings &s) { return s.aspect; }, 2},
      {"shadows=original", "shadows=low", [](const Settings &s) { return s.shadows; }, 1},
      {"shadows=LOW", "shadows=high", [](const Settings &s) { return s.shadows; }, 0},
      {"frame_rate=25", "frame_rate=60", [](const Settings &s) { return s.frame_rate; }, 0},
      {"frame_rate=30", "frame_rate=30", [](const Settings &s) { return s.frame_rate; }, 1},
      {"vsync=OFF", "vsync=on", [](const Settings &s) { return s.vsync; }, 0},
      {"vsync=off", "vsync=off", [](const Settings &s) { return s.vsync; }, 2},
      {"bloom=low", "bloom=low", [](const Settings &s) { return s.bloom; }, 1},
      {"movie_fit=zoom", "movie_fit=zoom", [](const Settings &s) { return s.movie_fit; }, 3},
      {"touch_buttons=off", "touch_buttons=off", [](const Settings &s) { return s.touch_buttons; }, 2},
      {"audio_3d=surround", "audio_3d=surround", [](const Settings &s) { return s.audio_3d; }, 2},
      {"audio_3d=5.1", "audio_3d=speakers", [](const Settings &s) { return s.audio_3d; }, 0},
      {"master_volume=150", "master_volume=100", [](const Settings &s) { return s.master_volume; }, 100},
      {"mouse_speed=abc", "mouse_speed=10", [](const Settings &s) { return s.mouse_speed; }, 10},
      {"picture_brightness= -80", "picture_brightness=-50", [](const Settings &s) { return s.picture_brightness; }, -50},
      {"picture_gamma=99999999999", "picture_gamma=200", [](const Settings &s) { return s.picture_gamma; }, 200},
      {"save_slot=7", "save_slot=3", [](const Settings &s) { return s.save_slot; }, 3},
      {"lsfg_multiplier=0", "lsfg_multiplier=1", [](const Settings &s) { return s.lsfg_multiplier; }, 1},
      {"fullscreen=5", "fullscreen=1", [](const Settings &s) { return s.fullscreen; }, 1},
      {"skip_logos=no", "skip_logos=0", [](const Settings &s) { return s.skip_logos; }, 0},
  };
  for (const PairCase &c : cases) {
    settings_test_reset((dir.path() + "/").c_str(), nullptr);
    load(std::string(c.line) + "\n");
    std::string key(c.line, strchr(c.line, '=') - c.line);
    EXPECT_EQ(c.field(*settings_get()), c.expected) << c.line;
    EXPECT_EQ(line_of(key), c.written) << c.line;
  }
}

TEST_F(SettingsTest, AspectStretchAlsoSetsTheFit) {
  load("aspect=stretch\n");
  EXPECT_EQ(settings_get()->aspect, 0);
  EXPECT_EQ(settings_get()->fit, 1);
}

TEST_F(SettingsTest, WindowKeepsFieldsThatDoNotMatchAndTextsAreCut) {
  load("window=10,20,300\ngpu_driver=" + std::string(100, 'g') + "\ngame_dir=" + std::string(2000, 'd') + "\n");
  const Settings &s = *settings_get();
  EXPECT_EQ(s.window[0], 10);
  EXPECT_EQ(s.window[1], 20);
  EXPECT_EQ(s.window[2], 300);
  EXPECT_EQ(s.window[3], 0);
  EXPECT_EQ(strlen(s.gpu_driver), 63u);
  EXPECT_EQ(strlen(game_dir), 1023u);
}

TEST_F(SettingsTest, ReaderTakesCrLineEndsAndSkipsCommentsBlanksAndUnknownKeys) {
  load("# Kavo Recomp settings\r\nmsaa=4\r\r\n#fxaa=1\n;fullscreen=1\nrender_scale = 4\nno_such_key=1\nnoequals\r"
       "game_dir=/games/kavo\rkey_a=F\n");
  const Settings &s = *settings_get();
  EXPECT_EQ(s.msaa, 4);
  EXPECT_EQ(s.fxaa, 0);
  EXPECT_EQ(s.fullscreen, 0);
  EXPECT_EQ(s.render_scale, 2);
  EXPECT_STREQ(game_dir, "/games/kavo");
  EXPECT_EQ(bindings_get()[0].key, SDL_SCANCODE_F);
}

TEST_F(SettingsTest, MissingFileKeepsTheDefaults) {
  EXPECT_FALSE(settings_load(game_dir));
  EXPECT_EQ(settings_get()->render_scale, 2);
  EXPECT_EQ(settings_get()->mouse_aim, 1);
}

TEST_F(SettingsTest, WrittenFileHasTheFixedOrderAndReadsBackTheSame) {
  Settings &s = *settings_get();
  s.render_scale = 5;
  s.aspect = 2;
  s.vsync = 1;
  s.window[2] = 1280;
  SDL_strlcpy(s.lsfg_dll, "/path/Lossless.dll", sizeof s.lsfg_dll);
  bindings_get()[3].mouse = 4;
  ASSERT_TRUE(settings_write_file("/games/kavo"));
  std::string text = ini();
  EXPECT_EQ(text.rfind("# Kavo Recomp settings\ngame_dir=/games/kavo\nrender_scale=2.5\nmsaa=1\naspect=21:9\nfit=bars\n"
                       "movie_fit=original\nhud_edges=0\n",
                       0),
            0u);
  // Keys in file order, then the 48 binding lines.
  std::vector<std::string> keys;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    if (line[0] != '#') keys.push_back(line.substr(0, line.find('=')));
    at = end + 1;
  }
  ASSERT_EQ(keys.size(), 46u + 48u);
  EXPECT_EQ(keys[13], "frame_interp");
  EXPECT_EQ(keys[14], "anisotropy");
  EXPECT_EQ(keys[15], "bloom");
  EXPECT_EQ(keys[45], "save_slot");
  EXPECT_EQ(keys[46], "key_a");
  EXPECT_EQ(keys[93], "mouse_rthumb");

  Settings written = s;
  settings_test_reset((dir.path() + "/").c_str(), nullptr);
  ASSERT_TRUE(settings_load(game_dir));
  EXPECT_EQ(memcmp(&written, settings_get(), sizeof written), 0);
  EXPECT_EQ(bindings_get()[3].mouse, 4);
  ASSERT_TRUE(settings_write_file(game_dir));
  EXPECT_EQ(ini(), text);
}

TEST_F(SettingsTest, OverrideNamesTakeAliasesCaseAndDashesAndRefuseTheRest) {
  struct {
    const char *name;
    const char *key;  // null: refused
  } cases[] = {
      {"scale", "render_scale"},     {"resolution", "render_scale"}, {"Save-File", "save_slot"},
      {"OUTPUT", "audio_3d"},        {"audio-out", "audio_3d"},      {"hrtf", "audio_hrtf"},
      {"volume", "master_volume"},   {"interp", "frame_interp"},     {"fps", "show_fps"},
      {"shader_note", "show_building"}, {"mouse-aim", "mouse_aim"},  {"mouse_speed", "mouse_speed"},
      {"msaa", "msaa"},              {"game_dir", nullptr},          {"game-dir", nullptr},
      {"window", nullptr},           {"key_a", nullptr},             {"pad_a", nullptr},
      {"mouse_a", nullptr},          {"nonsense", nullptr},          {"", nullptr},
      {"render_scale_is_a_long_name_of_40_chars_x", nullptr},
  };
  for (auto &c : cases) {
    char key[40];
    bool ok = settings_override_key(c.name, key, sizeof key);
    EXPECT_EQ(ok, c.key != nullptr) << c.name;
    if (ok && c.key) {
      EXPECT_STREQ(key, c.key) << c.name;
    }
  }
}

TEST_F(SettingsTest, OverridesApplyTheFileRulesAndAreLogged) {
  struct {
    const char *name, *value;
    std::function<int(const Settings &)> field;
    int expected;
  } cases[] = {
      {"scale", "1.5x", [](const Settings &s) { return s.render_scale; }, 3},
      {"scale", "4x", [](const Settings &s) { return s.render_scale; }, 8},
      {"resolution", "2", [](const Settings &s) { return s.render_scale; }, 4},
      {"output", "5.1", [](const Settings &s) { return s.audio_3d; }, 2},
      {"output", "headphones", [](const Settings &s) { return s.audio_3d; }, 1},
      {"audio_3d", "stereo", [](const Settings &s) { return s.audio_3d; }, 0},
      {"Save-File", "2", [](const Settings &s) { return s.save_slot; }, 2},
      {"msaa", "64", [](const Settings &s) { return s.msaa; }, 8},
  };
  for (auto &c : cases) {
    settings_test_reset((dir.path() + "/").c_str(), nullptr);
    log.clear();
    ASSERT_TRUE(settings_apply_override(game_dir, c.name, c.value)) << c.name;
    EXPECT_EQ(c.field(*settings_get()), c.expected) << c.name << " " << c.value;
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(" from the command line (this run only)"), std::string::npos);
  }
  EXPECT_EQ(log.lines()[0], "settings: msaa=8 from the command line (this run only)");
  EXPECT_FALSE(settings_apply_override(game_dir, "window", "1,2,3,4"));
  EXPECT_FALSE(settings_apply_override(game_dir, "key_a", "F"));
}

TEST_F(SettingsTest, OverriddenValueIsNotWrittenUnlessThePlayerChangedIt) {
  load("render_scale=1\nmsaa=2\n");
  ASSERT_TRUE(settings_apply_override(game_dir, "scale", "4"));
  EXPECT_EQ(settings_get()->render_scale, 8);
  ASSERT_TRUE(settings_save());
  EXPECT_NE(ini().find("\nrender_scale=1\n"), std::string::npos);

  settings_get()->render_scale = 6;  // the player picks 3x in the menu
  ASSERT_TRUE(settings_save());
  EXPECT_NE(ini().find("\nrender_scale=3\n"), std::string::npos);

  settings_get()->render_scale = 8;  // and back to 4x: the line from before the override
  ASSERT_TRUE(settings_save());
  EXPECT_NE(ini().find("\nrender_scale=1\n"), std::string::npos);
}

TEST_F(SettingsTest, KeyOverriddenTwiceKeepsTheLineFromBeforeBoth) {
  load("render_scale=1\n");
  ASSERT_TRUE(settings_apply_override(game_dir, "scale", "2"));
  ASSERT_TRUE(settings_apply_override(game_dir, "scale", "4"));
  EXPECT_EQ(settings_get()->render_scale, 8);
  ASSERT_EQ(log.lines().size(), 2u);
  ASSERT_TRUE(settings_save());
  EXPECT_NE(ini().find("\nrender_scale=1\n"), std::string::npos);
}

TEST_F(SettingsTest, At64OverridesTheNextIsRefused) {
  for (int i = 0; i < 64; i++) ASSERT_TRUE(settings_apply_override(game_dir, "fxaa", i % 2 ? "1" : "0"));
  EXPECT_FALSE(settings_apply_override(game_dir, "fxaa", "1"));
}

TEST_F(SettingsTest, SaveKeepsTheStoredGameFolder) {
  ASSERT_TRUE(settings_save());  // no file yet: the game folder line is empty
  EXPECT_NE(ini().find("\ngame_dir=\n"), std::string::npos);
  ASSERT_TRUE(settings_write_file("/stored/S"));
  SDL_strlcpy(game_dir, "/this/run/D", sizeof game_dir);
  settings_get()->fxaa = 1;
  ASSERT_TRUE(settings_save());
  EXPECT_NE(ini().find("\ngame_dir=/stored/S\n"), std::string::npos);
  EXPECT_NE(ini().find("\nfxaa=1\n"), std::string::npos);
}

TEST_F(SettingsTest, SaveDoesNotTouchTheLiveRecordOrBindings) {
  load("msaa=8\nkey_a=G\n");
  settings_get()->msaa = 2;
  bindings_get()[0].key = SDL_SCANCODE_H;
  ASSERT_TRUE(settings_save());
  EXPECT_EQ(settings_get()->msaa, 2);
  EXPECT_EQ(bindings_get()[0].key, SDL_SCANCODE_H);
}

TEST_F(SettingsTest, FailedSaveIsReportedAndLeavesTheOldFile) {
  load("msaa=4\n");
  std::string before = ini();
  // A folder in place of the file makes the rename fail.
  std::string path = dir / "kavorecomp.ini";
  std::filesystem::remove(path);
  make_dirs(path + "/inside");
  EXPECT_FALSE(settings_save());
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().rfind("settings: could not save (", 0), 0u);
  std::filesystem::remove_all(path);
  write_text(path, before);
  EXPECT_TRUE(settings_save());
}

TEST_F(SettingsTest, SavesFromTwoThreadsAlwaysLeaveAWholeFile) {
  load("msaa=4\n");
  ASSERT_TRUE(settings_save());
  auto saver = [] {
    for (int i = 0; i < 50; i++) settings_save();
  };
  std::thread a(saver), b(saver);
  for (int i = 0; i < 50; i++) {
    std::string text = ini();
    EXPECT_NE(text.find("mouse_rthumb=-\n"), std::string::npos) << "a reader saw a partly written file";
  }
  a.join();
  b.join();
  EXPECT_NE(ini().find("\nmsaa=4\n"), std::string::npos);
}

TEST_F(SettingsTest, SummaryIsLoggedOnceAndAgainOnlyWhenItChanges) {
  Settings &s = *settings_get();
  s.render_scale = 4;
  s.msaa = 4;
  s.anisotropy = 16;
  s.aspect = 1;
  settings_log_summary();
  settings_log_summary();
  s.aspect = 2;
  s.dual_stick = 1;
  settings_log_summary();
  std::vector<std::string> summary;
  for (auto &l : log.lines())
    if (l.rfind("settings", 0) == 0) summary.push_back(l);
  ASSERT_GE(summary.size(), 2u);
  EXPECT_EQ(summary[summary.size() - 2],
            "settings: 2x, msaa 4, fxaa 0, anisotropy 16, bloom 0, frame interp 0, vertex programs on GPU, fixed "
            "function on GPU, aspect 16:9, frame rate 60, save file 1, mouse aim relative 100%");
  EXPECT_EQ(summary.back().rfind("settings changed: 2x", 0), 0u);
  EXPECT_NE(summary.back().find("aspect 21:9 (HUD centered)"), std::string::npos);
  EXPECT_NE(summary.back().find("100%, dual-stick"), std::string::npos);
}

TEST_F(SettingsTest, SaveFoldersAndSlotsInUse) {
  const char *names[] = {"E", "E", "E2", "E3", "E"};
  for (int slot = 0; slot <= 4; slot++) {
    char folder[1100];
    settings_save_folder(slot, folder, sizeof folder);
    EXPECT_EQ(std::string(folder), dir.path() + "/saves/" + names[slot]) << slot;
  }
  EXPECT_FALSE(settings_save_slot_in_use(2));
  make_dirs(dir / "saves/E2/UDATA/4A4B0031");
  write_text(dir / "saves/E2/UDATA/4A4B0031/TitleMeta.xbx", "");
  EXPECT_FALSE(settings_save_slot_in_use(2));  // only files
  make_dirs(dir / "saves/E2/UDATA/4A4B0031/ABCDEF012345");
  EXPECT_TRUE(settings_save_slot_in_use(2));
  EXPECT_FALSE(settings_save_slot_in_use(1));
}

// ---- the data folder, with the executable's and the user folder injected ----

struct DataFolderCase {
  const char *what;
  bool exe_known, user_known;
  bool exe_writable;
  std::vector<std::string> exe_files, user_files;
  const char *expect_folder;  // "exe", "user" or ""
  const char *expect_reason;
  bool portable_made;
};

TEST(DataFolder, ChoiceFollowsTheMarkerTheFirstStartAndTheUserFolder) {
  const DataFolderCase cases[] = {
      {"marker beside the executable", true, true, true, {"portable.txt"}, {"kavorecomp.ini"}, "exe",
       "portable (portable.txt)", false},
      {"first start, empty user folder", true, true, true, {}, {}, "exe", "portable (new: portable.txt made)", true},
      {"first start, user folder in use", true, true, true, {}, {"saves/"}, "user", "the user folder", false},
      {"settings beside the executable without the marker", true, true, true, {"kavorecomp.ini"}, {}, "user",
       "the user folder", false},
      {"executable folder not writable", true, true, false, {}, {}, "user", "the user folder", false},
      {"no user folder, not writable", true, false, false, {}, {}, "exe",
       "the executable's folder (no user folder)", false},
      {"no user folder, first start", true, false, true, {}, {}, "exe", "portable (new: portable.txt made)", true},
      {"no executable folder", false, true, true, {}, {}, "user", "the user folder", false},
      {"neither folder", false, false, true, {}, {}, "", "", false},
  };
  for (const DataFolderCase &c : cases) {
    TempDir root;
    std::string exe = root / "bin/", org = root / "share/KavoRecomp", user = org + "/KavoRecomp/";
    if (c.exe_writable) make_dirs(exe);  // a missing folder cannot take portable.txt
    for (auto &f : c.exe_files) write_text(exe + f, "");
    if (!c.user_files.empty()) make_dirs(user);
    for (auto &f : c.user_files) f.back() == '/' ? make_dirs(user + f) : write_text(user + f, "");
    settings_test_reset(c.exe_known ? exe.c_str() : nullptr, c.user_known ? user.c_str() : nullptr);
    std::string expected = !strcmp(c.expect_folder, "exe") ? exe : !strcmp(c.expect_folder, "user") ? user : "";
    EXPECT_EQ(settings_data_folder(), expected) << c.what;
    EXPECT_STREQ(data_folder_reason(), c.expect_reason) << c.what;
    EXPECT_EQ(read_text(exe + "portable.txt").size(), c.portable_made ? 128u : 0u) << c.what;
    if (c.portable_made) {
      EXPECT_EQ(read_text(exe + "portable.txt"),
                "Kavo Recomp keeps its settings, saves and game files in this folder.\n"
                "Delete this file to keep them in your user folder instead.\n");
      EXPECT_FALSE(path_exists(org)) << c.what << ": the user folder made by the lookup is removed again";
    }
    EXPECT_EQ(settings_data_folder(), expected) << c.what << ": decided once";
  }
}

}  // namespace
