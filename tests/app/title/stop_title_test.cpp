// A stop request to a title that never ends by itself: nothing reads the quit event SDL makes of
// it, so the program ends on its own with 128 + the signal, its log written to the last line.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/test_support.h"

namespace {

std::string last_line(const std::string &text) {
  size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
  size_t start = text.rfind('\n', end ? end - 1 : 0);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

TEST(StopTitle, SigtermAndSigintEndASpinningTitleWithTheirStatusAndTheLogFlushed) {
  struct Case {
    int signal, status;
    const char *line;  // the log's last line
  } cases[] = {
      {SIGTERM, 143, "stop: signal 15 (Terminated) was not acted on within 1000 ms; the program ends with status 143"},
      {SIGINT, 130, "stop: signal 2 (Interrupt) was not acted on within 1000 ms; the program ends with status 130"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.signal);
    ProgramSandbox box;
    std::string game = box.game_folder(read_text(KVR_STOP_TITLE_XBE));
    // Generous: the run ends about a second after the signal; the limit only catches a hang.
    ProgramRun run = box.run_signalled({"--boot", "--game-dir", game}, c.signal, "[GUEST] the title spins now", 60);
    std::string log = read_text(box.exe_folder() + "/kavorecomp.log");
    EXPECT_EQ(run.exit_code, c.status) << log;
    EXPECT_NE(log.find("guest: entering title at 0x00011000\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("guest: title returned"), std::string::npos) << log;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << "the last line is written whole";
    EXPECT_EQ(last_line(log), c.line) << log;
  }
}

}  // namespace
