// Pairing the draws of two hand-built frames: which draws of the newer frame are blended with a
// partner, and the outcomes that frame execution reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gfx/interp.h"
#include "pair_frame.h"
#include "support/log_capture.h"

namespace {

// Each row of the table holds one situation, and the EdgeCases test runs them all the same way: it
// resets the pairing, lets build fill two empty frames, pairs them as frames 1 and 2, then
// compares the flag of each draw in the newer frame, the camera cut flag and the cut's log line.
// Rows that need more than these outcomes look into both records through check, which runs before
// the next row's reset, so the last counts still belong to the row.
struct Case {
  const char *name;
  // The order in which draws are added is the order of unblended below and of the command indices
  // that check uses.
  std::function<void(PairFrame &previous, PairFrame &current)> build;
  std::vector<int> unblended;  // per draw of the current frame, in order
  bool cut;
  // May be nullptr when the flags and the cut say enough.
  std::function<void(const FrameRecord &previous, const FrameRecord &current)> check;
};

// 8 fixed-function draws on screen of which `jumps` moved their origin by 0.6.
std::function<void(PairFrame &, PairFrame &)> origins(int count, int jumps) {
  // Captures by value: the returned function sits in the static table and runs long after the
  // parameters of origins are gone.
  return [=](PairFrame &p, PairFrame &c) {
    for (int i = 0; i < count; i++) {
      float x = -0.8f + 0.2f * (float)i;
      // The second argument differs for each draw, so draw i has one candidate in the older frame
      // and distance can't swap partners.
      p.ff(pair_source(i), 0x100 + i, quads(1, 0, 1), x, 0);
      // The draws that don't jump still move by 0.05, so a 0 in their flags means that a small
      // move is blended, not merely that a still draw is.
      c.ff(pair_source(i), 0x100 + i, quads(1, 0, 1), x + (i < jumps ? 0.6f : 0.05f), 0);
    }
  };
}

// Sixteen registers of which only c10 to c15 are filled. A flipped one has x at -1 instead of 1, a
// change of 2: bones(4) against bones(0) differs in c10 to c13 and agrees in c14 and c15.
std::vector<std::array<float, 4>> bones(int flipped) {
  std::vector<std::array<float, 4>> r(16, {0, 0, 0, 0});
  for (int b = 0; b < 6; b++) r[10 + b] = {b < flipped ? -1.0f : 1.0f, 0.5f, 0.25f, 0};
  return r;
}
// Exactly the registers that bones fills. Passed as those the program reads, they make the total
// of 6 against which flipped ones are counted.
const std::vector<int> kBoneRegisters = {10, 11, 12, 13, 14, 15};

const Case kCases[] = {
    {"a single alike draw pairs even when it moved across the screen",
     [](PairFrame &p, PairFrame &c) {
       // The quad goes from -0.9 to 0.5, a move of 1.4 and more than twice the 0.6 that counts as
       // a jump in the origins rows. It is accepted because no other draw competes for the
       // partner.
       p.cpu(pair_source(1), quads(1, -0.9f, 0.2f));
       c.cpu(pair_source(1), quads(1, 0.5f, 0.2f));
     },
     {0}, false,
     [](const FrameRecord &p, const FrameRecord &c) {
       // partner indexes the commands of the older record, while partner_first_vertex is that
       // draw's vertex_start in the older frame's vertices.
       EXPECT_EQ(c.commands[0].partner_first_vertex, (int32_t)p.commands[0].vertex_start);
       EXPECT_EQ(c.commands[0].partner, 0u);
     }},
    {"5 of 8 origins jumped: a camera cut", origins(8, 5), {1, 1, 1, 1, 1, 1, 1, 1}, true, nullptr},
    {"4 of 8 origins jumped: only those stay unblended", origins(8, 4), {1, 1, 1, 1, 0, 0, 0, 0}, false,
     [](const FrameRecord &, const FrameRecord &c) {
       // Draw 7 is the last that did not jump. Its older origin is -0.8 + 7 * 0.2 = 0.6 and its
       // newer one 0.65, hence the 0.05 of motion. Element 12 of the flat matrix is the same place
       // as [3][0].
       const FfDrawBlock &b = c.ff_blocks[c.commands[7].ff_block];
       EXPECT_EQ(b.interp[1], 1);
       EXPECT_FLOAT_EQ(b.prev_wvp[3][0], -0.8f + 1.4f);
       EXPECT_FLOAT_EQ(c.commands[7].wvp_motion[12], 0.05f);
       EXPECT_EQ(c.commands[7].has_motion, 1);
     }},
    {"7 on screen of which 5 jumped: no cut, the 5 unblended", origins(7, 5), {1, 1, 1, 1, 1, 0, 0}, false, nullptr},
    {"a particle batch re-sorted back to front is drawn unblended",
     [](PairFrame &p, PairFrame &c) {
       // Both frames hold the same eight quads, but the newer lists quad 7 first and quad 0 last,
       // with the four vertices inside a quad kept in order. Blending vertex by vertex would slide
       // each particle towards the place of another one.
       Positions before = quads(8, -1, 0.05f), after;
       for (int q = 7; q >= 0; q--)
         for (int v = 0; v < 4; v++) after.push_back(before[4 * q + v]);
       for (PairFrame *f : {&p, &c}) {
         FrameCommand &d = f->ff(pair_source(2), 0x200, f == &p ? before : after);
         // Blending on and depth writes off in both frames, so the vertex order is the only
         // difference the pairing can see.
         d.state.blend_enable = 1, d.state.depth_write = 0;
       }
     },
     {1}, false, nullptr},
    {"the same batch moved as a whole is blended",
     [](PairFrame &p, PairFrame &c) {
       for (PairFrame *f : {&p, &c}) {
         // Each vertex shifts by the same 0.01 in x, so the shape is unchanged and vertex i is
         // still the same corner of the same particle.
         FrameCommand &d = f->ff(pair_source(2), 0x200, moved(quads(8, -1, 0.05f), f == &p ? 0 : 0.01f, 0));
         d.state.blend_enable = 1, d.state.depth_write = 0;
       }
     },
     {0}, false, nullptr},
    {"a skinned draw with 4 of 6 read registers flipped is not blended",
     [](PairFrame &p, PairFrame &c) {
       p.program(pair_source(3), 5, quads(2, 0, 1), bones(0), kBoneRegisters);
       // Vertices and program are equal, so only the constants can refuse the pair: 4 of 6 is more
       // than half.
       c.program(pair_source(3), 5, quads(2, 0, 1), bones(4), kBoneRegisters);
     },
     {1}, false, nullptr},
    {"with 3 of 6 flipped it is blended and runs both frames' programs",
     [](PairFrame &p, PairFrame &c) {
       p.program(pair_source(3), 5, quads(2, 0, 1), bones(0), kBoneRegisters);
       // 3 of 6 is exactly half, which is still accepted. Together with the row above this pins
       // the limit from both sides.
       c.program(pair_source(3), 5, quads(2, 0, 1), bones(3), kBoneRegisters);
     },
     {0}, false,
     [](const FrameRecord &p, const FrameRecord &c) {
       const VshDrawBlock &d = c.commands[0].draw;
       // The newer draw carries what is needed to run the older program as well: here the older
       // draw's info[2], below its program number and inputs.
       EXPECT_EQ(d.interp[0], p.commands[0].draw.info[2]);
       EXPECT_EQ(d.interp[1], 1) << "same inputs";
       EXPECT_EQ(d.prev_prog[0], 5);
       EXPECT_EQ(d.prev_prog[1], 12);
       EXPECT_EQ(d.prev_in[0][0], p.commands[0].draw.inputs[0][0]);
     }},
    {"a CPU-vertex buffer refilled with another model is not blended",
     [](PairFrame &p, PairFrame &c) {
       Positions other = quads(2, 0, 1);
       // Reversing 8 vertices puts vertex 7's position at vertex 0 and so on. Count and source
       // stay the same, so only comparing the positions can tell the refill from a move.
       std::reverse(other.begin(), other.end());
       p.cpu(pair_source(4), quads(2, 0, 1));
       c.cpu(pair_source(4), other);
     },
     {1}, false, nullptr},
    {"pre-transformed quads that swap places pair with the nearer one",
     [](PairFrame &p, PairFrame &c) {
       p.ff(pair_source(5), 0x300, quads(1, 100, 10), 0, 0, true);
       p.ff(pair_source(5), 0x300, quads(1, 300, 10), 0, 0, true);
       // Pairing by draw order would move the quads by 201 and 199. By distance each moves by 1,
       // which gives the crossed partners 1 and 0.
       c.ff(pair_source(5), 0x300, quads(1, 301, 10), 0, 0, true);
       c.ff(pair_source(5), 0x300, quads(1, 101, 10), 0, 0, true);
     },
     {0, 0}, false,
     [](const FrameRecord &, const FrameRecord &c) {
       EXPECT_EQ(c.commands[0].partner, 1u);
       EXPECT_EQ(c.commands[1].partner, 0u);
     }},
    {"a pre-transformed draw that moved more than half its size stays unpaired",
     [](PairFrame &p, PairFrame &c) {
       p.ff(pair_source(5), 0x300, quads(1, 100, 10), 0, 0, true);
       // A move of 6 for a quad of size 10, just over the limit of 5. In the row above a move of 1
       // was accepted.
       c.ff(pair_source(5), 0x300, quads(1, 106, 10), 0, 0, true);
     },
     {1}, false, nullptr},
    {"a program draw whose vertex count changed pairs across models by its constants",
     [](PairFrame &p, PairFrame &c) {
       p.program(pair_source(7), 9, quads(2, 0, 1), bones(0), kBoneRegisters);
       // 8 vertices against 12 and another source, so the draws aren't alike. The same program 9
       // with equal constants is what still brings them together.
       c.program(pair_source(8), 9, quads(3, 0, 1), bones(0), kBoneRegisters);
     },
     {0}, false,
     [](const FrameRecord &, const FrameRecord &c) {
       // With 12 vertices and only 8 older ones there is no vertex to blend with for the last
       // four.
       EXPECT_EQ(c.commands[0].draw.interp[1], 0) << "vertices from the newer frame";
       EXPECT_EQ(interp_last_counts().across_models, 1u);
     }},
    {"a screen-space draw sampling a copy of the picture stays unblended",
     [](PairFrame &p, PairFrame &c) {
       for (PairFrame *f : {&p, &c}) {
         f->copy({0x80123000, 0, 0}, {0x00456000, 0, 0}, 0, 0, 8, 8, 0, 0);
         // The stage address differs from the copy's 0x00456000 in the top bit, yet must be
         // recognised as the same memory. The next draw samples an address that no copy wrote and
         // is blended, so a copy in the frame doesn't hold back the other draws.
         f->cpu(pair_source(9), quads(1, 0, 0.5f)).state.stages[0].address = 0x80456000;
         f->cpu(pair_source(10), quads(1, 0, 0.5f)).state.stages[0].address = 0x00789000;
       }
     },
     {1, 0}, false, [](const FrameRecord &, const FrameRecord &) {
       EXPECT_EQ(interp_last_counts().picture_copies, 1u);
     }},
    {"a draw into another render target has no partner",
     [](PairFrame &p, PairFrame &c) {
       p.target(0x01000000, 0x00FF00FF);
       p.ff(pair_source(1), 0x10, quads(1, 0, 1));
       // The first newer draw matches the older one in all but the target. If the target were left
       // out of the comparison, it could take the partner that belongs to the second.
       c.target(0x02000000, 0x00FF00FF);
       c.ff(pair_source(1), 0x10, quads(1, 0, 1));
       c.target(0x01000000, 0x00FF00FF);
       c.ff(pair_source(1), 0x10, quads(1, 0, 1));
     },
     {1, 0}, false, nullptr},
    {"groups of more than 256 alike draws are left unpaired",
     [](PairFrame &p, PairFrame &c) {
       // 257 is one above the limit. Draw i stands at the same place in both frames, so nothing
       // but the group's size can refuse it.
       for (int i = 0; i < 257; i++) {
         p.ff(pair_source(i), 0x700, quads(1, 0, 1), 0.001f * (float)i, 0);
         c.ff(pair_source(i), 0x700, quads(1, 0, 1), 0.001f * (float)i, 0);
       }
       // A draw of a group of its own, which is still paired: the limit holds for a group and not
       // for the frame.
       c.ff(pair_source(0), 0x701, quads(1, 0, 1));
       p.ff(pair_source(0), 0x701, quads(1, 0, 1));
     },
     [] {
       // 257 ones for the large group, then the 0 of the lone draw added last.
       std::vector<int> v(258, 1);
       v.back() = 0;
       return v;
     }(),
     false, nullptr},
};

TEST(InterpPair, EdgeCases) {
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.name);
    // The pairing remembers things from one frame to the next, such as the scene's viewport, so
    // without this a row's result would depend on the rows before it.
    interp_reset_for_test();
    PairFrame p, c;
    k.build(p, c);
    LogCapture log;
    interp_pair_frame(p.record(1), c.record(2));
    std::vector<int> unblended;
    // Commands of other kinds are skipped, so the row with the picture copy expects two flags.
    for (const FrameCommand &d : c.commands)
      if (d.kind == FRAME_DRAW) unblended.push_back(d.unblended);
    EXPECT_EQ(unblended, k.unblended);
    EXPECT_EQ(interp_last_counts().camera_cut, k.cut);
    EXPECT_EQ(log.count_prefix("interp: camera cut at frame 2"), k.cut ? 1 : 0) << log.joined();
    if (k.check) k.check(p.rec, c.rec);
  }
}

