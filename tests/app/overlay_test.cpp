// The overlay menu: its item rules as tables, the pages, its input from synthetic SDL events, the
// input hold after closing, the Lossless.dll answer from another thread, and its drawing probed
// on the surface.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "app/bindings.h"
#include "app/overlay.h"
#include "app/settings.h"
#include "guest/program_table.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// The overlay gets its clock, aspect ratio and building flag through plain function pointers, so
// these fakes are free functions over globals. Time stands still, in milliseconds, until a test
// moves fake_ms.
uint64_t fake_ms = 0;
uint64_t fake_clock(void) { return fake_ms; }
float fake_aspect_value = 4.0f / 3.0f;
float fake_aspect(void) { return fake_aspect_value; }
bool fake_building_value = false;
bool fake_building(void) { return fake_building_value; }

class Overlay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError(); }
  void SetUp() override {
    settings_test_reset((dir.path() + "/").c_str(), nullptr);
    program_set_current(0);
    overlay_test_reset();
    fake_ms = 0, fake_aspect_value = 4.0f / 3.0f, fake_building_value = false;
    // The hooks outlive overlay_test_reset(): the aspect test resets inside its loop without
    // setting them again and still expects the layout to follow fake_aspect_value.
    overlay_set_test_hooks(fake_clock, fake_aspect, fake_building);
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  void TearDown() override { program_set_current(0); }
  TempDir dir;
};

// Selects item on whichever page lists it (in the mode the menu is in).
bool select_item(int item) {
  // Tries the pages in turn and leaves the menu on the one that lists the item.
  // overlay_open_page() starts at row 0, so moving by the index i lands on row i.
  for (int page = 0; page < OVERLAY_PAGE_COUNT; page++) {
    overlay_open_page(page);
    int n = 0;
    const int *items = overlay_page_items(&n);
    for (int i = 0; i < n; i++)
      if (items[i] == item) {
        overlay_move(i);
        return true;
      }
  }
  // Ends the recursion: opening the launcher sets this flag, so an item that no page lists gives
  // false on the second pass. A hit on that pass leaves the menu in launcher mode for the rest of
  // the caller's test.
  if (overlay_state()->launcher) return false;
  overlay_open_launcher("game", true);  // items only the launcher lists
  return select_item(item);
}

std::string value_of(int item, float *bar = nullptr) {
  char text[64];
  float b = overlay_item_value(item, text, sizeof text);
  if (bar) *bar = b;
  return text;
}

// Letters get their scancode by arithmetic, since SDL numbers A to Z consecutively: 'k' is A + 10,
// SDL_SCANCODE_K. The rebinding test compares scancodes, so this must not depend on the keyboard
// layout, as the lookup for other keys does.
SDL_Event key(SDL_Keycode sym, bool repeat = false, uint32_t type = SDL_KEYDOWN) {
  SDL_Event e = {};
  e.type = type;
  e.key.keysym.sym = sym;
  e.key.keysym.scancode = sym >= 'a' && sym <= 'z' ? (SDL_Scancode)(SDL_SCANCODE_A + (sym - 'a')) : SDL_GetScancodeFromKey(sym);
  e.key.repeat = repeat;
  return e;
}
SDL_Event pad(uint8_t button, bool down) {
  SDL_Event e = {};
  e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
  e.cbutton.button = button;
  return e;
}
SDL_Event axis(uint8_t a, int16_t value) {
  SDL_Event e = {};
  e.type = SDL_CONTROLLERAXISMOTION;
  e.caxis.axis = a;
  e.caxis.value = value;
  return e;
}
// SDL marks a mouse event that it made from a touch with SDL_TOUCH_MOUSEID. The overlay treats the
// two differently: a touch outside the box does nothing, and a touch on a bar sets the value by
// position.
SDL_Event click(int x, int y, bool touch = false) {
  SDL_Event e = {};
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = x, e.button.y = y;
  e.button.which = touch ? SDL_TOUCH_MOUSEID : 0;
  return e;
}
bool send(SDL_Event e) { return overlay_event(&e); }

// Peeking counts the waiting quit events without removing them, so the number adds up over a test.
int quit_events(void) { return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT); }

// ---- the item rules ----

struct StepCase {
  int item;
  std::function<void(Settings *)> before;
  int delta;
  const char *value;  // after the step
  float bar;          // after the step; -1 none
  std::function<bool(const Settings *)> after;
};

