// The command line and the log output function.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/settings.h"
#include "app/startup.h"
#include "support/test_support.h"

namespace {

struct Parsed {
  bool ok;
  Options opt;
  std::string shown;  // what show_message wrote on stdout
};

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");  // no message box may appear
    unsetenv("WAYLAND_DISPLAY");
    write_text(dir / "portable.txt", "");
    settings_test_reset((dir.path() + "/").c_str(), nullptr);
  }
  Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "KavoRecomp");
    storage = args;  // the Options point into the arguments: keep them alive
    std::vector<char *> argv;
    for (auto &a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    Parsed p;
    testing::internal::CaptureStdout();
    p.ok = parse_options((int)storage.size(), argv.data(), &p.opt);
    p.shown = testing::internal::GetCapturedStdout();
    return p;
  }
  std::string override_of(const Parsed &p, int i) {
    return std::string(p.opt.override_names[i]) + "=" + p.opt.override_values[i];
  }
  TempDir dir;
  std::vector<std::string> storage;
};

TEST_F(OptionsTest, OverridesInBothFormsAndValuesThatStartWithADash) {
  struct {
    std::vector<std::string> args;
    std::vector<std::string> overrides;
  } cases[] = {
      {{"--scale=4"}, {"scale=4"}},
      {{"--scale", "4"}, {"scale=4"}},
      {{"--picture-brightness", "-20"}, {"picture-brightness=-20"}},
      {{"--fullscreen", "--boot"}, {"fullscreen=1"}},
      {{"--fxaa"}, {"fxaa=1"}},
      {{"--aspect=16:9=x"}, {"aspect=16:9=x"}},
      {{"--msaa=", "--Save-File", "2"}, {"msaa=", "Save-File=2"}},
  };
  for (auto &c : cases) {
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.ok) << c.args[0] << p.shown;
    ASSERT_EQ(p.opt.override_count, (int)c.overrides.size()) << c.args[0];
    for (size_t i = 0; i < c.overrides.size(); i++) EXPECT_EQ(override_of(p, (int)i), c.overrides[i]);
  }
  EXPECT_TRUE(parse({"--fullscreen", "--boot"}).opt.boot);
}

TEST_F(OptionsTest, FixedOptions) {
  Parsed p = parse({"--setup", "--check", "--no-boot", "--game-dir", "G", "--import-iso", "I", "--log", "L",
                    "--program", "kavo", "--launch-data", "D", "--game-dir", "G2"});
  ASSERT_TRUE(p.ok) << p.shown;
  EXPECT_TRUE(p.opt.setup && p.opt.check && p.opt.no_boot);
  EXPECT_FALSE(p.opt.boot);
  EXPECT_STREQ(p.opt.game_dir, "G2");  // a repeated option overwrites
  EXPECT_STREQ(p.opt.import_iso, "I");
  EXPECT_STREQ(p.opt.log, "L");
  EXPECT_STREQ(p.opt.program, "kavo");
  EXPECT_STREQ(p.opt.launch_data, "D");
  p = parse({"--ts1"});
  EXPECT_TRUE(p.opt.boot);
  EXPECT_STREQ(p.opt.program, "ts1");
}

TEST_F(OptionsTest, BadArgumentsAreReported) {
  std::vector<std::string> sixty_five;
  for (int i = 0; i < 64; i++) sixty_five.push_back("--fxaa=1");
  sixty_five.push_back("--msaa=4");
  std::string long_name(48, 'm');
  struct {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"--log"}, "unknown argument: --log\n(--help lists them)\n"},
      {{"--boot", "--game-dir"}, "--game-dir needs a folder\n"},
      {{"--import-iso"}, "--import-iso needs a disc image file\n"},
      {{"--nonsense", "3"}, "unknown argument: --nonsense\n(--help lists them)\n"},
      {{"--key_a=F"}, "unknown argument: --key_a\n(--help lists them)\n"},
      {{"--" + long_name + "=1"}, "unknown argument: --" + long_name.substr(0, 47) + "\n(--help lists them)\n"},
      {{"--"}, "unknown argument: --\n(--help lists them)\n"},
      {{"boot"}, "unknown argument: boot\n(--help lists them)\n"},
      {{"-scale", "4"}, "unknown argument: -scale\n(--help lists them)\n"},
      {sixty_five, "unknown argument: --msaa=4\n(--help lists them)\n"},
  };
  for (auto &c : cases) {
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.ok) << c.args[0];
    EXPECT_EQ(p.shown, c.shown);
  }
}

TEST_F(OptionsTest, HelpShowsTwentyEightLines) {
  for (const char *flag : {"--help", "-h", "/?"}) {
    Parsed p = parse({"--boot", flag, "--nonsense"});
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.shown, startup_help_text);
    EXPECT_EQ(std::count(p.shown.begin(), p.shown.end(), '\n'), 28);
  }
  EXPECT_EQ(std::string(startup_help_text).rfind("Kavo Recomp 0.1.16\n\n  --boot ", 0), 0u);
}

TEST(LogOutput, PrefixesWarningsAndErrorsAndWritesWholeLines) {
  TempDir dir;
  std::string path = dir / "log";
  int saved = dup(2);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  close(fd);
  log_output(nullptr, SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_INFO, "plain");
  log_output(nullptr, SDL_LOG_CATEGORY_VIDEO, SDL_LOG_PRIORITY_WARN, "careful");
  log_output(nullptr, SDL_LOG_CATEGORY_ERROR, SDL_LOG_PRIORITY_ERROR, "broken");
  log_output(nullptr, SDL_LOG_CATEGORY_ERROR, SDL_LOG_PRIORITY_CRITICAL, "worse");
  log_output(nullptr, SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_DEBUG, std::string(3000, 'x').c_str());
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(read_text(path), "plain\nWARNING: careful\nERROR: broken\nERROR: worse\n" + std::string(3000, 'x') + "\n");
}

}  // namespace
