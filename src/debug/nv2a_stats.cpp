// The executor's statistics report and the frame-buffer dump.
#include "debug/nv2a_stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "debug/nv2a.h"
#include "debug/nv2a_texture.h"
#include "guest/guest_access.h"
#include "host/bmp.h"
#include "host/clock.h"
#include "guest/report.h"

namespace {

Nv2aStats stats;
ReportCounter first_dump;
long texture_dump_every = -1;  // RECOMP_TEX_DUMP_EVERY, read once

const char *format_class_text(uint32_t code) {
  switch (xbox_Nv2aFormatClass(code)) {
    case NV2A_FORMAT_DXT: return " dxt";
    case NV2A_FORMAT_LINEAR: return " lin";
    default: return " swz";
  }
}

}  // namespace

Nv2aStats *xbox_Nv2aStats(void) { return &stats; }

void xbox_Nv2aStatsReset(void) {
  stats = Nv2aStats();
  stats.x_min = stats.y_min = 1e30f;
  stats.x_max = stats.y_max = -1e30f;
  report_reset(&first_dump);
  texture_dump_every = -1;
}

void xbox_Nv2aNoteTextureUse(void) {
  const Nv2aTextureStage &t = xbox_Nv2aState()->stages[0];
  if (texture_dump_every < 0) {
    const char *text = getenv("RECOMP_TEX_DUMP_EVERY");
    texture_dump_every = text ? strtol(text, nullptr, 10) : 0;
    if (texture_dump_every < 0) texture_dump_every = 0;
  }
  for (int i = 0; i < stats.texture_use_count; i++) {
    Nv2aTextureUse &u = stats.texture_uses[i];
    if (u.address != t.address || u.format != t.format) continue;
    u.batches++;
    if (texture_dump_every > 0) {
      stats.texture_reuses++;
      if (stats.texture_reuses % texture_dump_every == 0 && stats.texture_dumps < NV2A_TEXTURE_DUMPS_MAX)
        xbox_Nv2aDumpTexture(1000 + stats.texture_dumps++);
    }
    return;
  }
  if (stats.texture_use_count >= (int)NV2A_TEXTURE_USES) return;
  stats.texture_uses[stats.texture_use_count] = {t.address, t.format, t.width, t.height, 1};
  xbox_Nv2aDumpTexture((uint32_t)stats.texture_use_count++);
}

void xbox_Nv2aDumpTexture(uint32_t number) {
  const char *prefix = getenv("RECOMP_TEX_DUMP");
  const Nv2aTextureStage &t = xbox_Nv2aState()->stages[0];
  if (!prefix || !t.width || !t.height || t.width > NV2A_TEXTURE_DIM_MAX || t.height > NV2A_TEXTURE_DIM_MAX) return;
  char name[512];
  snprintf(name, sizeof name, "%s%02u_%08X_fmt%02X.bmp", prefix, number, t.address, t.format);
  std::vector<uint8_t> pixels((size_t)t.width * t.height * 4);
  // Source rows from the top: texel row r of the texture; the writer stores them bottom-up.
  for (uint32_t r = 0; r < t.height; r++)
    for (uint32_t x = 0; x < t.width; x++) {
      uint32_t c = 0;
      if (!xbox_Nv2aTexelStage0((int32_t)x, (int32_t)r, &c)) c = 0;
      uint32_t a = c >> 24;
      uint8_t *out = &pixels[((size_t)r * t.width + x) * 4];
      for (int k = 0; k < 3; k++) {
        int channel = (int)((c >> (8 * k)) & 0xFF);
        out[k] = (uint8_t)(((channel - 128) * (int)a + 32640) / 255);
      }
      out[3] = 0;
    }
  HostBmpDesc desc = {t.width, t.height, (size_t)t.width * 4, HOST_BMP_BGRA, 24, false};
  if (!host_bmp_write(name, &desc, pixels.data())) return;
  fprintf(stderr, "  [TEXDUMP] %s (%ux%u fmt 0x%02X)\n", name, t.width, t.height, t.format);
  fflush(stderr);
}

