// The setup and the launcher in-process: SDL's offscreen video driver gives them real windows
// without a display, every message box goes through a test seam that answers it, and a stand-in
// zenity first on PATH answers the dialogs.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "app/game_files.h"
#include "app/launcher.h"
#include "app/overlay.h"
#include "app/settings.h"
#include "fixtures.h"
#include "guest/xbe.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

struct Box {
  std::string message;
  uint32_t flags;
  bool has_parent;
  std::vector<std::pair<int, std::string>> buttons;
};
std::vector<Box> boxes;
std::function<int(const Box &)> answer_box;  // the button to press

int record_box(const SDL_MessageBoxData *data, int *button) {
  Box b{data->message, data->flags, data->window != nullptr, {}};
  for (int i = 0; i < data->numbuttons; i++) b.buttons.push_back({data->buttons[i].buttonid, data->buttons[i].text});
  boxes.push_back(b);
  *button = answer_box ? answer_box(b) : 0;
  return 0;
}

class Setup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
  }
  void SetUp() override {
    make_dirs(data.path() + "/bin");
    settings_test_reset((data.path() + "/").c_str(), nullptr);
    overlay_test_reset();
    const char *p = getenv("PATH");
    old_path = p ? p : "";
    setenv("PATH", (data.path() + "/bin").c_str(), 1);
    boxes.clear();
    answer_box = nullptr;
    setup_set_message_box_hook(record_box);
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    setup_set_message_box_hook(nullptr);
    answer_box = nullptr;
  }
  // The stand-in zenity prints output and exits with status.
  void zenity(const std::string &output, int status = 0) {
    std::string path = data.path() + "/bin/zenity";
    write_text(path, "#!/bin/sh\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(status) + "\n");
    chmod(path.c_str(), 0755);
  }
  std::string ini() { return read_text(data / "kavorecomp.ini"); }
  TempDir data, games;
  std::string old_path;
};

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

TEST(LauncherPieces, WindowSizeRectangleAndLabel) {
  int w = 0, h = 0;
  launcher_window_size(300, 1000, &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 1000);
  launcher_window_size(800, 200, &w, &h);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 960);
  float r[4];
  EXPECT_FLOAT_EQ(launcher_picture_rect(1920, 1080, r), 2.25f);
  EXPECT_EQ(std::vector<float>(r, r + 4), (std::vector<float>{240, 0, 1440, 1080}));
  EXPECT_FLOAT_EQ(launcher_picture_rect(640, 960, r), 1);
  EXPECT_EQ(std::vector<float>(r, r + 4), (std::vector<float>{0, 240, 640, 480}));
  const std::pair<const char *, const char *> labels[] = {
      {"", "none"}, {"/home/p/games/Kavo", "Kavo"}, {"D:\\games/x\\Kavo", "Kavo"}, {"/home/p/", "/home/p/"},
      {"plain", "plain"}};
  for (const auto &l : labels) {
    char out[64];
    launcher_label(l.first, out, sizeof out);
    EXPECT_STREQ(out, l.second) << l.first;
  }
}

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};
std::ostream &operator<<(std::ostream &os, const Rgb &c) { return os << "(" << c.r << ", " << c.g << ", " << c.b << ")"; }
Rgb pixel(SDL_Surface *s, int x, int y) {
  const uint8_t *p = (const uint8_t *)s->pixels + y * s->pitch + x * 4;
  return {p[0], p[1], p[2]};
}
const Rgb background = {6, 9, 16}, empty_bar = {58, 52, 72}, full_bar = {156, 230, 42};

