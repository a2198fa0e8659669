// The pairing's reports after each pairing with a frame before: picture movement, the summary with
// what the unblended draws had alike before, the scene viewport, the draws that sample the picture,
// pairs across programs, camera cuts and the 300-pairing totals. Each kind of line is held to a few
// in every 300 pairings.
#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gfx/frame_record.h"
#include "gfx/interp.h"
#include "gfx/interp_internal.h"
#include "guest/report.h"
#include "host/clock.h"

namespace {

constexpr uint64_t kHashStart = 0x14650FB0739D0383ull;
constexpr uint64_t kPrime = 0x100000001B3ull;

// A report's window: at most `limit` lines in every 300 pairings.
struct Window {
  // allows() hands this counter to report_first, so conditions call it last: only a line that is
  // otherwise ready to be written is put to the limit.
  ReportCounter lines;
  uint64_t limit;
  bool allows() { return report_first(&lines, limit); }
};

// State kept from one pairing to the next. The Window members carry their own limits, so a restart
// clears counters and leaves the limits standing.
struct Reports {
  uint32_t pairings;  // with a previous frame; the windows restart every 300
  Window summary{{}, 10}, movement{{}, 10}, viewport{{}, 10}, picture{{}, 20}, programs{{}, 10};
  // The last 8 picture movements. pushes counts on without wrapping and its remainder by 8 picks
  // the slot, so the ninth value overwrites the first.
  float ring[8];
  uint32_t pushes;
  // Whether the previous pairing counted as still; only the change from moving to still makes a
  // summary worthwhile.
  bool still;
  uint64_t picture_hash = kHashStart;
} reports;

void restart_windows(void) {
  for (Window *w : {&reports.summary, &reports.movement, &reports.viewport, &reports.picture, &reports.programs})
    report_reset(&w->lines);
}

// Appends to a text of `size` bytes while it is shorter than `below`.
template <typename... Args>
void append(char *text, size_t size, size_t below, const char *format, Args... args) {
  size_t len = strlen(text);
  if (len >= below || len + 1 >= size) return;
  SDL_snprintf(text + len, size - len, format, args...);
}

// The 75th percentile of this pairing's picture movements and the mean of the frames before;
// both -1 with fewer than 8 movements.
void picture_movement(const FrameRecord *current, const InterpCounts &c, float *h, float *before) {
  uint32_t k = c.movement_count;
  if (k < 8) {
    *h = *before = -1;
    // Too few movements break the series. Restarting the count keeps later frames from being
    // compared with a mean from before the gap.
    reports.pushes = 0;
    return;
  }
  float sorted[512];
  memcpy(sorted, c.movements, k * sizeof(float));
  // Only the value at index 3k/4 has to be in its sorted place, so a full sort is not needed. With
  // k = 8 that is index 6, the second largest movement.
  std::nth_element(sorted, sorted + 3 * k / 4, sorted + k);
  *h = sorted[3 * k / 4];
  // Until 8 values have been pushed only the filled slots are averaged; with none, the mean is
  // reported as 0.
  uint32_t held = std::min(reports.pushes, 8u);
  double sum = 0;
  for (uint32_t i = 0; i < held; i++) sum += reports.ring[i];
  *before = held ? (float)(sum / held) : 0.0f;
  // A sudden stop: the ring must be full, the mean above 0.002 and this movement under 30% of it.
  // With a mean of 0.0100, 0.0029 is reported and 0.0031 is not.
  if (reports.pushes >= 8 && *before > 0.002f && *h < 0.3f * *before && reports.movement.allows())
    SDL_Log("interp: frame %llu: the picture moved %.4f, against %.4f a frame before (%u draws)",
            (unsigned long long)current->number, *h, *before, k);
  // Stored after the comparison, so a frame's own movement does not weigh in the mean it is held
  // against.
  reports.ring[reports.pushes % 8] = *h;
  reports.pushes++;
}

// ---- what the unblended draws had alike in the frame before ----
bool alike(const FrameRecord *ra, const FrameCommand &a, const FrameRecord *rb, const FrameCommand &b) {
  // Only `b` is checked for being pairable and 3D; the callers have already tested `a`. A program
  // draw never matches one without a program.
  if (!interp_pairable(b) || !interp_is_3d(rb, b) || (a.program_draw != 0) != (b.program_draw != 0)) return false;
  if (a.vertex_count != b.vertex_count || a.gpu_index_count != b.gpu_index_count) return false;
  // Program draws are told apart by the first info word. The others compare two layout words of
  // their blocks, and a missing block on either side means not alike.
  if (a.program_draw) return a.draw.info[0] == b.draw.info[0];
  const FfDrawBlock *x = interp_block(ra, a), *y = interp_block(rb, b);
  return x && y && x->layout0[1] == y->layout0[1] && x->layout0[2] == y->layout0[2];
}

// Stops at the first match, so this answers only whether one exists. A draw without a counterpart
// costs a walk through the whole other record.
bool has_alike(const FrameRecord *ra, const FrameCommand &a, const FrameRecord *rb) {
  for (uint32_t i = 0; i < rb->command_count; i++)
    if (alike(ra, a, rb, rb->commands[i])) return true;
  return false;
}

// The targets of a record: up to 8 keys in order of first appearance with their switch counts.
void targets_text(const FrameRecord *r, char *text, size_t size) {
  uint64_t keys[8];
  uint32_t counts[8], used = 0;
  for (uint32_t i = 0; i < r->command_count; i++) {
    const FrameCommand &c = r->commands[i];
    if (c.kind != FRAME_TARGET) continue;
    // Size goes in the high half and address in the low half, so one address used at two sizes
    // makes two targets. Size 2 at address 0x1000 prints as 200001000.
    uint64_t key = (uint64_t)c.colour.size << 32 | c.colour.address;
    uint32_t k = 0;
    while (k < used && keys[k] != key) k++;
    if (k == used) {
      // A ninth target is left out, but the walk goes on because the eight known ones may still be
      // switched to again.
      if (used == 8) continue;
      keys[used] = key, counts[used++] = 0;
    }
    counts[k]++;
  }
  for (uint32_t k = 0; k < used; k++) append(text, size, size, " %llx:%u", (unsigned long long)keys[k], counts[k]);
}

void draw_list_entry(const FrameRecord *r, const FrameCommand &c, char *text, size_t size) {
  // 9,9 stays in the text when no position can be worked out, and lies well outside the -1 to 1
  // range of visible clip positions.
  float x = 9, y = 9;
  if (c.program_draw) {
    x = c.first_position[0], y = c.first_position[1];
  } else if (const FfDrawBlock *b = interp_block(r, c)) {
    // The last matrix row is where the model's origin lands; dividing by its w gives the screen
    // position. A row of 2, 1, z, 4 prints as 0.50,0.25. A w near zero or negative is skipped.
    if (b->wvp[3][3] > 0.0001f) x = b->wvp[3][0] / b->wvp[3][3], y = b->wvp[3][1] / b->wvp[3][3];
  }
  const FfDrawBlock *b = interp_block(r, c);
  append(text, size, size, " %c%x/%u/%u/%x@%.2f,%.2f", c.program_draw ? 'v' : 'f',
         c.program_draw ? (uint32_t)c.draw.info[0] : b ? (uint32_t)b->layout0[1] : 0u, c.vertex_count,
         c.gpu_index_count, c.state.stages[0].address, x, y);
}

// Sorts each unblended 3D draw by how far its best candidate in the frame before got: nothing
// alike, then another target, another texture, another program word, or agreement in everything
// tested here.
void nothing_alike(const FrameRecord *P, const FrameRecord *C) {
  uint32_t total = 0, fresh = 0, other_target = 0, other_texture = 0, other_word = 0, other = 0;
  char fresh_text[1024] = "";
  for (uint32_t i = 0; i < C->command_count; i++) {
    const FrameCommand &d = C->commands[i];
    if (!interp_pairable(d) || !interp_is_3d(C, d) || !d.unblended || interp_placed_in_group(i)) continue;
    total++;
    // These flags gather over all candidates. If one alike draw sits on another target and a
    // second shares the target but not the texture, the draw counts under another texture.
    bool any = false, same_target = false, same_texture = false, same_word = false;
    for (uint32_t k = 0; k < P->command_count; k++) {
      const FrameCommand &e = P->commands[k];
      if (!alike(C, d, P, e)) continue;
      any = true;
      // The key's first argument picks the frame: true with an index into P, false with one into
      // C. Swapping them would look up the wrong record.
      if (interp_target_key(true, k) != interp_target_key(false, i)) continue;
      same_target = true;
      if (e.state.stages[0].address != d.state.stages[0].address) continue;
      same_texture = true;
      // Draws without a program have no such word to differ in, so they pass this step and end
      // under other.
      same_word |= !d.program_draw || e.draw.info[1] == d.draw.info[1];
    }
    if (!any) {
      // Every new draw is counted, but only the first 16 are described.
      if (fresh++ < 16) draw_list_entry(C, d, fresh_text, sizeof fresh_text);
    } else if (!same_target) {
      other_target++;
    } else if (!same_texture) {
      other_texture++;
    } else if (!same_word) {
      other_word++;
    } else {
      other++;
    }
  }
  if (!total) return;
  char targets[161] = "";
  targets_text(P, targets, sizeof targets);
  append(targets, sizeof targets, sizeof targets, " ->");
  targets_text(C, targets, sizeof targets);
  SDL_Log("interp: frame %llu: %u unblended had nothing alike before: %u new, %u another target, %u another "
          "texture, %u another program word, %u other; targets%s",
          (unsigned long long)C->number, total, fresh, other_target, other_texture, other_word, other, targets);
  // The two long lists are written only from 10 new draws on; below that the counts have to do.
  if (fresh <= 9) return;
  SDL_Log("interp: frame %llu: %u %s:%s", (unsigned long long)C->number, fresh, "new", fresh_text);
  uint32_t gone = 0;
  char gone_text[1024] = "";
  for (uint32_t k = 0; k < P->command_count; k++) {
    const FrameCommand &e = P->commands[k];
    // The same question the other way round: which 3D draws of the frame before have no
    // counterpart now. Read beside the new ones, this shows what replaced what.
    if (!interp_pairable(e) || !interp_is_3d(P, e) || has_alike(P, e, C)) continue;
    if (gone++ < 16) draw_list_entry(P, e, gone_text, sizeof gone_text);
  }
  SDL_Log("interp: frame %llu: %u %s:%s", (unsigned long long)C->number, gone, "gone since the frame before",
          gone_text);
}

// ---- the draws that sample the picture ----
const char *kind_letter(const FrameCommand &c) { return c.program_draw ? "v" : c.ff_block >= 0 ? "f" : "c"; }

// Keeps the first and third of the four points that interp_draw_corners fills in, enough to show
// the area covered. Four times -1 stands for a draw whose corners could not be had.
void corner_points(FrameRecord *r, FrameCommand &c, float out[4]) {
  float k[8];
  if (interp_draw_corners(r, &c, k)) {
    out[0] = k[0], out[1] = k[1], out[2] = k[4], out[3] = k[5];
  } else {
    out[0] = out[1] = out[2] = out[3] = -1;
  }
}

bool debug_picture(void) {
  // The static is filled on the first call, so changing the variable while the program runs has no
  // effect.
  static const bool on = [] {
    const char *text = SDL_getenv("KVR_DBG_PICTURE");
    return text && atoi(text) != 0;
  }();
  return on;
}

void picture_list(FrameRecord *C) {
  // Without the debug switch the hash keeps this start value, which is also what
  // reports.picture_hash starts from, so no line is written.
  uint64_t hash = kHashStart;
  char text[600] = "";
  uint32_t listed = 0;
  if (debug_picture()) {
    for (uint32_t i = 0; i < C->command_count; i++) {
      FrameCommand &d = C->commands[i];
      if (d.kind != FRAME_DRAW || !interp_samples_picture(C, i)) continue;
      bool three_d = interp_is_3d(C, d);
      float p[4];
      corner_points(C, d, p);
      // An entry starts only with at least 91 of the 600 bytes left. Draws beyond that are still
      // hashed and counted.
      if (strlen(text) <= 509)
        append(text, sizeof text, sizeof text, " %s/%u/%s%s/tex %08x@%.0f,%.0f-%.0f,%.0f", kind_letter(d),
               d.vertex_count, three_d ? "3d" : "2d", d.unblended ? "" : "/blended", d.state.stages[0].address, p[0],
               p[1], p[2], p[3]);
      // Mixes in the vertex count, 3D or not, and whether there is a fixed block. A 3D draw of 4
      // vertices with a block gives ((1 | 512) << 1) | 1 = 1027. Positions, textures and blending
      // stay out, so a picture that merely moves does not look like a new list.
      hash = (hash ^ ((((uint64_t)three_d | (uint64_t)d.vertex_count << 7) << 1) | (d.ff_block >= 0 ? 1u : 0u))) *
             kPrime;
      listed++;
    }
  }
  if (hash != reports.picture_hash && reports.picture.allows())
    SDL_Log("interp: frame %llu: %u draws sample the picture:%s", (unsigned long long)C->number, listed, text);
  // Stored even when the window refused the line, so the next comparison is with the previous
  // pairing and not with the last list logged.
  reports.picture_hash = hash;
}

void many_programs(FrameRecord *C, const InterpCounts &c) {
  char text[512] = "";
  uint32_t three_d = 0;
  for (uint32_t i = 0; i < C->command_count; i++) {
    FrameCommand &d = C->commands[i];
    if (d.kind != FRAME_DRAW || !interp_samples_picture(C, i)) continue;
    bool is3d = interp_is_3d(C, d);
    three_d += is3d;
    float p[4];
    corner_points(C, d, p);
    // An entry starts only below 432 bytes, which leaves it at least 81 of the 512. The 3D count
    // above covers the draws that no longer fit as well.
    append(text, sizeof text, 432, " %s/%u/%s%s@%.0f,%.0f-%.0f,%.0f", kind_letter(d), d.vertex_count,
           is3d ? "3d" : "2d", d.unblended ? "" : "/blended", p[0], p[1], p[2], p[3]);
  }
  SDL_Log("interp: frame %llu: %u draws paired with the same one on another program, %u whose read registers "
          "jumped; %u copies of the picture on screen not blended; %u 3D draws sample the picture; those sampling "
          "it:%s",
          (unsigned long long)C->number, c.other_program, c.registers_jumped, c.picture_copies, three_d, text);
}

}  // namespace