void xbox_Nv2aDumpFramebuffer(void) {
  const char *prefix = getenv("RECOMP_FB_DUMP");
  const Nv2aState *s = xbox_Nv2aState();
  bool shown = s->shown_offset != 0;
  uint32_t offset = shown ? s->shown_offset : s->colour_offset;
  uint32_t x = shown ? s->shown_x : s->clip_x, y = shown ? s->shown_y : s->clip_y;
  uint32_t w = shown ? s->shown_width : s->clip_width, h = shown ? s->shown_height : s->clip_height;
  uint32_t pitch = shown ? s->shown_pitch : s->colour_pitch;
  uint32_t bpp = shown ? s->shown_bytes_per_pixel : xbox_Nv2aSurfaceBytesPerPixel();
  if (!prefix || !w || !h || (bpp != 2 && bpp != 4) || !offset || w > 32768 || h > 32768) return;
  uint32_t number = stats.dump_number++;
  char name[512];
  snprintf(name, sizeof name, "%s%05u.bmp", prefix, number);
  uint32_t a = xbox_Nv2aTranslateOffset(offset);
  // Every source row is checked before it is read; a surface outside guest memory is not dumped.
  std::vector<uint8_t> pixels((size_t)w * h * 4);
  for (uint32_t r = 0; r < h; r++) {
    uint64_t row = (uint64_t)a + (uint64_t)pitch * (y + r) + (uint64_t)x * bpp;
    const uint8_t *src = row <= 0xFFFFFFFFull ? (const uint8_t *)guest_ptr((uint32_t)row, w * bpp) : nullptr;
    if (!src) return;
    uint8_t *out = &pixels[(size_t)r * w * 4];
    for (uint32_t i = 0; i < w; i++, out += 4) {
      if (bpp == 4) {
        memcpy(out, src + 4 * i, 4);
      } else {
        uint16_t p = (uint16_t)(src[2 * i] | src[2 * i + 1] << 8);
        out[0] = (uint8_t)((p & 0x1F) << 3);
        out[1] = (uint8_t)(((p >> 5) & 0x3F) << 2);
        out[2] = (uint8_t)(((p >> 11) & 0x1F) << 3);
        out[3] = 0;
      }
    }
  }
  HostBmpDesc desc = {w, h, (size_t)w * 4, HOST_BMP_BGRA, 24, false};
  if (!host_bmp_write(name, &desc, pixels.data())) return;
  if (report_once(&first_dump))
    fprintf(stderr, "  [GPU] framebuffer dump: %s (%ux%u from 0x%08X %ubpp)\n", name, w, h, s->colour_offset, bpp);
}

