// The texture cache on lavapipe: guest textures in the contiguous window resolved at hand-off,
// hashed, uploaded by frame execution and read back level by level (RGBA8 and BC kept
// compressed); a large texture's hashing in pieces; the two test switches; eviction of the least
// recently used entries once the table is full, never of one a held record may still draw.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "frame_run_fixture.h"
#include "gfx/frame_record.h"
#include "gfx/frame_run.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/renderer.h"
#include "gfx/texture_cache.h"
#include "gfx/texture_formats.h"
#include "guest/guest_access.h"
#include "support/guest_memory_fixture.h"
#include "support/log_capture.h"

namespace {

const uint32_t kWindow = 0x80000000, kWindowBytes = 4u << 20;

// A swizzled or compressed texture's FORMAT word: code, levels, log2 of the width and height.
uint32_t format_word(uint32_t code, uint32_t levels, uint32_t log2_width, uint32_t log2_height) {
  return code << 8 | levels << 16 | log2_width << 20 | log2_height << 24;
}
const uint32_t kLarge = 0x100000;  // room for 1.4 MB before the window's end
const uint32_t kArgb = 0x06, kDxt1 = 0x0C, kDxt3 = 0x0E, kDxt5 = 0x0F;

class TextureCache : public WindowFrame {
 protected:
  TextureCache() : WindowFrame(kWindowBytes) {}
  void SetUp() override {
    WindowFrame::SetUp();
    start();
    saved = gfx_switches;
    gfx_handoff_reset_for_test();
  }
  void TearDown() override {
    gfx_switches = saved;
    gfx_set_texture_limit_for_test(0);
    gfx_handoff_reset_for_test();
    WindowFrame::TearDown();
  }
  // Noise in the texture's guest bytes (its data as the contiguous window holds it).
  void fill(uint32_t address, uint32_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    uint8_t *p = mem.host(kWindow | address);
    for (uint32_t i = 0; i < bytes; i++) p[i] = (uint8_t)rng();
  }
  // A frame whose draws sample these textures ({address, FORMAT}) on stage 0, each `repeat` times.
  TestFrame &sampling(const std::vector<std::pair<uint32_t, uint32_t>> &textures, int repeat = 1) {
    TestFrame &f = frame();
    for (int i = 0; i < repeat; i++)
      for (const auto &t : textures) {
        DrawState &s = f.quad(-1, 1, 0.5f, 0xFF000000).state;
        s.ff.color_op[0][1] = s.ff.alpha_op[0][1] = 2;  // the texture
        s.ff.stage_misc[0][1] = 1;
        s.ff.tc_scale[0][0] = s.ff.tc_scale[0][1] = 1;
        s.stages[0] = {t.first, t.second, 0, 1, 1, 0, 1, 1, {}};
      }
    return f;
  }
  void upload(TestFrame &f) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    gfx_upload_record(cmd, &f.rec);
    submit_and_wait(cmd);
  }
  GpuTexture *texture_of(uint32_t address, uint32_t format) {
    const TextureEntry *e = gfx_texture_entry(address, format, 0);
    return e ? e->texture : nullptr;
  }

  GfxSwitches saved;
};

TEST_F(TextureCache, LevelsReadBackAsDecodedOrAsTheGuestsOwnBlocks) {
  struct Case {
    const char *name;
    uint32_t code, levels, log2_width, log2_height;
    bool bc_on;
    GpuTextureFormat kept_as;
  };
  const Case cases[] = {
      {"A8R8G8B8 16x8, 5 levels", kArgb, 5, 4, 3, true, GPU_FORMAT_RGBA8},
      {"DXT1 16x16, 5 levels", kDxt1, 5, 4, 4, true, GPU_FORMAT_BC1},
      {"DXT3 8x8, 4 levels", kDxt3, 4, 3, 3, true, GPU_FORMAT_BC2},
      {"DXT5 8x4, 4 levels", kDxt5, 4, 3, 2, true, GPU_FORMAT_BC3},
      {"DXT5 8x4 decoded on the CPU", kDxt5, 4, 3, 2, false, GPU_FORMAT_RGBA8},
  };
  // The textures made with BC textures on in one frame, the A8R8G8B8 texture first: its 684 bytes
  // put the next one's blocks at a start the copy of blocks does not allow unless aligned. An
  // entry takes the switch when it is made: the other ones in a frame before.
  std::vector<std::pair<uint32_t, uint32_t>> textures, bc_on, bc_off;
  for (uint32_t i = 0; i < std::size(cases); i++) {
    const Case &c = cases[i];
    uint32_t address = 0x10000 * (i + 1);
    uint32_t format = format_word(c.code, c.levels, c.log2_width, c.log2_height);
    fill(address, 0x8000, i + 1);
    textures.push_back({address, format});
    (c.bc_on ? bc_on : bc_off).push_back({address, format});
  }
  for (const auto *list : {&bc_off, &bc_on}) {
    gfx_switches.bc_textures = list == &bc_on;
    TestFrame &f = sampling(*list);
    f.handed_over();
    upload(f);
  }
  ASSERT_EQ(gfx_texture_entry_count(), std::size(cases));
  for (uint32_t i = 0; i < std::size(cases); i++) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    GpuTexture *t = texture_of(textures[i].first, textures[i].second);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(gpu_texture_format(t), c.kept_as);
    ASSERT_EQ(gpu_texture_levels(t), c.levels);
    TextureDesc desc;
    texfmt_describe(textures[i].second, 0, &desc);
    const uint8_t *data = mem.host(kWindow | textures[i].first);
    for (uint32_t j = 0; j < c.levels; j++) {
      TextureDesc level;
      uint32_t offset;
      ASSERT_TRUE(texfmt_level(&desc, j, &level, &offset));
      std::vector<uint8_t> want;
      if (c.kept_as == GPU_FORMAT_RGBA8) {
        want.resize((size_t)level.width * level.height * 4);
        texfmt_decode_level(&level, data + offset, want.data());
      } else {
        want.assign(data + offset, data + offset + texfmt_bc_level_bytes(&level));
      }
      EXPECT_EQ(download(t, {j, 0, 0, level.width, level.height}, (uint32_t)want.size()), want) << "level " << j;
    }
  }
}