// Choice rows such as aspect, fit and vsync wrap: aspect 2 steps right to 0. Rows of amounts and
// quality stop at their ends: bloom 2 stays 2. Stored values that are not on the list still step:
// render_scale 5 counts as 6 and goes to 8, 3 counts as 4 and goes to 2, while anisotropy 3 goes
// to 4.
TEST_F(Overlay, ItemStepsTheirSettingsAndShowTheirValues) {
  // render_scale is stored at twice the number shown, so 8 reads "4x". Item 1 joins msaa with fxaa
  // and item 16 joins frame_interp with lsfg_multiplier, so one step can change two fields:
  // "Interp." to "LS 2x" clears the first and sets the second to 2. A bar shows the place within
  // the range: brightness -5 in -50..50 gives 0.45, gamma 100 in 50..200 gives 50/150.
  const StepCase cases[] = {
      {0, [](Settings *s) { s->render_scale = 16; }, 1, "8x", -1, [](const Settings *s) { return s->render_scale == 16; }},
      {0, [](Settings *s) { s->render_scale = 5; }, 1, "4x", -1, [](const Settings *s) { return s->render_scale == 8; }},
      {0, [](Settings *s) { s->render_scale = 3; }, -1, "1x", -1, [](const Settings *s) { return s->render_scale == 2; }},
      {1, [](Settings *s) { s->msaa = 4, s->fxaa = 1; }, -1, "2x MSAA", -1,
       [](const Settings *s) { return s->msaa == 2 && !s->fxaa; }},
      {1, [](Settings *s) { s->msaa = 1, s->fxaa = 0; }, 1, "FXAA", -1,
       [](const Settings *s) { return s->msaa == 1 && s->fxaa; }},
      {1, [](Settings *s) { s->msaa = 8, s->fxaa = 0; }, 1, "8x MSAA", -1, [](const Settings *s) { return s->msaa == 8; }},
      {2, [](Settings *s) { s->anisotropy = 3; }, 1, "4x", -1, [](const Settings *s) { return s->anisotropy == 4; }},
      {2, [](Settings *s) { s->anisotropy = 2; }, -1, "Off", -1, [](const Settings *s) { return s->anisotropy == 1; }},
      {3, [](Settings *s) { s->aspect = 2; }, 1, "4:3", -1, [](const Settings *s) { return s->aspect == 0; }},
      {5, [](Settings *s) { s->fit = 0; }, -1, "Zoom", -1, [](const Settings *s) { return s->fit == 2; }},
      {6, [](Settings *s) { s->movie_fit = 3; }, 1, "Original", -1, [](const Settings *s) { return s->movie_fit == 0; }},
      {8, [](Settings *s) { s->vsync = 0; }, -1, "Off", -1, [](const Settings *s) { return s->vsync == 2; }},
      {8, [](Settings *s) { s->vsync = 2; }, 1, "On", -1, [](const Settings *s) { return s->vsync == 0; }},
      {11, [](Settings *s) { s->master_volume = 98; }, 1, "100%", 1, [](const Settings *s) { return s->master_volume == 100; }},
      {16, [](Settings *s) { s->frame_interp = 1, s->lsfg_multiplier = 1; }, 1, "LS 2x", -1,
       [](const Settings *s) { return !s->frame_interp && s->lsfg_multiplier == 2; }},
      {16, [](Settings *s) { s->frame_interp = 0, s->lsfg_multiplier = 2; }, -1, "Interp.", -1,
       [](const Settings *s) { return s->frame_interp && s->lsfg_multiplier == 1; }},
      {16, [](Settings *s) { s->lsfg_multiplier = 4; }, 1, "LS 4x", -1, [](const Settings *s) { return s->lsfg_multiplier == 4; }},
      {22, [](Settings *s) { s->rumble = 95; }, 1, "100%", 1, [](const Settings *s) { return s->rumble == 100; }},
      {22, [](Settings *s) { s->rumble = 5; }, -1, "Off", 0, [](const Settings *s) { return s->rumble == 0; }},
      {22, [](Settings *s) { s->rumble = 37; }, 1, "40%", 0.4f, [](const Settings *s) { return s->rumble == 40; }},
      {34, [](Settings *s) { s->save_slot = 3; }, 1, "1 (empty)", -1, [](const Settings *s) { return s->save_slot == 1; }},
      {34, [](Settings *s) { s->save_slot = 1; }, -1, "3 (empty)", -1, [](const Settings *s) { return s->save_slot == 3; }},
      {40, [](Settings *s) { s->bloom = 2; }, 1, "High", -1, [](const Settings *s) { return s->bloom == 2; }},
      {41, [](Settings *s) { s->picture_brightness = 0; }, -1, "-5", 0.45f,
       [](const Settings *s) { return s->picture_brightness == -5; }},
      {41, [](Settings *s) { s->picture_brightness = 0; }, 1, "+5", 0.55f,
       [](const Settings *s) { return s->picture_brightness == 5; }},
      {42, [](Settings *s) { s->picture_contrast = 150; }, 1, "150%", 1,
       [](const Settings *s) { return s->picture_contrast == 150; }},
      {43, [](Settings *s) { s->picture_gamma = 95; }, 1, "1.00", 50.0f / 150,
       [](const Settings *s) { return s->picture_gamma == 100; }},
      {43, [](Settings *s) { s->picture_gamma = 50; }, -1, "0.50", 0, [](const Settings *s) { return s->picture_gamma == 50; }},
      {44, [](Settings *s) { s->picture_saturation = 100; }, 1, "105%", 105.0f / 200,
       [](const Settings *s) { return s->picture_saturation == 105; }},
  };
  for (const StepCase &c : cases) {
    SCOPED_TRACE("item " + std::to_string(c.item) + " delta " + std::to_string(c.delta));
    settings_test_reset((dir.path() + "/").c_str(), nullptr);
    c.before(settings_get());
    ASSERT_TRUE(select_item(c.item));
    overlay_change_item(c.delta);
    float bar = 0;
    EXPECT_EQ(value_of(c.item, &bar), c.value);
    EXPECT_NEAR(bar, c.bar, 1e-5);
    EXPECT_TRUE(c.after(settings_get()));
  }
}

