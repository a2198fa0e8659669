// The input title through the real program: its driver plays two virtual controllers, a keyboard
// and a mouse through a schedule, and the title's lines show each state the game reads, in order,
// with the unplug and replug of the second port in the masks and the rumble the controller got.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The log's lines, walked in order: each expectation is looked for from the line after the last
// one found.
struct LogWalk {
  std::vector<std::string> lines;
  size_t next = 0;

  bool find(const std::string &pattern) {
    std::regex re(pattern);
    for (size_t i = next; i < lines.size(); i++)
      if (std::regex_search(lines[i], re)) {
        next = i + 1;
        return true;
      }
    return false;
  }
};

// A port line of the title: "port P packet N buttons B analog A axes LX LY RX RY masks C G".
std::string port_line(int port, const std::string &buttons, const std::string &analog, const std::string &axes,
                      const std::string &masks = "3 0") {
  return "\\[GUEST\\] port " + std::to_string(port) + " packet [0-9]+ buttons " + buttons + " analog " + analog +
         " axes " + axes + " masks " + masks + "$";
}

TEST(InputTitle, TheGameReadsEachStepOfTheDriverAndSeesTheSecondPortLeaveAndReturn) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_INPUT_TITLE_XBE));
  ProgramRun run = box.run({"--boot", "--game-dir", game, "--rumble", "50"});
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  ASSERT_EQ(run.exit_code, 0) << log;

  const std::string zero_analog = "0000000000000000";
  struct Expect {
    const char *what;
    std::string pattern;
  };
  // The set-up, in order; the driver's schedule starts as soon as the enumeration has seen the ports.
  const Expect set_up[] = {
      {"both controllers enumerated", "\\[GUEST\\] devices: mask 3$"},
      {"port 0 opened", "\\[GUEST\\] port 0 opened, handle 1$"},
      {"port 1 opened", "\\[GUEST\\] port 1 opened, handle 1$"},
      {"the motors set", "\\[GUEST\\] set state: result 997$"},
  };
  LogWalk setting_up{lines_of(log)};
  for (const Expect &e : set_up) ASSERT_TRUE(setting_up.find(e.pattern)) << e.what << "\n" << log;

  // Each step of the driver, then the state the game read during it.
  const Expect expected[] = {
      {"A starts", "driver: A pressed$"},
      {"A reads as analog 255", port_line(0, "0000", "ff00000000000000", "0000 0000 0000 0000")},
      {"the trigger starts", "driver: right trigger half pulled$"},
      {"the trigger reads as its half value", port_line(0, "0000", "000000000000007f", "0000 0000 0000 0000")},
      {"the stick starts", "driver: left stick full up and full right$"},
      {"full up reads as left Y 32767", port_line(0, "0000", zero_analog, "7fff 7fff 0000 0000")},
      {"the keys start", "driver: W and Return down$"},
      {"W reads as left Y 32767, Return as START", port_line(0, "0010", zero_analog, "0000 7fff 0000 0000")},
      {"the mouse starts", "driver: left mouse button down$"},
      {"the left button reads as analog A 255", port_line(0, "0000", "ff00000000000000", "0000 0000 0000 0000")},
      {"the unplug starts", "driver: second controller unplugged$"},
      {"port 0 sees bit 1 cleared and its change set", "\\[GUEST\\] port 0 packet [0-9]+ .* masks 1 2$"},
      {"port 1 answers 1167", "\\[GUEST\\] port 1 result 1167 masks 1 2$"},
      {"the replug starts", "driver: second controller plugged in again$"},
      {"port 1 reads again as it comes back", "\\[GUEST\\] port 1 packet [0-9]+ .* masks 3 2$"},
      {"the title ends on the replug", "\\[GUEST\\] input title: port 1 unplugged and plugged in again$"},
      {"the title returns", "guest: title returned"},
  };
  LogWalk walk{lines_of(log)};
  for (const Expect &e : expected) ASSERT_TRUE(walk.find(e.pattern)) << e.what << "\n" << log;

  // The motors (65535, 32768) at 50 %, as the controller's rumble callback got them.
  EXPECT_NE(log.find("driver: rumble (32767, 16384)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("input: rumble on port 1 (32767, 16384)"), std::string::npos) << log;
  EXPECT_EQ(log.find("driver: no raw value"), std::string::npos) << log;
  EXPECT_EQ(log.find("did not attach"), std::string::npos) << log;
}

}  // namespace

// A script holds B on port 0 from the first frame (no frame is handed over in this title): every
// port-0 state carries it, the driver's presses come on top, and port 1 never sees it.
TEST(InputTitle, AScriptedPressReachesTheGameOnPortZeroOnly) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_INPUT_TITLE_XBE));
  ProgramRun run = box.run({"--boot", "--game-dir", game}, {{"KVR_INPUT_SCRIPT", "0:b:1000000"}});
  std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
  ASSERT_EQ(run.exit_code, 0) << log;
  EXPECT_NE(log.find("input: 1 scripted presses"), std::string::npos) << log;
  const std::regex port0("\\[GUEST\\] port 0 packet [0-9]+ buttons [0-9a-f]{4} analog ([0-9a-f]{16}) ");
  const std::regex port1("\\[GUEST\\] port 1 packet [0-9]+ buttons [0-9a-f]{4} analog ([0-9a-f]{16}) ");
  int port0_lines = 0, port1_lines = 0;
  bool a_and_b = false;
  for (const std::string &line : lines_of(log)) {
    std::smatch m;
    if (std::regex_search(line, m, port0)) {
      port0_lines++;
      EXPECT_EQ(m[1].str().substr(2, 2), "ff") << line;
      a_and_b = a_and_b || m[1].str().substr(0, 4) == "ffff";
    } else if (std::regex_search(line, m, port1)) {
      port1_lines++;
      EXPECT_EQ(m[1].str().substr(2, 2), "00") << line;
    }
  }
  EXPECT_GE(port0_lines, 10) << log;
  EXPECT_GE(port1_lines, 1) << log;
  EXPECT_TRUE(a_and_b) << "the driver's A on top of the scripted B\n" << log;
  EXPECT_NE(log.find("[GUEST] input title: port 1 unplugged and plugged in again"), std::string::npos) << log;
}