TEST_F(TextureCache, OnlyTheFirstFourBcTexturesAreLogged) {
  LogCapture log;
  gfx_switches.bc_textures = true;
  std::vector<std::pair<uint32_t, uint32_t>> textures;
  for (uint32_t i = 0; i < 5; i++) textures.push_back({0x1000 * (i + 1), format_word(kDxt1, 3, 3, 2)});
  sampling(textures).handed_over();
  EXPECT_EQ(gfx_texture_entry_count(), 5u);
  EXPECT_TRUE(log.has("gfx: texture 00001000 8x4 (3 levels) kept as BC1"));
  EXPECT_TRUE(log.has("gfx: texture 00004000 8x4 (3 levels) kept as BC1"));
  EXPECT_EQ(log.count("kept as BC"), 4);
}

TEST_F(TextureCache, ALargeTextureIsHashedOnceInSixPiecesForFiftyDraws) {
  // 512 x 512 A8R8G8B8, 10 levels: 1,398,100 bytes, five pieces of 262,144 and one of 87,380.
  const uint32_t format = format_word(kArgb, 10, 9, 9);
  fill(kLarge, 1398100, 7);
  TestFrame &f = sampling({{kLarge, format}}, 50);
  ASSERT_EQ(f.commands.size(), 50u);
  f.handed_over();
  uint32_t pieces;
  uint64_t bytes;
  gfx_texture_hash_counts(&pieces, &bytes);
  EXPECT_EQ(pieces, 6u);
  EXPECT_EQ(bytes, 1398100u);
  EXPECT_EQ(f.rec.upload_count, 10);  // one upload per level
  EXPECT_EQ(gfx_texture_entry_count(), 1u);
  for (uint32_t i = 1; i < 50; i++) EXPECT_EQ(f.refs[4 * i].texture, f.refs[0].texture);

  f.handed_over();  // unchanged: hashed again, nothing uploaded
  gfx_texture_hash_counts(&pieces, &bytes);
  EXPECT_EQ(pieces, 6u);
  EXPECT_EQ(f.rec.upload_count, 0);
}

TEST_F(TextureCache, TheTestSwitchesUploadEveryFrameAndKeepTheFirstLevel) {
  const uint32_t format = format_word(kArgb, 10, 9, 9);
  fill(kLarge, 1398100, 8);
  gfx_switches.tex_level0 = true;
  TestFrame &f = sampling({{kLarge, format}});
  f.handed_over();
  ASSERT_EQ(f.rec.upload_count, 1);
  EXPECT_EQ(f.rec.uploads[0].level, 0u);
  EXPECT_EQ(f.rec.uploads[0].bytes, 512u * 512 * 4);
  EXPECT_EQ(gpu_texture_levels(texture_of(kLarge, format)), 1u);
  uint32_t pieces;
  uint64_t bytes;
  gfx_texture_hash_counts(&pieces, &bytes);
  EXPECT_EQ(bytes, 512u * 512 * 4) << "only the level uploaded is hashed";

  // Every texture uploaded every frame, and fully hashed each time however long it stays the same.
  gfx_switches.tex_always = true;
  for (int i = 0; i < 130; i++) {
    f.handed_over();
    ASSERT_EQ(f.rec.upload_count, 1) << "frame " << i;
    gfx_texture_hash_counts(&pieces, &bytes);
    ASSERT_EQ(pieces, 4u);
  }
}