void xbox_Nv2aStatsReport(void) {
  const Nv2aState *s = xbox_Nv2aState();
  xbox_Nv2aPeek();
  xbox_Nv2aPeekChain();
  if (getenv("RECOMP_FIND_NAN")) xbox_Nv2aFindNanMatrices();
  if (getenv("RECOMP_FIND_QUAD") && !stats.quad_searched) {
    stats.quad_searched = true;
    xbox_Nv2aFindQuad();
  }
  uint64_t now = host_clock_ns() / 1000000;
  if (stats.last_report_ms && now > stats.last_report_ms)
    fprintf(stderr, "[GPU] %.2f fps (%u flips)%c",
            (double)(s->flip_count - stats.flips_at_report) * 1000.0 / (double)(now - stats.last_report_ms), s->flip_count,
            '\n');
  stats.last_report_ms = now ? now : 1;
  stats.flips_at_report = s->flip_count;
  int unhandled_count;
  uint32_t unhandled_total;
  const Nv2aUnhandledEntry *table = xbox_Nv2aUnhandledTable(&unhandled_count, &unhandled_total);
  fprintf(stderr, "[GPU] surface 0x%08X pitch %u clip %ux%u+%u+%u clears %u | %u unhandled methods (%d distinct)\n",
          s->colour_offset, s->colour_pitch, s->clip_width, s->clip_height, s->clip_x, s->clip_y, s->clear_count,
          unhandled_total, unhandled_count);
  fprintf(stderr, "[GPU] draws %u (%u with coordinates), %u indices; x %.1f..%.1f  y %.1f..%.1f\n", stats.draws,
          stats.draws_with_coordinates, stats.indices, stats.x_min, stats.x_max, stats.y_min, stats.y_max);
  if (!stats.flip_dumps) xbox_Nv2aDumpFramebuffer();
  fprintf(stderr, "[GPU] brightest pixel written 0x%08X\n", stats.brightest);
  fprintf(stderr, "[GPU] %llu pixels written; draw surface 0x%08X -> 0x%08X, clear surface 0x%08X -> 0x%08X\n",
          (unsigned long long)stats.pixels_written, s->shown_offset, xbox_Nv2aTranslateOffset(s->shown_offset),
          s->colour_offset, xbox_Nv2aTranslateOffset(s->colour_offset));
  fprintf(stderr, "[GPU] rasterised %u triangles; %u batches skipped as not screen-space, %u triangles fully off-surface\n",
          stats.triangles, stats.not_screen_space, stats.off_surface);
  fprintf(stderr, "[GPU] vertex programs: %u batches, %u vertices; %u triangles dropped behind the eye\n",
          stats.program_batches, stats.program_vertices, stats.behind_eye);
  fprintf(stderr,
          "[GPU]   of the rest: %u degenerate/NaN, %u off-surface, %u drawn; pixels %llu written, %llu depth-failed; "
          "x %.0f..%.0f y %.0f..%.0f z %g..%g\n",
          stats.degenerate, stats.program_off_surface, stats.program_drawn, (unsigned long long)stats.program_pixels,
          (unsigned long long)stats.depth_failed, stats.px_min, stats.px_max, stats.py_min, stats.py_max, stats.pz_min,
          stats.pz_max);
  fprintf(stderr, "[GPU]   blend pairs (src/dst):");
  for (int i = 0; i < stats.blend_pair_count; i++)
    fprintf(stderr, " %X/%X", stats.blend_pairs[i].key >> 16, stats.blend_pairs[i].key & 0xFFFF);
  fprintf(stderr, "\n[GPU]   program attribute formats (slot:type/size):");
  for (int i = 0; i < stats.attribute_format_count; i++) {
    uint32_t k = stats.attribute_formats[i].key;
    fprintf(stderr, " v%u:%u/%u", k >> 8, k & 0xF, (k >> 4) & 0xF);
  }
  fprintf(stderr, "\n[GPU] batches: %u textured, %u with no texcoords, %u with texcoords but no usable stage\n",
          stats.textured, stats.no_texcoords, stats.no_usable_stage);
  for (int i = 0; i < stats.texture_use_count; i++) {
    const Nv2aTextureUse &u = stats.texture_uses[i];
    fprintf(stderr, "  [TEXUSE] 0x%08X %ux%u fmt 0x%02X%s: %u batches\n", u.address, u.width, u.height, u.format,
            format_class_text(u.format), u.batches);
  }
  if (getenv("RECOMP_TEX_STATE"))
    for (uint32_t i = 0; i < NV2A_TEXTURE_RAW; i++)
      if (s->texture_written[i]) fprintf(stderr, "  [TEX] 0x%04X = 0x%08X\n", 0x1B00 + 4 * i, s->texture_raw[i]);
  // The unhandled methods by count, largest first (the earliest of equal ones), on a copy.
  std::vector<Nv2aUnhandledEntry> order(table, table + unhandled_count);
  size_t shown = getenv("RECOMP_PB_UNHANDLED_ALL") ? order.size() : (order.size() < 10 ? order.size() : 10);
  for (size_t i = 0; i < shown; i++) {
    size_t best = i;
    for (size_t j = i + 1; j < order.size(); j++)
      if (order[j].count > order[best].count) best = j;
    std::swap(order[i], order[best]);
    fprintf(stderr, "  [GPU]   0x%04X x%-8u last=0x%08X (%.4f)\n", order[i].method, order[i].count, order[i].last_value,
            xbox_Nv2aFloat(order[i].last_value));
  }
  fflush(stderr);
}