TEST(SetupProgress, TheBarAndItsTiming) {
  SDL_Surface *s = SDL_CreateRGBSurfaceWithFormat(0, 640, 360, 32, SDL_PIXELFORMAT_ABGR8888);
  ASSERT_NE(s, nullptr);
  SDL_Renderer *r = SDL_CreateSoftwareRenderer(s);
  ASSERT_NE(r, nullptr);
  static uint64_t now = 0;
  SetupWindow setup = {};
  setup.renderer = r;
  setup.clock_ms = [] { return now; };
  // The bar: 24 pixels high around the middle, from 10 % of the width, 80 % wide.
  setup_draw_progress(&setup, 0.5);
  EXPECT_EQ(pixel(s, 70, 180), full_bar);
  EXPECT_EQ(pixel(s, 64, 168), full_bar);
  EXPECT_EQ(pixel(s, 64, 167), background);
  EXPECT_EQ(pixel(s, 64, 191), full_bar);
  EXPECT_EQ(pixel(s, 64, 192), background);
  EXPECT_EQ(pixel(s, 63, 180), background);
  EXPECT_EQ(pixel(s, 319, 180), full_bar);
  EXPECT_EQ(pixel(s, 321, 180), empty_bar);
  EXPECT_EQ(pixel(s, 575, 180), empty_bar);
  EXPECT_EQ(pixel(s, 576, 180), background);
  setup_draw_progress(&setup, -1);
  EXPECT_EQ(pixel(s, 70, 180), background);
  // At most every 33 ms, and always at 100 %.
  auto filled_at = [&](double f) { return pixel(s, (int)(64 + 512 * f) - 2, 180) == full_bar; };
  now = 100;
  setup_import_progress(&setup, 0.2, "a");
  EXPECT_TRUE(filled_at(0.2));
  EXPECT_FALSE(filled_at(0.25));
  now = 132;
  setup_import_progress(&setup, 0.6, "b");
  EXPECT_FALSE(filled_at(0.6));
  now = 133;
  setup_import_progress(&setup, 0.6, "b");
  EXPECT_TRUE(filled_at(0.6));
  now = 134;
  setup_import_progress(&setup, 1.0, "c");
  EXPECT_EQ(pixel(s, 575, 180), full_bar);
  SDL_DestroyRenderer(r);
  SDL_FreeSurface(s);
}

TEST_F(Setup, ChoiceBoxTextAndButtons) {
  EXPECT_EQ(setup_ask_source(nullptr, nullptr), SETUP_QUIT);
  answer_box = [](const Box &) { return SETUP_DISC_IMAGE; };
  EXPECT_EQ(setup_ask_source(nullptr, "That didn't work: broken"), SETUP_DISC_IMAGE);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_TRUE(starts_with(boxes[0].message, "Kavo Recomp needs your own copy of Tessarin Kavo (USA).\n\n"));
  EXPECT_NE(boxes[0].message.find("A disc image is copied into:\n" + data.path() + "/"), std::string::npos);
  EXPECT_TRUE(boxes[0].flags & SDL_MESSAGEBOX_INFORMATION);
  EXPECT_TRUE(starts_with(boxes[1].message, "That didn't work: broken\n\nKavo Recomp needs"));
  EXPECT_TRUE(boxes[1].flags & SDL_MESSAGEBOX_WARNING);
  const std::vector<std::pair<int, std::string>> buttons = {{0, "Quit"}, {2, "Game folder..."}, {1, "Disc image..."}};
  EXPECT_EQ(boxes[1].buttons, buttons);
}

TEST_F(Setup, AChosenFolderIsCheckedAndStored) {
  std::string folder = games / "Kavo";
  make_game_folder(folder);
  zenity(folder);
  answer_box = [](const Box &b) { return b.buttons.size() == 3 ? SETUP_GAME_FOLDER : 0; };
  char game_dir[SETTINGS_PATH_MAX] = "";
  XbeInfo info;
  ASSERT_TRUE(run_setup(game_dir, &info, nullptr, nullptr));
  EXPECT_EQ(std::string(game_dir), folder);
  EXPECT_NE(ini().find("game_dir=" + folder + "\n"), std::string::npos);
  // The sample executable is not a tested dump: the notice follows, with its hash.
  ASSERT_EQ(boxes.size(), 2u);
  char hex[65];
  sha256_hex(info.xbe_sha256, hex);
  EXPECT_NE(boxes[1].message.find(hex), std::string::npos);
}

