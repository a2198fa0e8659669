// The executor's statistics: the counters kept while it executes, the report printed with the
// push-buffer report, and bitmap dumps of the frame buffer.
#pragma once
#include <cstdint>

enum : uint32_t {
  NV2A_STATS_PAIRS = 16,
  NV2A_TEXTURE_USES = 64,       // distinct stage-0 textures kept
  NV2A_TEXTURE_DUMPS_MAX = 40,  // periodic texture dumps (RECOMP_TEX_DUMP_EVERY)
};

struct Nv2aTextureUse {
  uint32_t address, format, width, height, batches;
};

struct Nv2aCountedKey {
  uint32_t key, count;
};

struct Nv2aStats {
  uint32_t draws, draws_with_coordinates, indices;
  float x_min, x_max, y_min, y_max;
  uint64_t pixels_written;
  uint32_t brightest;
  uint32_t triangles, not_screen_space, off_surface, textured, no_texcoords, no_usable_stage;
  uint32_t program_batches, program_vertices, behind_eye, degenerate, program_off_surface, program_drawn;
  uint64_t program_pixels, depth_failed;
  float px_min, px_max, py_min, py_max, pz_min, pz_max;
  bool program_ranges_set;
  Nv2aCountedKey blend_pairs[NV2A_STATS_PAIRS], attribute_formats[NV2A_STATS_PAIRS];
  int blend_pair_count, attribute_format_count;
  uint64_t last_report_ms;
  uint32_t flips_at_report;
  Nv2aTextureUse texture_uses[NV2A_TEXTURE_USES];
  int texture_use_count;
  uint32_t texture_reuses, texture_dumps;
  uint32_t dump_number;
  bool flip_dumps;
  uint32_t draw_dumps;
  bool quad_searched;
};

Nv2aStats *xbox_Nv2aStats(void);
void xbox_Nv2aStatsReset(void);   // zero, the draw-coordinate bounds at 1e30 / -1e30
void xbox_Nv2aDumpFramebuffer(void);  // RECOMP_FB_DUMP prefix: "%s%05d.bmp" of the presented or current surface
// A batch drawn with a valid stage 0: counts its texture, dumping each new one (RECOMP_TEX_DUMP)
// and every n-th re-use (RECOMP_TEX_DUMP_EVERY).
void xbox_Nv2aNoteTextureUse(void);
// RECOMP_TEX_DUMP prefix: "%s%02u_%08X_fmt%02X.bmp" of stage 0 over grey.
void xbox_Nv2aDumpTexture(uint32_t number);
// ---- guest-memory probes, run by the report ----
void xbox_Nv2aPeek(void);             // RECOMP_PEEK: "[PEEK]" lines for listed addresses
void xbox_Nv2aPeekChain(void);        // RECOMP_PEEK_CHAIN: start address, then offsets dereferenced in turn
void xbox_Nv2aFindNanMatrices(void);  // three quiet-NaN words in a row in guest RAM (10 hits at most)
void xbox_Nv2aFindQuad(void);         // eight words holding both 640.0 and 480.0 (12 hits at most)