// Needs a previous record, and runs once the pairing's counts are filled in. The picture movement
// is measured first and timed apart from the logging.
void interp_report_pairing(const FrameRecord *P, FrameRecord *C) {
  uint64_t t0 = host_clock_ns();
  const InterpCounts &c = interp_last_counts();
  InterpTimes &t = interp_times();
  // The count is tested before it grows, so the windows restart at the first pairing, the 301st
  // and so on.
  if (reports.pairings++ % 300 == 0) restart_windows();
  float h, before;
  picture_movement(C, c, &h, &before);
  t.picture = host_clock_ns() - t0;

  uint32_t three_d = 0, unblended = 0;
  for (uint32_t i = 0; i < C->command_count; i++) {
    const FrameCommand &d = C->commands[i];
    if (!interp_pairable(d) || !interp_is_3d(C, d)) continue;
    three_d++;
    unblended += d.unblended;
  }
  // Still means at least 20 paired and nine tenths of them unmoved, in whole numbers: 18 of 20
  // gives 180 >= 180 and counts, 17 does not.
  bool still = c.ff_paired >= 20 && 10 * c.ff_unmoved >= 9 * c.ff_paired;
  // More than a quarter unblended is enough: 26 of 100 gives 104 > 100, 25 does not. A still scene
  // counts only in its first pairing.
  bool worth = c.groups_resized >= 3 || unblended * 4 > three_d || (still && !reports.still);
  if (worth && reports.summary.allows()) {
    nothing_alike(P, C);
    SDL_Log("interp: frame %llu: %u of %u 3D draws not blended (%u no partner near, %u jumped, %u rebuilt, %u "
            "undone, %u paired across models); %u of %u paired did not move; picture moved %.4f (%.4f before); %u "
            "alike groups changed size:%s",
            (unsigned long long)C->number, unblended, three_d, c.no_partner_near, c.ff_jumped, c.rebuilt, c.undone,
            c.across_models, c.ff_unmoved, c.ff_paired, h, before, c.groups_resized, c.groups_text);
  }
  bool many = c.other_program >= 8;
  // Updated only after `worth` has read the old value; earlier, the start of a still scene could
  // not be noticed.
  reports.still = still;

  if (c.viewport_changed && reports.viewport.allows()) {
    const float *a = t.viewport_before, *b = t.viewport_after;
    SDL_Log("interp: frame %llu: the scene's viewport changed, %.0f,%.0f %.0fx%.0f -> %.0f,%.0f %.0fx%.0f",
            (unsigned long long)C->number, a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]);
  }
  picture_list(C);
  if (many && reports.programs.allows()) many_programs(C, c);
  // Cuts have no window, so each one is logged.
  if (c.camera_cut)
    SDL_Log("interp: camera cut at frame %llu (%u of %u on screen jumped)", (unsigned long long)C->number,
            c.ff_jumped, c.ff_tested);
  // The count has already grown here, so this falls on the 300th pairing, when the totals cover a
  // full 300, and they are cleared for the next stretch.
  if (reports.pairings % 300 == 0) {
    InterpTotals &k = interp_totals_state();
    SDL_Log("interp: %u camera cuts in the last 300 frames; %.1f close calls, %.1f wrong pairs undone, %.1f rebuilt "
            "draws a frame",
            k.cuts, k.close_calls / 300.0, k.undone / 300.0, k.rebuilt / 300.0);
    k = InterpTotals{};
  }
  t.logs = host_clock_ns() - t0 - t.picture;
}

// The ring needs no clearing: with pushes at 0 no slot is read before it has been written again.
void interp_reports_reset(void) {
  restart_windows();
  reports.pairings = reports.pushes = 0;
  reports.still = false;
  reports.picture_hash = kHashStart;
}