TEST_F(Overlay, ResetPictureAndTextsThatFollowTheSettings) {
  Settings *s = settings_get();
  s->picture_crt = 1, s->picture_saturation = 10, s->bloom = 2, s->picture_brightness = 20;
  s->picture_gamma = 150, s->picture_contrast = 60;
  ASSERT_TRUE(select_item(OVERLAY_ITEM_RESET_PICTURE));
  overlay_change_item(-1);  // left does nothing on an action row
  EXPECT_EQ(s->picture_crt, 1);
  overlay_change_item(1);
  EXPECT_TRUE(s->picture_crt == 0 && s->picture_saturation == 100 && s->bloom == 0 && s->picture_brightness == 0 &&
              s->picture_gamma == 100 && s->picture_contrast == 100);
  s->audio_3d = 2, s->audio_hrtf = 0;
  EXPECT_STREQ(overlay_help_text(24), "Panned around the speakers.");
  s->audio_3d = 0;
  EXPECT_STREQ(overlay_help_text(24), "A plain left/right pan.");
  s->movie_fit = 2;
  EXPECT_STREQ(overlay_help_text(6), "Film stretched to the window.");
  // The path holds both kinds of separator. The row shows the name after the last one, cut to its
  // first 14 characters. The folder name below keeps its end instead: two dots and the last 14
  // characters.
  snprintf(s->lsfg_dll, sizeof s->lsfg_dll, "C:\\games\\tools/Lossless-with-a-long-name.dll");
  EXPECT_EQ(value_of(OVERLAY_ITEM_DLL), "Lossless-with-");
  EXPECT_EQ(value_of(OVERLAY_ITEM_ABOUT), "v0.1.16");
  overlay_open_launcher("a-very-long-folder-name-here", true);
  EXPECT_EQ(value_of(OVERLAY_ITEM_GAME_FILES), "..lder-name-here");
  overlay_open_launcher("", false);
  EXPECT_EQ(value_of(OVERLAY_ITEM_GAME_FILES), "-");
  EXPECT_STREQ(overlay_item_label(OVERLAY_ITEM_START), "Start game (no files)");
  EXPECT_STREQ(overlay_help_text(16), "Interp.: our own blending.");
}

// Pins the order as well as the contents, because other tests count on positions: on page 1 in
// game, item 47 has index 12, the row that going back from page 2 must select. The launcher adds
// item 37 to page 1 and item 35 to page 5.
TEST_F(Overlay, PagesInGameAndInTheLauncher) {
  struct PageCase {
    bool launcher;
    int page;
    std::vector<int> items;
  };
  const PageCase cases[] = {
      {false, 0, {46, 48, 49, 50, 29, 30, 31}},
      {true, 0, {32, 33, 34, 46, 48, 49, 50, 29, 38}},
      {false, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 40, 47, 52}},
      {true, 1, {0, 1, 2, 3, 4, 5, 6, 37, 7, 8, 9, 10, 40, 47, 52}},
      {true, 3, {11, 23, 24, 52}},
      {false, 5, {16, 17, 18, 14, 15, 12, 13, 28, 52}},
      {true, 5, {16, 17, 18, 14, 15, 12, 13, 35, 28, 52}},
  };
  for (const PageCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + (c.launcher ? " launcher" : " game"));
    // Leaves launcher mode; otherwise a game case that follows a launcher case would read the
    // launcher's list.
    overlay_test_reset();
    if (c.launcher) overlay_open_launcher("x", true);
    overlay_open_page(c.page);
    int n = 0;
    const int *items = overlay_page_items(&n);
    EXPECT_EQ(std::vector<int>(items, items + n), c.items);
  }
}

// Going back selects the row that leads to the page just left, not row 0. Moves wrap: row 2 by -3
// is -1, which becomes row 6 of 7.
TEST_F(Overlay, BackAndMoveRules) {
  overlay_set_open(true);
  overlay_open_page(2);
  overlay_back();  // page 2 goes to page 1, on its "Picture" row
  EXPECT_EQ(overlay_state()->page, 1);
  EXPECT_EQ(overlay_state()->row, 12);
  overlay_back();
  EXPECT_EQ(overlay_state()->page, 0);
  EXPECT_EQ(overlay_state()->row, 0);  // "Display"
  overlay_open_page(4);
  overlay_back();
  EXPECT_EQ(overlay_state()->row, 2);  // "Gameplay"
  overlay_move(-3);                    // wraps over 7 rows
  EXPECT_EQ(overlay_state()->row, 6);
  overlay_move(1);
  EXPECT_EQ(overlay_state()->row, 0);
}

