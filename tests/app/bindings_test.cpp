// Input bindings and their settings-file lines.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <string>

#include "app/bindings.h"

namespace {

std::string written_bindings() {
  char buf[8192];
  size_t n = bindings_write(buf, sizeof buf);
  return std::string(buf, n);
}

TEST(Bindings, DefaultsFollowTheActionTable) {
  bindings_reset();
  const InputBinding *b = bindings_get();
  EXPECT_EQ(b[0].key, SDL_SCANCODE_SPACE);
  EXPECT_EQ(b[0].pad, 0);
  EXPECT_EQ(b[0].mouse, 1);
  EXPECT_EQ(b[6].pad, 104);
  EXPECT_EQ(b[7].pad, 105);
  EXPECT_EQ(b[14].key, 0);
  EXPECT_EQ(b[15].pad, 8);
  EXPECT_STREQ(bindings_action_label(6), "L trig");
  EXPECT_STREQ(bindings_action_label(16), "?");
  EXPECT_STREQ(bindings_pad_label(104), "LT");
  EXPECT_STREQ(bindings_pad_label(15), "misc1");
}

TEST(Bindings, ParseLines) {
  struct {
    const char *key, *value;
    bool accepted;
    int action;    // -1: nothing to check
    int field;     // 0 key, 1 pad, 2 mouse
    int expected;
  } cases[] = {
      {"pad_lt", "lefttrigger", true, 6, 1, 104},
      {"pad_rt", "righttrigger", true, 7, 1, 105},
      {"pad_lt", "leftx", true, 6, 1, -1},
      {"pad_a", "-", true, 0, 1, -1},
      {"pad_a", "dpdown", true, 0, 1, 12},
      {"pad_a", "nonsense", true, 0, 1, -1},
      {"key_a", "-", true, 0, 0, 0},
      {"key_a", "Left Shift", true, 0, 0, SDL_SCANCODE_LSHIFT},
      {"key_a", "NoSuchKey", true, 0, 0, 0},
      {"mouse_b", "wheel", true, 1, 2, 0},
      {"mouse_b", "x2", true, 1, 2, 5},
      {"mouse_a", "Left", true, 0, 2, 0},
      {"key_jump", "Space", true, -1, 0, 0},
      {"mouse_jump", "left", true, -1, 0, 0},
      {"fullscreen", "1", false, -1, 0, 0},
      {"keyboard", "1", false, -1, 0, 0},
  };
  for (auto &c : cases) {
    bindings_reset();
    std::string before = written_bindings();
    EXPECT_EQ(bindings_parse(c.key, c.value), c.accepted) << c.key << "=" << c.value;
    if (c.action < 0) {
      EXPECT_EQ(written_bindings(), before) << c.key << "=" << c.value;
      continue;
    }
    const InputBinding &b = bindings_get()[c.action];
    int got = c.field == 0 ? b.key : c.field == 1 ? b.pad : b.mouse;
    EXPECT_EQ(got, c.expected) << c.key << "=" << c.value;
  }
}

TEST(Bindings, WrittenLinesReadBackAsTheSameTable) {
  bindings_reset();
  InputBinding *b = bindings_get();
  b[0] = {0, -1, 0};
  b[1] = {SDL_SCANCODE_KP_ENTER, 105, 3};
  b[9] = {SDL_SCANCODE_F12, 20, 4};
  InputBinding saved[BINDING_ACTION_COUNT];
  memcpy(saved, b, sizeof saved);
  std::string text = written_bindings();
  EXPECT_EQ(text.rfind("key_a=-\npad_a=-\nmouse_a=-\nkey_b=Keypad Enter\npad_b=righttrigger\nmouse_b=right\n", 0), 0u);

  bindings_reset();
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    size_t eq = line.find('=');
    EXPECT_TRUE(bindings_parse(line.substr(0, eq).c_str(), line.c_str() + eq + 1)) << line;
    at = end + 1;
  }
  EXPECT_EQ(memcmp(saved, bindings_get(), sizeof saved), 0);
  EXPECT_EQ(written_bindings(), text);
}

TEST(Bindings, ShortBuffersGetWholeLinesOnly) {
  bindings_reset();
  std::string full = written_bindings();
  for (size_t size = 0; size <= full.size() + 1; size++) {
    std::string buf(size + 16, '#');
    size_t n = bindings_write(buf.data(), size);
    ASSERT_LE(n, size);
    EXPECT_EQ(buf.compare(0, n, full, 0, n), 0) << size;
    EXPECT_TRUE(n == 0 || full[n - 1] == '\n') << "cut inside a line at size " << size;
    EXPECT_EQ(buf[size], '#') << "wrote past the buffer at size " << size;
    if (n < size) {
      EXPECT_EQ(buf[n], 0);
    }
    if (size >= full.size()) {
      EXPECT_EQ(n, full.size());
    }
  }
}

TEST(Bindings, PadValueOfButtonsAndTriggers) {
  EXPECT_EQ(bindings_pad_value(nullptr, 0), 0);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                        SDL_CONTROLLER_BUTTON_MAX, 0);
  ASSERT_GE(index, 0) << SDL_GetError();
  SDL_GameController *pad = SDL_GameControllerOpen(index);
  ASSERT_NE(pad, nullptr) << SDL_GetError();
  SDL_Joystick *stick = SDL_GameControllerGetJoystick(pad);
  // A trigger's joystick range -32768..32767 reaches the controller as 0..32767 (2 gives 16384).
  SDL_JoystickSetVirtualAxis(stick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 2);
  SDL_JoystickSetVirtualAxis(stick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
  SDL_JoystickSetVirtualButton(stick, SDL_CONTROLLER_BUTTON_B, 1);
  SDL_GameControllerUpdate();
  ASSERT_EQ(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT), 16384);
  EXPECT_EQ(bindings_pad_value(pad, 104), 127);
  EXPECT_EQ(bindings_pad_value(pad, 105), 0);
  EXPECT_EQ(bindings_pad_value(pad, 1), 255);
  EXPECT_EQ(bindings_pad_value(pad, 0), 0);
  EXPECT_EQ(bindings_pad_value(pad, -1), 0);
  SDL_GameControllerClose(pad);
  SDL_JoystickDetachVirtual(index);
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

}  // namespace