TEST(InterpPair, NoPreviousFrameLeavesEveryDrawUnpaired) {
  interp_reset_for_test();
  PairFrame p, c;
  p.program(pair_source(1), 3, quads(1, 0, 1));
  c.program(pair_source(1), 3, quads(1, 0, 1));
  c.ff(pair_source(2), 0x10, quads(1, 0, 1));
  interp_pair_frame(p.record(1), c.record(2));
  // The pairing must first succeed. Otherwise the checks below could pass on values left from
  // building the frame, without showing that a null older frame clears an existing partner.
  ASSERT_EQ(c.commands[0].unblended, 0);
  interp_pair_frame(nullptr, c.record(2));
  EXPECT_EQ(c.commands[0].unblended, 1);
  EXPECT_EQ(c.commands[0].draw.interp[0], -1);
  EXPECT_EQ(c.blocks[0].interp[0], -1);
}

TEST(InterpPair, AChangeOfTheScenesViewportUnpairsTheFrameWithoutACut) {
  interp_reset_for_test();
  LogCapture log;
  PairFrame a, b, c;
  for (PairFrame *f : {&a, &b, &c}) f->ff(pair_source(1), 0x10, quads(1, 0, 1));
  // 60 from the top and 360 high, so 60 are left free below as well in a height of 480.
  c.commands[0].state.viewport[1] = 60, c.commands[0].state.viewport[3] = 360;  // letterboxed
  interp_pair_frame(a.record(1), b.record(2));
  EXPECT_EQ(b.commands[0].unblended, 0) << "the first paired frame is no change";
  interp_pair_frame(b.record(2), c.record(3));
  // The draw itself did not move between b and c, so the viewport alone unpairs it.
  EXPECT_EQ(c.commands[0].unblended, 1);
  EXPECT_FALSE(interp_last_counts().camera_cut);
  EXPECT_TRUE(log.has("interp: frame 3: the scene's viewport changed, 0,0 640x480 -> 0,60 640x360")) << log.joined();
}