// The first press arms the row and changes its label, the second posts SDL_QUIT. Moving disarms it
// even when the selection returns to the same row, so the press after the two moves counts as a
// first one again.
TEST_F(Overlay, QuitNeedsTwoPressesInARow) {
  overlay_set_open(true);
  ASSERT_TRUE(select_item(OVERLAY_ITEM_QUIT));
  overlay_change_item(1);
  EXPECT_STREQ(overlay_item_label(OVERLAY_ITEM_QUIT), "Quit? Press again");
  EXPECT_EQ(quit_events(), 0);
  overlay_move(-1);
  overlay_move(1);  // moving away disarms
  overlay_change_item(1);
  EXPECT_EQ(quit_events(), 0);
  overlay_change_item(1);
  EXPECT_EQ(quit_events(), 1);
}

// With program 1 current, a step on an ignored item leaves the setting alone. Item 1 is not
// ignored because its FXAA half still applies. The launcher lifts the rule although program 1
// stays current, so there the same step takes render_scale from 4 to 6.
TEST_F(Overlay, ProgramOneIgnoresItemsThatDoNotReachIt) {
  program_set_current(1);
  overlay_set_open(true);
  Settings *s = settings_get();
  s->render_scale = 4;
  ASSERT_TRUE(select_item(0));
  overlay_change_item(1);
  EXPECT_EQ(s->render_scale, 4);
  EXPECT_STREQ(overlay_help_text(0), "No effect on Tessarin: it draws its own picture.");
  EXPECT_STREQ(overlay_help_text(1), "Tessarin: only FXAA applies.");
  EXPECT_TRUE(overlay_item_ignored(16));
  EXPECT_FALSE(overlay_item_ignored(1));
  overlay_set_open(false);
  overlay_open_launcher("x", true);  // never in the launcher
  EXPECT_FALSE(overlay_item_ignored(0));
  ASSERT_TRUE(select_item(0));
  overlay_change_item(1);
  EXPECT_EQ(s->render_scale, 6);
}

// overlay_action() takes 5 for select, 3 for left and 4 for right. The moves are relative and
// build on each other: row 17 is the mouse speed, 16 the mouse aim, 0 the first binding, 19 the
// reset and 20 "Back". A row added in between shifts the checks after it.
TEST_F(Overlay, ControlsPageRules) {
  Settings *s = settings_get();
  overlay_set_open(true);
  ASSERT_TRUE(select_item(OVERLAY_ITEM_CONTROLS));
  overlay_action(5);
  ASSERT_TRUE(overlay_state()->controls);
  overlay_move(17);
  s->mouse_speed = 400;
  overlay_action(4);
  EXPECT_EQ(s->mouse_speed, 400);
  s->mouse_speed = 10;
  overlay_action(3);
  EXPECT_EQ(s->mouse_speed, 10);
  overlay_action(4);
  EXPECT_EQ(s->mouse_speed, 20);
  overlay_move(-1);
  s->mouse_aim = 0;
  overlay_action(3);
  EXPECT_EQ(s->mouse_aim, 2);
  overlay_action(4);
  EXPECT_EQ(s->mouse_aim, 0);
  // Left clears a row; "Reset to defaults" brings it back.
  overlay_move(-16);
  InputBinding before = bindings_get()[0];
  overlay_action(3);
  // An unbound row holds pad -1 rather than 0, because 0 is a real button,
  // SDL_CONTROLLER_BUTTON_A.
  EXPECT_TRUE(bindings_get()[0].key == 0 && bindings_get()[0].pad == -1 && bindings_get()[0].mouse == 0);
  overlay_move(19);
  overlay_action(5);
  EXPECT_EQ(bindings_get()[0].key, before.key);
  EXPECT_EQ(bindings_get()[0].pad, before.pad);
  overlay_move(1);  // "Back"
  overlay_action(5);
  EXPECT_FALSE(overlay_state()->controls);
  EXPECT_EQ(overlay_state()->row, 4);
}

// ---- input ----

