// The Direct3D entry probes in the game-shaped titles of both programs: the translated function at
// the CreateTexture2 address calls its probe, which traces the call with the seven arguments the
// title pushed and program 0's address, and changes nothing the title checks; program 0's simple
// render-state setter traces its method word and mirrors its value into the slot the title reads.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct Boot {
  int exit_code;
  std::string log, verdict;
};

Boot boot(bool ts1, const std::map<std::string, std::string> &env) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_GAME_KAVO_XBE), {{"ts1.xbe", read_text(KVR_GAME_TS1_XBE)}});
  std::vector<std::string> args = {"--boot", "--game-dir", game};
  if (ts1) args.push_back("--ts1");
  Boot b;
  b.exit_code = box.run(args, env).exit_code;
  b.log = read_text(box.exe_folder() + "/kavorecomp.log");
  size_t at = b.log.find("[GUEST] game title ");
  if (at != std::string::npos) b.verdict = b.log.substr(at, b.log.find('\n', at) - at);
  return b;
}

int count_of(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(D3dProbeTitle, BothProgramsTraceCreateTextureWithItsPushedArgumentsAndProgramZerosAddress) {
  // The title pushes 0xA4650000 + k for k = 0..6, so [ESP+4] holds the last one pushed. Its direct
  // call of the routine comes before its first Swap, so frame 0 holds that call alone.
  const std::regex line(
      "d3d 0: D3DDevice_CreateTexture2\\(0xa4650006, 0xa4650005, 0xa4650004, 0xa4650003, 0xa4650002, "
      "0xa4650001, 0xa4650000\\) ecx=0x[0-9a-f]+ edx=0x[0-9a-f]+ \\[0x002b0fc0\\] from 0x[0-9a-f]{8}");
  for (bool ts1 : {false, true}) {
    SCOPED_TRACE(ts1 ? "ts1" : "kavo");
    Boot on = boot(ts1, {{"KVR_D3D_TRACE", "0-0"}});
    EXPECT_EQ(on.exit_code, 0) << on.log;
    EXPECT_NE(on.verdict.find(": every hook and probe routine ran once per call"), std::string::npos) << on.log;
    int traced = count_of(on.log, ": D3DDevice_CreateTexture2(");
    EXPECT_EQ(traced, 1) << on.log;
    auto begin = std::sregex_iterator(on.log.begin(), on.log.end(), line);
    EXPECT_EQ(std::distance(begin, std::sregex_iterator()), traced) << on.log;
    if (!ts1) {
      // Program 0's title puts its method word into the simple render states' method table before
      // its first call of the setter, which passes that word and a value: the probe traces the call
      // and mirrors the value into the word's render-state slot, which the title reads back.
      const std::regex simple(
          "d3d 0: D3DDevice_SetRenderState_Simple\\(\\) ecx=0x40354 edx=0xc0de \\[0x002af710\\] from 0x[0-9a-f]{8}");
      auto lines = std::sregex_iterator(on.log.begin(), on.log.end(), simple);
      EXPECT_EQ(std::distance(lines, std::sregex_iterator()), 1) << on.log;
      EXPECT_EQ(count_of(on.log, ": D3DDevice_SetRenderState_Simple("), 1) << on.log;
      EXPECT_NE(on.verdict.find(" calls); render-state slot 62: 0x0000c0de"), std::string::npos) << on.verdict;
    }
    // Program 1's translations trace under program 0's addresses too.
    EXPECT_NE(on.log.find("D3DDevice_SetRenderState_ZEnable(0xa4650000) ecx="), std::string::npos) << on.log;
    EXPECT_NE(on.log.find("[0x002b0b20] from 0x"), std::string::npos) << on.log;

    for (const char *off : {(const char *)"0", (const char *)nullptr}) {
      SCOPED_TRACE(off ? off : "(unset)");
      Boot quiet = boot(ts1, {{"KVR_D3D_TRACE", off ? off : kUnsetEnv}});
      EXPECT_EQ(quiet.exit_code, 0) << quiet.log;
      EXPECT_EQ(quiet.log.find("d3d 0:"), std::string::npos) << quiet.log;
      EXPECT_EQ(count_of(quiet.log, ": D3DDevice_CreateTexture2("), 0);
      EXPECT_EQ(count_of(quiet.log, ": D3DDevice_SetRenderState_Simple("), 0);
      EXPECT_EQ(quiet.verdict, on.verdict);  // a probe changes no guest state the title checks
    }
  }
}

}  // namespace