TEST(InterpPair, APairAcrossModelsIsUndoneWhenAnAlikeDrawWasFarNearer) {
  interp_reset_for_test();
  PairFrame p, c;
  p.program(pair_source(1), 3, quads(1, 0, 1));
  // The older draws stand at 0 and 25, the newer at 0.5 and 0.25. The second newer draw is the
  // nearest to 0 and takes it, which leaves the first with a partner 24.5 away although an alike
  // one was only 0.5 away.
  p.program(pair_source(1), 3, quads(1, 25, 1));
  // The second current draw takes the near previous one; the first is left with the far one, which
  // the constants alone would accept across models.
  c.program(pair_source(1), 3, quads(1, 0.5f, 1));
  c.program(pair_source(1), 3, quads(1, 0.25f, 1));
  interp_pair_frame(p.record(1), c.record(2));
  EXPECT_EQ(c.commands[1].unblended, 0);
  EXPECT_EQ(c.commands[1].partner, 0u);
  EXPECT_EQ(c.commands[0].no_partner, 1) << "forced in its group";
  // Undoing a pair doesn't take it back out of this count, so the same pair appears in both.
  EXPECT_EQ(interp_last_counts().across_models, 1u);
  EXPECT_EQ(interp_last_counts().undone, 1u);
  EXPECT_EQ(c.commands[0].unblended, 1);
  EXPECT_EQ(c.commands[0].draw.interp[0], -1);
}