TEST_F(Overlay, KeysPadAndToggles) {
  EXPECT_FALSE(send(key(SDLK_DOWN)));  // closed: the game's
  EXPECT_TRUE(send(key(SDLK_F1)));
  EXPECT_TRUE(overlay_menu_open());
  EXPECT_TRUE(send(key(SDLK_F1, true)));  // a repeat changes nothing
  EXPECT_TRUE(overlay_menu_open());
  struct KeyCase {
    SDL_Keycode sym;
    int page, row;  // after the key, starting on page 0 row 0
  };
  // The letter moves nothing, yet it must be consumed too: the open menu keeps a key it has no use
  // for from the game.
  const KeyCase cases[] = {{SDLK_DOWN, 0, 1}, {SDLK_UP, 0, 6}, {SDLK_RETURN, 1, 0}, {SDLK_SPACE, 1, 0},
                           {SDLK_RIGHT, 1, 0}, {SDLK_a, 0, 0}};
  for (const KeyCase &c : cases) {
    SCOPED_TRACE(SDL_GetKeyName(c.sym));
    overlay_open_page(0);
    EXPECT_TRUE(send(key(c.sym)));
    EXPECT_EQ(overlay_state()->page, c.page);
    EXPECT_EQ(overlay_state()->row, c.row);
  }
  overlay_open_page(1);
  EXPECT_TRUE(send(key(SDLK_BACKSPACE)));
  EXPECT_EQ(overlay_state()->page, 0);
  EXPECT_TRUE(send(key(SDLK_ESCAPE)));  // page 0 in game: closes
  EXPECT_FALSE(overlay_menu_open());

  // START+BACK toggles; the game sees nothing until the port is at rest again.
  EXPECT_FALSE(send(pad(SDL_CONTROLLER_BUTTON_START, true)));
  // START alone went to the game, but the overlay remembers it as held, so BACK completes the pair
  // and is consumed.
  EXPECT_TRUE(send(pad(SDL_CONTROLLER_BUTTON_BACK, true)));
  EXPECT_TRUE(overlay_menu_open());
  EXPECT_TRUE(overlay_swallows_input(false));
  EXPECT_TRUE(send(pad(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true)));
  EXPECT_EQ(overlay_state()->row, 1);
  EXPECT_TRUE(send(pad(SDL_CONTROLLER_BUTTON_DPAD_DOWN, false)));
  EXPECT_TRUE(send(pad(SDL_CONTROLLER_BUTTON_BACK, false)));
  EXPECT_TRUE(send(pad(SDL_CONTROLLER_BUTTON_BACK, true)));  // both held again: closes
  EXPECT_FALSE(overlay_menu_open());
  // After closing, the argument decides: true means something is still held and keeps the input
  // swallowed. The first false ends the hold, and a later true is then the game's.
  EXPECT_TRUE(overlay_swallows_input(true));
  EXPECT_TRUE(overlay_swallows_input(true));
  EXPECT_FALSE(overlay_swallows_input(false));
  EXPECT_FALSE(overlay_swallows_input(true));  // the hold is over
  EXPECT_TRUE(path_exists(dir / "kavorecomp.ini"));  // closing saves
}

// The second argument tells whether the game files are there and so picks the first row, "Start
// game" or "Game files". The menu just notes a chosen action; overlay_take_launcher_action() hands
// it over once and then gives 0. Start is 1, the game files 2 and exit 3.
TEST_F(Overlay, LauncherKeepsItsMenuOpenAndReportsActions) {
  overlay_open_launcher("game", false);
  EXPECT_EQ(overlay_state()->row, 1);  // no files: "Game files"
  EXPECT_TRUE(send(key(SDLK_F1)));
  EXPECT_TRUE(overlay_menu_open());
  EXPECT_TRUE(send(key(SDLK_ESCAPE)));  // nothing on the launcher's page 0
  EXPECT_TRUE(overlay_menu_open());
  send(key(SDLK_UP));
  send(key(SDLK_RETURN));  // "Start game" without files does nothing
  EXPECT_EQ(overlay_take_launcher_action(), 0);
  send(key(SDLK_DOWN));
  send(key(SDLK_RETURN));
  EXPECT_EQ(overlay_take_launcher_action(), 2);
  EXPECT_EQ(overlay_take_launcher_action(), 0);
  overlay_open_launcher("game", true);
  EXPECT_EQ(overlay_state()->row, 0);
  send(key(SDLK_RETURN));
  EXPECT_EQ(overlay_take_launcher_action(), 1);
  send(key(SDLK_UP));  // wraps to "Exit"
  send(key(SDLK_RETURN));
  EXPECT_EQ(overlay_take_launcher_action(), 3);
  overlay_close_launcher();
  EXPECT_FALSE(overlay_menu_open());
  EXPECT_TRUE(path_exists(dir / "kavorecomp.ini"));
}

// The cases run in order on one binding row and build on each other. Stick motion, a key release
// and a trigger at 16000 are consumed but bind nothing; 16001 is enough. A trigger is stored as
// 100 plus its SDL axis number, so the left one, axis 4, becomes 104. A key repeat and mouse
// button 7 pass through and leave the wait on. Escape ends it without binding, so the key is still
// the K from three cases before.
TEST_F(Overlay, RebindingWaitsForAKeyButtonClickOrTrigger) {
  overlay_set_open(true);
  ASSERT_TRUE(select_item(OVERLAY_ITEM_CONTROLS));
  send(key(SDLK_RETURN));
  ASSERT_TRUE(overlay_state()->controls);
  struct BindCase {
    SDL_Event event;
    bool consumed, still_waiting;
    std::function<bool(const InputBinding &)> check;
  };
  auto mouse = [](uint8_t button) {
    SDL_Event e = {};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = button;
    return e;
  };
  const BindCase cases[] = {
      {axis(SDL_CONTROLLER_AXIS_LEFTX, 32000), true, true, nullptr},
      {axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 16000), true, true, nullptr},
      {key(SDLK_k, false, SDL_KEYUP), true, true, nullptr},
      {key(SDLK_k, true), false, true, nullptr},
      {axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 16001), true, false,
       [](const InputBinding &b) { return b.pad == 104; }},
      {axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 30000), true, false,
       [](const InputBinding &b) { return b.pad == 105; }},
      {pad(SDL_CONTROLLER_BUTTON_Y, true), true, false, [](const InputBinding &b) { return b.pad == SDL_CONTROLLER_BUTTON_Y; }},
      {key(SDLK_k), true, false, [](const InputBinding &b) { return b.key == SDL_SCANCODE_K; }},
      {mouse(3), true, false, [](const InputBinding &b) { return b.mouse == 3; }},
      {mouse(7), false, true, nullptr},
      {key(SDLK_ESCAPE), true, false, [](const InputBinding &b) { return b.key == SDL_SCANCODE_K; }},
  };
  int i = 0;
  for (const BindCase &c : cases) {
    SCOPED_TRACE("case " + std::to_string(i++));
    // A case that ended the wait needs Return to start it again on the same row. While a wait is
    // still on, Return would reach it as a key press, so it must not be sent.
    if (!overlay_state()->waiting) send(key(SDLK_RETURN));
    ASSERT_TRUE(overlay_state()->waiting);
    EXPECT_EQ(send(c.event), c.consumed);
    EXPECT_EQ(overlay_state()->waiting, c.still_waiting);
    if (c.check) {
      EXPECT_TRUE(c.check(bindings_get()[0]));
    }
  }
}

