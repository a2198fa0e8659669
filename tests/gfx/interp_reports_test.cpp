// The pairing's log lines: refused program pairs under KVR_DBG_NOBLEND, the summary and what the
// unblended draws had alike before, the picture's movement, camera cuts and the 300-pairing totals,
// each held to its window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gfx/interp.h"
#include "pair_frame.h"
#include "support/log_capture.h"

namespace {

// n fixed-function draws on screen, each of its own texture, origins moved by dx in the newer
// frame, the first `jumps` of them by 0.6.
void origins(PairFrame &p, PairFrame &c, int n, int jumps, float dx) {
  // Origins start at -0.8 and stand 0.1 apart, so the 8 draws used by these tests end at -0.1 in
  // the older frame.
  for (int i = 0; i < n; i++) {
    float x = -0.8f + 0.1f * (float)i;
    p.ff(pair_source(i), 0x100 + i, quads(1, 0, 1), x, 0);
    c.ff(pair_source(i), 0x100 + i, quads(1, 0, 1), x + (i < jumps ? 0.6f : dx), 0);
  }
}

TEST(InterpReports, ARefusedProgramPairIsDescribedUnderTheNoBlendSwitch) {
  // Set ahead of the reset and the pairing, and removed before the checks so that later tests in
  // this process run without it.
  setenv("KVR_DBG_NOBLEND", "1", 1);
  interp_reset_for_test();
  PairFrame p, c;
  std::vector<std::array<float, 4>> before(16, {1, 0.5f, 0.25f, 0}), after = before;
  // c10 to c13 go from 1 to -1 in x and c14 stays, so 4 of the 5 registers read have jumped, more
  // than half, and the pair is refused. Each changes by 2.0, and the line names the first of them,
  // c10.
  for (int r = 10; r < 14; r++) after[r][0] = -1;
  after[15] = {2, 0.5f, 0.25f, 0};  // read by nobody: changes the most all the same
  p.program(pair_source(1), 0x2a, quads(2, 0, 1), before, {10, 11, 12, 13, 14});
  c.program(pair_source(1), 0x2a, quads(2, 0, 1), after, {10, 11, 12, 13, 14});
  LogCapture log;
  interp_pair_frame(p.record(1), c.record(2));
  unsetenv("KVR_DBG_NOBLEND");
  EXPECT_EQ(c.commands[0].unblended, 1);
  // The program number is printed in hex. nv 8 comes from two quads of four vertices, and stray is
  // 0.00 because both frames have the same vertices: the constants are the only reason for the
  // refusal.
  EXPECT_TRUE(log.has("noblend: frame 2 program 2a nv 8 idx 8 stray 0.00 strayed 0/0 jumped 4 of 5 (most changed c10 "
                      "by 2.000: 1.000 0.500 0.250 0.000 -> -1.000 0.500 0.250 0.000)"))
      << log.joined();
}

TEST(InterpReports, TheSummaryCountsTheUnblendedDraws) {
  interp_reset_for_test();
  PairFrame p, c;
  // Four draws jump by 0.6 and four move by 0.05. The picture's movement is reported as 0.6 and
  // not as the mean, which would be 0.325. Half jumped is no cut, so the other four stay paired,
  // and none of them stood still.
  origins(p, c, 8, 4, 0.05f);
  LogCapture log;
  interp_pair_frame(p.record(1), c.record(2));
  EXPECT_TRUE(log.has("interp: frame 2: 4 of 8 3D draws not blended (0 no partner near, 4 jumped, 0 rebuilt, 0 "
                      "undone, 0 paired across models); 0 of 4 paired did not move; picture moved 0.6000 (0.0000 "
                      "before); 0 alike groups changed size:"))
      << log.joined();
}

TEST(InterpReports, AlikeGroupsThatChangedSizeAreNamed) {
  interp_reset_for_test();
  PairFrame p, c;
  // The number after the x in the log is vertices, four to a quad: {1, 2, 2} is printed as 1->2x8.
  const int sizes[3][3] = {{2, 3, 1}, {1, 2, 2}, {3, 1, 3}};  // before, now, quads
  for (int g = 0; g < 3; g++) {
    // The draws of a group share the second argument and the vertex count, and differ only in
    // source and origin.
    for (int i = 0; i < sizes[g][0]; i++) p.ff(pair_source(i), 0x900 + g, quads(sizes[g][2], 0, 1), 0.1f * i, 0);
    for (int i = 0; i < sizes[g][1]; i++) c.ff(pair_source(i), 0x900 + g, quads(sizes[g][2], 0, 1), 0.1f * i, 0);
  }
  LogCapture log;
  interp_pair_frame(p.record(1), c.record(2));
  std::string line = log.find("interp: frame 2: ");
  size_t text = line.find("; 3 alike groups changed size:");
  // Must stop the test on failure, since the position found is where the searches below begin.
  ASSERT_NE(text, std::string::npos) << log.joined();
  for (const char *group : {" 2->3x4", " 1->2x8", " 3->1x12"})  // in the order of their keys
    EXPECT_NE(line.find(group, text), std::string::npos) << group << " in " << line;
}

TEST(InterpReports, NewDrawsWithNothingAlikeAreListedWithThoseGone) {
  interp_reset_for_test();
  PairFrame p, c;
  for (int i = 0; i < 12; i++) {
    p.ff(pair_source(i), 0x500, quads(1, 0, 1), 0.01f * (float)i, 0);
    // The doubled vertex count alone makes the draws unlike the older ones. All else agrees, so
    // they count as new rather than as having another target, texture or program word.
    c.ff(pair_source(i), 0x500, quads(2, 0, 1), 0.01f * (float)i, 0);  // 8 vertices: another model
  }
  LogCapture log;
  interp_pair_frame(p.record(1), c.record(2));
  EXPECT_TRUE(log.has("interp: frame 2: 12 unblended had nothing alike before: 12 new, 0 another target, 0 another "
                      "texture, 0 another program word, 0 other; targets ->"))
      << log.joined();
  std::string fresh = log.find("interp: frame 2: 12 new:");
  // Entries follow the order of the draws, with both counts, the second argument in hex and the
  // origin: the second draw stands at 0.01.
  EXPECT_NE(fresh.find(" f10/8/8/500@0.00,0.00 f10/8/8/500@0.01,0.00"), std::string::npos) << fresh;
  // The older draws are listed on a line of their own, with their 4 vertices.
  std::string gone = log.find("interp: frame 2: 12 gone since the frame before:");
  EXPECT_NE(gone.find(" f10/4/4/500@0.00,0.00"), std::string::npos) << log.joined();
}

TEST(InterpReports, APictureThatStopsAfterAPanIsReported) {
  interp_reset_for_test();
  LogCapture log;
  // Frames are built anew in each round, but the movement before is remembered by the pairing, so
  // the reset has to stay outside the loop. Nine rounds move by 0.05; the tenth pairs records 10
  // and 11 and moves by 0.001.
  for (int frame = 0; frame < 10; frame++) {
    PairFrame p, c;
    origins(p, c, 8, 0, frame < 9 ? 0.05f : 0.001f);
    interp_pair_frame(p.record(frame + 1), c.record(frame + 2));
  }
  EXPECT_TRUE(log.has("interp: frame 11: the picture moved 0.0010, against 0.0500 a frame before (8 draws)"))
      << log.joined();
  // Frame 10 is the last of the steady pan, where the movement equals that before it.
  EXPECT_EQ(log.count_prefix("interp: frame 10: the picture moved"), 0);
}

TEST(InterpReports, CutsAreCountedOverThreeHundredPairingsAndTheSummaryHeldToTen) {
  interp_reset_for_test();
  PairFrame p, c;
  // With dx at 0 only the five jumping draws move, and 5 of 8 is a cut in each of the 300
  // pairings.
  origins(p, c, 8, 5, 0);
  LogCapture log;
  for (int i = 0; i < 300; i++) {
    // The same records are paired again and again, so the corners kept from the round before are
    // marked as not yet computed.
    for (FrameCommand &d : c.commands) d.corners_state = 0;
    // The newer frame is numbered 2 to 301, so the 300th pairing is that of frame 301.
    interp_pair_frame(p.record(1), c.record(2 + i));
  }
  EXPECT_EQ(log.count_prefix("interp: camera cut at frame "), 300);
  EXPECT_TRUE(log.has("interp: camera cut at frame 301 (5 of 8 on screen jumped)"));
  // The prefix doesn't match the camera cut lines, which are not held back: 300 of those stand
  // against 10 summaries.
  EXPECT_EQ(log.count_prefix("interp: frame "), 10) << "summaries of the cut frames";
  EXPECT_TRUE(log.has("interp: 300 camera cuts in the last 300 frames; 0.0 close calls, 0.0 wrong pairs undone, 0.0 "
                      "rebuilt draws a frame"))
      << log.joined();
  // Read after the 300th pairing, whose report has just closed the window.
  uint32_t close, undone, rebuilt, cuts;
  interp_totals(&close, &undone, &rebuilt, &cuts);
  EXPECT_EQ(cuts, 0u) << "set to 0 by the report";
}

}  // namespace