TEST(InterpPair, DrawKeysHashWordsFromTheStartValue) {
  PairFrame f;
  FrameCommand &d = f.cpu(pair_source(1), quads(1, 0, 1));
  d.state.topology = 3;
  // Texture coordinates enter the key in steps of 1/4096: 0.5 becomes 2048 in the upper half of
  // the last word and -0.25 becomes -1024 in the lower.
  f.vertices[0].tc[0][0] = 0.5f, f.vertices[0].tc[0][1] = -0.25f;
  uint64_t h = 0x14650FB0739D0383ull;
  // The order counts, since each word is mixed into the product of those before it. The cast to
  // uint32_t keeps the sign bits of -1024 from spreading over the upper half.
  const uint64_t words[8] = {3, 3, (uint64_t)(uintptr_t)pair_source(1), 4, 4, 0, 0,
                             (uint64_t)2048 << 32 | (uint32_t)-1024};
  for (uint64_t w : words) h = (h ^ w) * 0x100000001B3ull;
  EXPECT_EQ(interp_draw_key(f.record(), &f.commands[0], false, false), h);
}

TEST(InterpPair, StrayIsZeroForARigidMoveAndLargeForARefill) {
  Positions a = quads(4, 0, 1), b = moved(a, 3, -2), c = a;
  // Vertices 0 and 9 belong to different quads, so two corners trade places while the set of
  // positions stays the same.
  std::swap(c[0], c[9]);
  auto bytes = [](const Positions &p) {
    // 12 bytes a vertex, three floats without padding, which is the stride passed below with 16
    // vertices and 3 components.
    std::vector<uint8_t> out(p.size() * 12);
    memcpy(out.data(), p.data(), out.size());
    return out;
  };
  std::vector<uint8_t> pa = bytes(a), pb = bytes(b), pc = bytes(c);
  EXPECT_EQ(interp_stray(pb.data(), pa.data(), 12, 16, pb.size(), pa.size(), 3), 0.0f);
  EXPECT_GT(interp_stray(pc.data(), pa.data(), 12, 16, pc.size(), pa.size(), 3), 0.5f);
  // One byte short of the 192 that 16 vertices need. The answer is then 0, the same as for a rigid
  // move, although these vertices gave more than 0.5 above.
  EXPECT_EQ(interp_stray(pc.data(), pa.data(), 12, 16, pc.size() - 1, pa.size(), 3), 0.0f) << "past the data";
}

}  // namespace