// Draws once so that the layout of the current aspect is known.
void draw_now(void) {
  bool redrawn = false;
  overlay_draw(&redrawn);
}

// The layout is 30 cells high and 30 times the aspect wide: 40, 53.333 or 71.111 columns. The
// 34-column box is centred, so at 4:3 it starts at column (40 - 34) / 2 = 3. Clicks count as
// fractions of the picture rectangle, so the same pixel must hit the same row at all three
// aspects.
TEST_F(Overlay, AMiddleClickLandsInTheBoxAtEveryAspect) {
  const float aspects[] = {4.0f / 3.0f, 16.0f / 9.0f, 64.0f / 27.0f};
  const float columns[] = {40, 53.333f, 71.111f};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    overlay_test_reset();
    fake_aspect_value = aspects[i];
    overlay_set_open(true);
    draw_now();
    const OverlayLayout *l = overlay_layout();
    EXPECT_NEAR(l->columns, columns[i], 1e-3);
    EXPECT_NEAR(l->box_left, (columns[i] - 34) / 2, 1e-3);
    overlay_set_picture_rect(0, 0, 1920, 1080);
    // Row 2 of page 0 (top 3, spacing 2) lies at cell row 11..13.
    send(click(960, (int)(11.5f / 30 * 1080)));
    EXPECT_EQ(overlay_state()->row, 2);
    EXPECT_TRUE(overlay_menu_open());
    send(click(960, (int)(11.5f / 30 * 1080)));  // the selected row: select
    EXPECT_EQ(overlay_state()->page, 4);
    overlay_back();
    send(click(5, 540, true));  // a touch outside: nothing
    EXPECT_TRUE(overlay_menu_open());
    send(click(5, 540));  // a click outside goes back: closes page 0
    EXPECT_FALSE(overlay_menu_open());
  }
}

// A 640 x 480 picture at 4:3 makes each cell 16 x 16 pixels. The box starts at row 6 and its first
// row 4 cells lower, so y is (6 + 4.5) * 16 = 168. That row is already selected, so a mouse click
// steps its value by 5 instead of selecting it.
TEST_F(Overlay, ClicksAndTouchesOnValueRows) {
  Settings *s = settings_get();
  overlay_set_open(true);
  overlay_open_page(3);  // Sound: 4 rows, spacing 2, top 4
  draw_now();
  overlay_set_picture_rect(0, 0, 640, 480);
  const OverlayLayout *l = overlay_layout();
  float right = l->box_left + 34;
  int y = (int)((l->box_top + 4 + 0.5f) * 16);
  s->master_volume = 50;
  send(click((int)((right - 12) * 16), y));  // the "<" part of a selected value row
  EXPECT_EQ(s->master_volume, 45);
  send(click((int)((right - 4) * 16), y));
  EXPECT_EQ(s->master_volume, 50);
  s->master_volume = 20;
  // The bar starts 16 columns left of the right edge and is 9 wide, so 4.5 columns in gives 50 and
  // 9 give 100. Starting from 20, a plain step of 5 could not reach 50.
  send(click((int)((right - 16 + 4.5f) * 16), y, true));  // a touch on the bar's middle
  EXPECT_EQ(s->master_volume, 50);
  send(click((int)((right - 16 + 9) * 16), y, true));
  EXPECT_EQ(s->master_volume, 100);
}