TEST_F(TextureCache, EachUnknownFormatIsLoggedOnceAndDrawnMagenta) {
  LogCapture log;
  const uint32_t unknown_a = format_word(0x08, 1, 1, 1), unknown_b = format_word(0x09, 1, 1, 1);
  TestFrame &f = sampling({{0x100, unknown_a}, {0x200, unknown_b}, {0x300, unknown_a}});
  f.handed_over();
  EXPECT_EQ(at(run(f, true), 4, 4), (Rgba{255, 0, 255, 255}));
  f.handed_over();
  EXPECT_EQ(log.count("gfx: texture format 0x08 not decoded yet"), 1);
  EXPECT_EQ(log.count("gfx: texture format 0x09 not decoded yet"), 1);
}

// ---- eviction ----
// A 2 x 2 A8R8G8B8 texture of one colour at each address.
const uint32_t kSmall = format_word(kArgb, 1, 1, 1);
void paint(GuestMemoryFixture &mem, uint32_t address, Rgba c) {
  for (int i = 0; i < 4; i++) {
    uint8_t *p = mem.host(kWindow | address) + 4 * i;
    p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a;
  }
}

TEST_F(TextureCache, AFullTableMakesOverTheLeastRecentlyUsedEntry) {
  LogCapture log;
  gfx_set_texture_limit_for_test(4);
  const uint32_t a = 0x1000, b = 0x2000, c = 0x3000, d = 0x4000, e = 0x5000;
  const Rgba colours[5] = {{10, 20, 30, 255}, {40, 50, 60, 255}, {70, 80, 90, 255}, {100, 110, 120, 255},
                           {130, 140, 150, 255}};
  const uint32_t addresses[5] = {a, b, c, d, e};
  for (int i = 0; i < 5; i++) paint(mem, addresses[i], colours[i]);
  for (uint32_t t : {a, b, c, d, a}) sampling({{t, kSmall}}).handed_over();  // a used again last
  EXPECT_EQ(gfx_texture_entry_count(), 4u);

  TestFrame &f = sampling({{e, kSmall}});
  f.handed_over();
  EXPECT_EQ(gfx_texture_evictions(), 1u);
  EXPECT_EQ(gfx_texture_entry_count(), 4u);
  EXPECT_EQ(gfx_texture_entry(b, kSmall, 0), nullptr) << "b was used least recently";
  for (uint32_t t : {a, c, d, e}) EXPECT_NE(gfx_texture_entry(t, kSmall, 0), nullptr) << std::hex << t;
  EXPECT_EQ(at(run(f, true), 4, 4), colours[4]);
  EXPECT_EQ(log.count("the least recently used are made over"), 1);

  // b comes back as a new entry (in place of c, now the oldest) with its own data.
  TestFrame &g = sampling({{b, kSmall}});
  g.handed_over();
  EXPECT_EQ(g.rec.upload_count, 1);
  EXPECT_EQ(gfx_texture_entry(c, kSmall, 0), nullptr);
  EXPECT_EQ(at(run(g, true), 4, 4), colours[1]);
  EXPECT_EQ(log.count("new ones are drawn white"), 0);
}

TEST_F(TextureCache, EntriesOfRecordsTheRendererHoldsAreNotMadeOver) {
  LogCapture log;
  gfx_set_texture_limit_for_test(2);
  const uint32_t a = 0x1000, b = 0x2000, c = 0x3000;
  paint(mem, c, {1, 2, 3, 255});
  TestFrame &fa = sampling({{a, kSmall}});
  fa.rec.number = 1;
  fa.handed_over();
  TestFrame &fb = sampling({{b, kSmall}});
  fb.rec.number = 2;
  fb.handed_over();
  gfx_place_frame(&fa.rec);  // shown: the renderer may draw it again, with a

  TestFrame &fc = sampling({{c, kSmall}});
  fc.rec.number = 3;
  fc.handed_over();
  EXPECT_EQ(fc.refs[0].texture, nullptr) << "drawn white: every entry is held";
  EXPECT_EQ(gfx_texture_evictions(), 0u);
  EXPECT_EQ(log.count("gfx: the texture cache is full (2 textures): new ones are drawn white"), 1);

  gfx_handoff_reset_for_test();
  gfx_place_frame(&fb.rec);  // only b's record is held now
  fc.rec.number = 4;
  fc.handed_over();
  EXPECT_EQ(gfx_texture_evictions(), 1u);
  EXPECT_EQ(gfx_texture_entry(a, kSmall, 0), nullptr);
  EXPECT_NE(gfx_texture_entry(b, kSmall, 0), nullptr);
  EXPECT_NE(fc.refs[0].texture, nullptr);
  EXPECT_EQ(at(run(fc, true), 4, 4), (Rgba{1, 2, 3, 255}));
}

}  // namespace