TEST_F(Setup, RefusalsShowTheBoxAgainWithTheReason) {
  std::string bad = games / "empty";
  make_dirs(bad);
  std::string too_long = "/" + std::string(1100, 'x');
  int shown = 0;
  answer_box = [&](const Box &) {
    switch (shown++) {
      case 0: zenity(bad); return SETUP_GAME_FOLDER;
      case 1: zenity(too_long); return SETUP_GAME_FOLDER;
      case 2: zenity("", 1); return SETUP_DISC_IMAGE;  // cancelled
      default: return SETUP_QUIT;
    }
  };
  char game_dir[SETTINGS_PATH_MAX] = "";
  XbeInfo info;
  EXPECT_FALSE(run_setup(game_dir, &info, nullptr, nullptr));
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_TRUE(starts_with(boxes[1].message, "That didn't work: No default.xbe in " + bad + "\n\n"));
  EXPECT_TRUE(starts_with(boxes[2].message, "That didn't work: the chosen path is longer than 1023 characters\n\n"));
  EXPECT_TRUE(starts_with(boxes[3].message, "That didn't work: the chosen path is longer than 1023 characters\n\n"));
  EXPECT_EQ(game_dir[0], 0);
  EXPECT_FALSE(path_exists(data / "kavorecomp.ini"));
}

TEST_F(Setup, ADiscImageIsImported) {
  std::string image = games / "kavo.iso";
  write_image(game_disc(), image);
  zenity(image);
  answer_box = [](const Box &b) { return b.buttons.size() == 3 ? SETUP_DISC_IMAGE : 0; };
  char game_dir[SETTINGS_PATH_MAX] = "";
  XbeInfo info;
  ASSERT_TRUE(run_setup(game_dir, &info, nullptr, nullptr));
  EXPECT_EQ(std::string(game_dir), data / "game");
  EXPECT_TRUE(path_exists(data / "game/default.xbe"));
  EXPECT_NE(ini().find("game_dir=" + data / "game" + "\n"), std::string::npos);
}

TEST_F(Setup, LauncherGameFilesFailedImportKeepsTheFolder) {
  std::string target = data / "game";
  make_game_folder(target);
  std::vector<std::string> before = list_tree(target);
  ASSERT_TRUE(settings_write_file(target.c_str()));
  std::string ini_before = ini();
  std::string image = games / "short.iso";
  write_image(game_disc(), image);
  Bytes bytes = read_bytes(image);
  bytes.resize(bytes.size() / 3);
  write_bytes(image, bytes);
  zenity(image);
  int shown = 0;
  answer_box = [&](const Box &) {
    if (shown++ == 0) return SETUP_DISC_IMAGE;
    SDL_Event quit = {};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);  // the launcher, open again, is closed
    return SETUP_QUIT;
  };
  char game_dir[SETTINGS_PATH_MAX];
  snprintf(game_dir, sizeof game_dir, "%s", target.c_str());
  XbeInfo info = {};
  bool usable = true;
  // The launcher opens on "Start game"; Down and Return choose "Game files".
  SDL_Event e = {};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = SDLK_DOWN;
  SDL_PushEvent(&e);
  e.key.keysym.sym = SDLK_RETURN;
  SDL_PushEvent(&e);
  EXPECT_FALSE(run_launcher(game_dir, &info, &usable));  // closed: false although usable
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_TRUE(boxes[0].has_parent);
  EXPECT_TRUE(starts_with(boxes[1].message, "That didn't work: ")) << boxes[1].message;
  EXPECT_TRUE(boxes[1].flags & SDL_MESSAGEBOX_WARNING);
  EXPECT_EQ(list_tree(target), before);
  EXPECT_EQ(std::string(game_dir), target);
  EXPECT_TRUE(usable);
  EXPECT_STREQ(overlay_state()->game_files, "game");  // the same label after coming back
  EXPECT_NE(ini().find("game_dir=" + target + "\n"), std::string::npos);
  EXPECT_EQ(ini_before.find("game_dir="), ini().find("game_dir="));
}

}  // namespace