// overlay_dll_chosen() logs the outcome and leaves the path pending; lsfg_dll changes later, when
// overlay_apply_chosen_paths() or overlay_draw() runs. A path that is too long is refused whole,
// not cut. Each thread is joined before the checks, so timing plays no part.
TEST_F(Overlay, LosslessDllAnswerFromAnotherThread) {
  LogCapture log;
  std::string too_long(1100, 'a');
  const char *empty[1] = {nullptr};
  const char *one[1] = {"/opt/ls/Lossless.dll"};
  const char *long_one[1] = {too_long.c_str()};
  std::thread([&] {
    overlay_dll_chosen(nullptr, 0, "no tool");
    overlay_dll_chosen(empty, 0, nullptr);
    overlay_dll_chosen(long_one, 1, nullptr);
  }).join();
  overlay_apply_chosen_paths();
  EXPECT_EQ(settings_get()->lsfg_dll[0], 0);
  EXPECT_TRUE(log.has("overlay: Lossless.dll: no tool"));
  EXPECT_TRUE(log.has("overlay: Lossless.dll: nothing chosen"));
  EXPECT_EQ(log.count("longer than 1023 characters"), 1);
  std::thread([&] { overlay_dll_chosen(one, 1, nullptr); }).join();
  EXPECT_TRUE(log.has("overlay: Lossless.dll chosen: /opt/ls/Lossless.dll"));
  bool redrawn = false;
  settings_get()->show_fps = 1;
  overlay_draw(&redrawn);  // applies the pending path
  EXPECT_STREQ(settings_get()->lsfg_dll, "/opt/ls/Lossless.dll");
  EXPECT_NE(read_text(dir / "kavorecomp.ini").find("/opt/ls/Lossless.dll"), std::string::npos);
}

// ---- drawing ----

struct Rgba {
  // The channels are int so that a failed comparison prints numbers; uint8_t would be streamed as
  // characters.
  int r, g, b, a;
  bool operator==(const Rgba &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};
std::ostream &operator<<(std::ostream &os, const Rgba &c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}
// SDL_PIXELFORMAT_ABGR8888 lies in memory as R, G, B, A on a little-endian machine. Rows are pitch
// bytes apart, which may be more than 4 * w.
Rgba at(const SDL_Surface *s, int x, int y) {
  const uint8_t *p = (const uint8_t *)s->pixels + y * s->pitch + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// The probes follow from the 16-pixel cells: the box covers x 48 to 592 and y 48 to 432. Row 0's
// text starts at y (3 + 4) * 16 = 112 and its highlight slightly above, so y 108 is in row 0 and y
// 140, one spacing of 32 pixels lower, in row 1.
TEST_F(Overlay, DrawsTheBoxHeaderAndHighlight) {
  bool redrawn = false;
  EXPECT_EQ(overlay_draw(&redrawn), nullptr);  // nothing to show
  EXPECT_FALSE(redrawn);
  EXPECT_FALSE(overlay_has_content());
  overlay_set_open(true);
  SDL_Surface *s = overlay_draw(&redrawn);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(redrawn);
  EXPECT_EQ(s->w, 640);
  EXPECT_EQ(s->format->format, (uint32_t)SDL_PIXELFORMAT_ABGR8888);
  // 4:3, page 0 in game: 7 rows, spacing 2, box at column 3, row 3, 34 x 24 cells of 16 x 16.
  EXPECT_EQ(at(s, 10, 10), (Rgba{0, 0, 0, 110}));        // the shade outside the box
  EXPECT_EQ(at(s, 50, 50), (Rgba{232, 150, 40, 255}));   // header band
  EXPECT_EQ(at(s, 50, 90), (Rgba{70, 160, 230, 255}));   // the line under it
  EXPECT_EQ(at(s, 50, 96), (Rgba{14, 18, 30, 238}));     // the box
  EXPECT_EQ(at(s, 58, 108), (Rgba{232, 150, 40, 255}));  // the highlight's accent
  EXPECT_EQ(at(s, 300, 108), (Rgba{36, 56, 90, 255}));   // the highlight of row 0
  EXPECT_EQ(at(s, 300, 140), (Rgba{14, 18, 30, 238}));   // row 1 is not selected
  int white = 0;
  for (int y = 112; y < 128; y++)
    for (int x = 80; x < 200; x++) white += at(s, x, y) == (Rgba{255, 255, 255, 255});
  EXPECT_GT(white, 20);  // the selected label is written in white
  // The highlight moves with the selection.
  send(key(SDLK_DOWN));
  s = overlay_draw(&redrawn);
  EXPECT_TRUE(redrawn);
  EXPECT_EQ(at(s, 300, 108), (Rgba{14, 18, 30, 238}));
  EXPECT_EQ(at(s, 300, 140), (Rgba{36, 56, 90, 255}));
  // Unchanged: the same surface, not redrawn; an aspect change redraws with 53.3 columns.
  EXPECT_EQ(overlay_draw(&redrawn), s);
  EXPECT_FALSE(redrawn);
  fake_aspect_value = 16.0f / 9.0f;
  // The surface keeps its 640 pixels, so 53.333 columns make cells 12 pixels wide, and x 50 now
  // falls into the shade. The probes below still go through the old s, so they rely on the redraw
  // using the same surface.
  overlay_draw(&redrawn);
  EXPECT_TRUE(redrawn);
  EXPECT_NEAR(overlay_layout()->columns, 53.333f, 1e-3);
  EXPECT_EQ(at(s, 50, 50), (Rgba{0, 0, 0, 110}));  // the box moved right: column 9.67 is 116 px
  EXPECT_EQ(at(s, 120, 50), (Rgba{232, 150, 40, 255}));
}

// Rows lie 2 cells apart unless the list would then exceed 18.5 cells, which are shared out
// instead: 14 rows get 18.5 / 14. The box is the rows plus 10 cells, here 4 * 2 + 10 = 18, and is
// centred in 30, so its top is 6.
TEST_F(Overlay, SpacingFollowsTheRowCount) {
  overlay_set_open(true);
  overlay_open_page(1);  // 14 rows
  draw_now();
  EXPECT_NEAR(overlay_layout()->spacing, 18.5f / 14, 1e-5);
  EXPECT_NEAR(overlay_layout()->spacing, 1.32f, 0.01f);
  overlay_open_page(3);  // 4 rows
  draw_now();
  EXPECT_FLOAT_EQ(overlay_layout()->spacing, 2);
  EXPECT_FLOAT_EQ(overlay_layout()->box_height, 18);
  EXPECT_FLOAT_EQ(overlay_layout()->box_top, 6);
}

// The pixels of the note's text, in its band at the bottom right.
int note_pixels(const SDL_Surface *s) {
  int n = 0;
  for (int y = 459; y < 480; y++)
    for (int x = 438; x < 640; x++) n += at(s, x, y) == (Rgba{200, 200, 200, 200});
  return n;
}

// overlay_tick() samples the clock and the building flag, and overlay_draw() shows what the ticks
// found. Building is first seen at 1000, so 1499 is a millisecond short and 1500 brings the note.
// Once building ends, the next tick removes it without delay.
TEST_F(Overlay, ShaderNoteAfterHalfASecondAndFps) {
  Settings *set = settings_get();
  set->show_building = 1;
  bool redrawn = false;
  fake_building_value = true;
  fake_ms = 1000;
  overlay_tick();
  fake_ms = 1499;
  overlay_tick();
  EXPECT_EQ(overlay_draw(&redrawn), nullptr);
  fake_ms = 1500;
  overlay_tick();
  EXPECT_TRUE(overlay_has_content());
  SDL_Surface *s = overlay_draw(&redrawn);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(at(s, 440, 460), (Rgba{0, 0, 0, 110}));  // the note's band, bottom right
  EXPECT_EQ(at(s, 10, 10), (Rgba{0, 0, 0, 0}));
  EXPECT_GT(note_pixels(s), 20);
  overlay_set_open(true);  // never while the menu is open
  s = overlay_draw(&redrawn);
  EXPECT_EQ(note_pixels(s), 0);
  overlay_set_open(false);
  fake_building_value = false;
  overlay_tick();
  EXPECT_EQ(overlay_draw(&redrawn), nullptr);

  // FPS: "-- fps" until a second has passed, then the figure; redrawn only when it changes.
  set->show_fps = 1;
  overlay_set_test_hooks(fake_clock, fake_aspect, fake_building);
  fake_ms = 10000;
  overlay_tick();
  s = overlay_draw(&redrawn);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(at(s, 1, 1), (Rgba{0, 0, 0, 140}));
  // These 59 ticks of 16 ms end at 10944, short of a full second, so the placeholder must stand
  // without a redraw. The tick at 11000 completes the second.
  for (int i = 1; i < 60; i++) {
    fake_ms += 16;
    overlay_tick();
  }
  overlay_draw(&redrawn);
  EXPECT_FALSE(redrawn);
  fake_ms = 11000;
  overlay_tick();
  overlay_draw(&redrawn);
  EXPECT_TRUE(redrawn);
}


// Row 0's highlight starts at 5.6875 * 16 = 91 pixels and rows are one cell apart, so y 98 is in
// row 0 and y 118 in row 1. Row 17 has half a cell of extra space above it: 5.6875 + 17.5 =
// 23.1875, or y 371 to 389, around the probe at 380.
TEST_F(Overlay, DrawsTheControlsPage) {
  overlay_set_open(true);
  ASSERT_TRUE(select_item(OVERLAY_ITEM_CONTROLS));
  send(key(SDLK_RETURN));
  ASSERT_TRUE(overlay_state()->controls);
  bool redrawn = false;
  SDL_Surface *s = overlay_draw(&redrawn);
  ASSERT_NE(s, nullptr);
  // 4:3: the 38-column box from column 1, its header from row 0.75; row 0 highlighted at 5.6875.
  EXPECT_EQ(at(s, 8, 30), (Rgba{0, 0, 0, 110}));
  EXPECT_EQ(at(s, 20, 30), (Rgba{232, 150, 40, 255}));
  EXPECT_EQ(at(s, 300, 98), (Rgba{36, 56, 90, 255}));
  EXPECT_EQ(at(s, 300, 118), (Rgba{14, 18, 30, 238}));
  overlay_move(17);  // "Mouse spd", half a row lower: rows 23.1875 .. 24.3125
  s = overlay_draw(&redrawn);
  EXPECT_TRUE(redrawn);
  EXPECT_EQ(at(s, 300, 98), (Rgba{14, 18, 30, 238}));
  EXPECT_EQ(at(s, 300, 380), (Rgba{36, 56, 90, 255}));
}

}  // namespace
