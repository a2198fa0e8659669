// Pairing the draws of a new game frame with those of the frame before: keys group draws that can
// be the same thing, distances choose within a group, tests reject pairs whose geometry was rebuilt,
// re-sorted or teleported, and camera cuts un-pair the whole frame.
//
// Frame execution writes its own members of the older record's commands (the blend factor, the tint
// and depth words) while this code reads that record on the pairing thread and fills its corner
// cache: both sides therefore read and write single members only, never a whole command or block.
#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gfx/frame_record.h"
#include "gfx/interp.h"
#include "gfx/interp_internal.h"
#include "gfx/pipelines.h"
#include "guest/report.h"
#include "host/clock.h"

namespace {

// Decides, for each draw of the new record, which draw of the older one it is blended with.
// interp_pair_frame first marks every draw unpaired, then sorts both records' draws by key and
// walks the lists together. assign_group chooses partners inside a key, and accept runs the tests
// for the draw's kind and writes the outcome. A second pass ignores programs, across_models looks
// for leftovers, wrong_pair_undo withdraws doubtful pairs, and a viewport change or camera cut
// clears everything. The working state in w, counts and times is global, so one pairing may run at
// a time.
constexpr uint64_t kHashStart = 0x14650FB0739D0383ull;
constexpr uint64_t kPrime = 0x100000001B3ull;
// Stands for "no distance". It lies above the 3.0e38 limit in assign_group, so such a pair is
// dropped before sorting.
constexpr float kFar = 3.4e38f;
constexpr float kBig = 1000000.0f;  // constants at least this large are markers, not values

struct KeyEntry {
  uint64_t key;
  uint32_t index;
};
// prev and cur are positions inside the group, not command indices. 16 bits are enough because
// group_pass hands over at most 256 draws a side.
struct PairEntry {
  float distance;
  uint16_t prev, cur;
};
struct CurrentState {
  // The two smallest distances measured for this draw, whichever previous draws they belong to;
  // they decide forced and the close-call count.
  float best, second;
  int32_t assigned;  // previous position in the group, -1 none
  bool forced;
};
struct Candidate {
  float quick;
  uint16_t prev;
};

// What the quick distance of a draw reads, gathered once per draw of a large group.
struct Quick {
  bool ff, program, positions, corners;
  float origin[7];  // fixed function: the translation rows of wvp (4) and world (3)
  float pos[4];     // first and last position, x and y
  float corner[8];
};

// Working state, reused from call to call.
struct Work {
  std::vector<KeyEntry> keys_p, keys_c;
  // taken_p marks previous draws that became a partner. placed_c marks current draws whose key
  // existed in both records, even if their pair was refused later. Both are indexed by command.
  std::vector<uint8_t> taken_p, placed_c;
  std::vector<PairEntry> pairs;
  std::vector<CurrentState> current;
  std::vector<uint8_t> prev_assigned;
  std::vector<Candidate> candidates;
  std::vector<Quick> quick;
  std::vector<uint64_t> target_p, target_c;
  // register-list cache: a program's read-register mask to the components it reads
  struct RegList {
    bool used;
    uint32_t mask[6];
    std::vector<uint16_t> components;
  } reg_lists[64];
  // picture-surface list
  const FrameRecord *picture_record = nullptr;
  uint64_t picture_number = 0;
  uint32_t picture_count = 0;
  uint32_t picture[31];
  // Carried from one pairing to the next; all zeros mean that no viewport is stored yet.
  float scene_viewport[4] = {0, 0, 0, 0};
};
Work w;

InterpCounts counts;
InterpTotals totals;
InterpTimes times;

// Multiplying after each xor makes the result depend on the order of the words, so equal values in
// different fields give different keys.
inline uint64_t mix(uint64_t hash, uint64_t word) { return (hash ^ word) * kPrime; }

inline bool is_draw(const FrameCommand &c) { return c.kind == FRAME_DRAW; }

// Null for a draw without a block and for an index past the record's blocks, so callers must test
// the result.
const FfDrawBlock *block_of(const FrameRecord *r, const FrameCommand &c) {
  if (c.ff_block < 0 || (uint32_t)c.ff_block >= r->ff_block_count) return nullptr;
  return &r->ff_blocks[c.ff_block];
}
FfDrawBlock *block_of(FrameRecord *r, const FrameCommand &c) {
  if (c.ff_block < 0 || (uint32_t)c.ff_block >= r->ff_block_count) return nullptr;
  return &r->ff_blocks[c.ff_block];
}

// 1 program, 2 fixed function, 3 CPU vertices.
inline int kind_number(const FrameCommand &c) { return c.program_draw ? 1 : c.ff_block >= 0 ? 2 : 3; }

inline bool pretransformed(const FrameRecord *r, const FrameCommand &c) {
  const FfDrawBlock *b = block_of(r, c);
  return b && (b->layout0[2] & (int32_t)FF_FLAG_PRETRANSFORMED);
}

inline bool pairable(const FrameCommand &c) {
  return is_draw(c) && c.source && (!c.program_draw || c.draw.blend_t[1] == 0.0f);
}

// Program draws count as 3D, draws from CPU vertices do not, and fixed-function draws do unless
// their vertices come already transformed.
inline bool is_3d(const FrameRecord *r, const FrameCommand &c) {
  if (c.program_draw) return true;
  return c.ff_block >= 0 && !pretransformed(r, c);
}

inline uint32_t tex0(const FrameCommand &c) { return c.state.stages[0].address; }

// NaN fails the comparison too, so it is left out along with the markers.
inline bool finite_read(float v) { return std::fabs(v) < kBig; }

float read_float(const uint8_t *p) {
  float v;
  memcpy(&v, p, 4);
  return v;
}

// The target key of every command of a record.
void target_keys(const FrameRecord *r, std::vector<uint64_t> &out) {
  out.resize(r->command_count);
  uint64_t key = 0;
  for (uint32_t i = 0; i < r->command_count; i++) {
    const FrameCommand &c = r->commands[i];
    // Each command carries the key of the last target set before it; commands before the first
    // target get 0.
    if (c.kind == FRAME_TARGET) key = (uint64_t)c.colour.size << 32 | c.colour.address;
    out[i] = key;
  }
}

int32_t rounded(float v) {
  // Rounds to steps of 1/4096, so tiny differences do not split a key: 0.5 becomes 2048. Written
  // as a negated range test, the next line also turns NaN into 0.
  double p = std::round((double)v * 4096.0);
  if (!(p >= -2147483648.0 && p <= 2147483647.0)) return 0;
  return (int32_t)p;
}

// Tells screen-space draws apart that share a texture but start at different coordinates in it. 3D
// draws get 0, as does a coordinate that cannot be read inside the record.
uint64_t uv_key(const FrameRecord *r, const FrameCommand &c) {
  float u = 0, v = 0;
  bool have = false;
  const FfDrawBlock *b = block_of(r, c);
  if (!c.program_draw && b && (b->layout0[2] & (int32_t)FF_FLAG_PRETRANSFORMED)) {
    int32_t s = b->stage_set[0];
    if (s >= 0 && s < b->layout0[3] && s < 4 && b->tc_n[s] >= 2) {
      int64_t at = (int64_t)b->layout0[0] + b->tc_off[s];
      // Both floats, 8 bytes, must lie within the stream; the sum is 64-bit so that large offsets
      // cannot wrap.
      if (at >= 0 && (uint64_t)at + 8 <= r->stream_bytes) {
        u = read_float(r->stream_data + at);
        v = read_float(r->stream_data + at + 4);
        have = true;
      }
    }
  } else if (!c.program_draw && c.ff_block < 0 && c.cpu_index_count && c.cpu_index_start < r->index_count) {
    uint32_t vi = r->indices[c.cpu_index_start];
    if (vi < r->vertex_count) {
      u = r->vertices[vi].tc[0][0];
      v = r->vertices[vi].tc[0][1];
      have = true;
    }
  }
  if (!have || !(std::fabs(u) < kBig && std::fabs(v) < kBig)) return 0;
  return (uint64_t)(uint32_t)rounded(u) << 32 | (uint32_t)rounded(v);
}

}  // namespace

uint64_t interp_draw_key(const FrameRecord *r, const FrameCommand *c, bool ignore_source, bool ignore_program) {
  int kind = kind_number(*c);
  uint64_t h = mix(kHashStart, (uint64_t)kind);
  uint64_t shape = 0;
  if (kind == 1) {
    shape = ignore_program ? 0 : (uint64_t)(uint32_t)c->draw.info[0];
  } else if (kind == 2) {
    const FfDrawBlock *b = block_of(r, *c);
    // For fixed function the shape is the flag word and the vertex stride, so draws with different
    // vertex layouts do not group.
    shape = b ? (uint64_t)(uint32_t)b->layout0[2] << 32 | (uint32_t)b->layout0[1] : 0;
  } else {
    shape = c->state.topology;
  }
  h = mix(h, shape);
  h = mix(h, ignore_source ? 0 : (uint64_t)(uintptr_t)c->source);
  h = mix(h, c->vertex_count);
  h = mix(h, kind == 3 ? c->cpu_index_count : c->gpu_index_count);
  h = mix(h, tex0(*c));
  h = mix(h, kind == 1 && !ignore_program ? (uint64_t)(uint32_t)c->draw.info[1] : 0);
  h = mix(h, uv_key(r, *c));
  return h;
}

namespace {

// The key list of a record: with taken given, draws already taken and screen-space draws are
// skipped and the source is ignored; with only_3d, screen-space draws are skipped and the source
// ignored; with programs_only, other draws are skipped and the program is ignored.
void build_keys(const FrameRecord *r, const std::vector<uint64_t> &targets, const uint8_t *taken, bool only_3d,
                bool programs_only, std::vector<KeyEntry> &out) {
  uint64_t t0 = host_clock_ns();
  out.clear();
  for (uint32_t i = 0; i < r->command_count; i++) {
    const FrameCommand &c = r->commands[i];
    if (!pairable(c)) continue;
    bool three_d = is_3d(r, c);
    bool skip_screen = taken || only_3d;
    if (skip_screen && !three_d) continue;
    if (taken && taken[i]) continue;
    if (programs_only && !c.program_draw) continue;
    // 3D draws leave their source out in each mode, because the same model may come from another
    // buffer in the next frame. Screen-space draws, present only in the plain mode, keep it.
    uint64_t key = interp_draw_key(r, &c, skip_screen || three_d, programs_only);
    // Folding in the target key keeps draws into different targets in separate groups.
    out.push_back({(targets[i] ^ key) * kPrime, i});
  }
  std::sort(out.begin(), out.end(), [](const KeyEntry &a, const KeyEntry &b) {
    // Equal keys stay in command order, so a position inside a group means drawing order; the
    // small order term in assign_group relies on this.
    return a.key != b.key ? a.key < b.key : a.index < b.index;
  });
  times.keys += host_clock_ns() - t0;
}

// ---- corners and the picture ----
bool compute_corners(const FrameRecord *r, const FrameCommand &c, float out[8]) {
  // A count of 0 is treated as 1, otherwise n - 1 would wrap.
  uint32_t n = c.vertex_count ? c.vertex_count : 1;
  if (c.program_draw) {
    for (int a = 0; a < 16; a++) {
      uint32_t type = c.draw.inputs[a][3];
      // Picks the first float attribute with at least three components. The low four bits hold the
      // type and the bits above them the component count: 0x32 qualifies, 0x22 does not.
      if ((type & 0xF) != 2 || type <= 0x2F) continue;
      uint64_t first = (uint64_t)c.draw.inputs[a][0] + c.draw.inputs[a][2];
      uint64_t last = first + (uint64_t)c.draw.inputs[a][1] * (n - 1);
      // 16 bytes are copied for either corner, so a full four floats must fit at both ends, even
      // when the attribute has three.
      if (last + 16 > r->stream_bytes || first + 16 > r->stream_bytes) return false;
      memcpy(out, r->stream_data + first, 16);
      memcpy(out + 4, r->stream_data + last, 16);
      return true;
    }
    return false;
  }
  if (c.ff_block >= 0) {
    const FfDrawBlock *b = block_of(r, c);
    if (!b || b->layout0[0] < 0 || b->layout0[1] < 0) return false;
    uint64_t first = (uint64_t)b->layout0[0];
    uint64_t last = first + (uint64_t)b->layout0[1] * (n - 1);
    if (last + 16 > r->stream_bytes) return false;
    memcpy(out, r->stream_data + first, 16);
    memcpy(out + 4, r->stream_data + last, 16);
    return true;
  }
  // Reads the draw's vertex range directly, without going through the indices.
  if ((uint64_t)c.vertex_start + n > r->vertex_count) return false;
  const CpuVertex &f = r->vertices[c.vertex_start], &l = r->vertices[c.vertex_start + n - 1];
  const float v[8] = {f.x, f.y, f.z, f.w, l.x, l.y, l.z, l.w};
  memcpy(out, v, sizeof v);
  return true;
}

const float *corners_of(FrameRecord *r, FrameCommand &c) {
  // The cache lives in the command, in either record; members written one by one (see the top).
  if (c.corners_state == 0) {
    float v[8];
    bool ok = compute_corners(r, c, v);
    for (int i = 0; i < 8; i++) c.corners[i] = ok ? v[i] : 0.0f;
    // 0 means not computed, 1 valid, 2 none. Failure is cached as well, so a draw without readable
    // corners is examined once.
    c.corners_state = ok ? 1 : 2;
  }
  return c.corners_state == 1 ? c.corners : nullptr;
}

void build_picture_list(const FrameRecord *r) {
  w.picture_record = r;
  // The number is stored beside the pointer because records are reused: the same address can hold
  // another frame later.
  w.picture_number = r->number;
  w.picture_count = 0;
  for (uint32_t i = 0; i < r->command_count; i++) {
    // A copy adds up to two addresses, so stopping at 30 keeps the list within its 31 places: 29
    // plus 2 is the worst case.
    if (w.picture_count >= 30) break;
    const FrameCommand &c = r->commands[i];
    uint32_t a[2] = {0, 0};
    if (c.kind == FRAME_TARGET) a[0] = c.colour.address;
    if (c.kind == FRAME_COPY) a[0] = c.src.address, a[1] = c.dst.address;
    for (uint32_t v : a)
      if (v & 0x7FFFFFFFu) w.picture[w.picture_count++] = v & 0x7FFFFFFFu;
  }
}

}  // namespace

bool interp_draw_corners(FrameRecord *record, FrameCommand *command, float out[8]) {
  const float *c = corners_of(record, *command);
  if (!c) return false;
  memcpy(out, c, 32);
  return true;
}

bool interp_samples_picture(FrameRecord *r, uint32_t index) {
  if (index >= r->command_count) return false;
  const FrameCommand &c = r->commands[index];
  // A texture reference with an address settles the question at once; otherwise the stage
  // addresses are compared with the picture list.
  if (r->texture_refs)
    for (int s = 0; s < 4; s++)
      if (r->texture_refs[4 * index + s].address) return true;
  if (w.picture_record != r || w.picture_number != r->number) build_picture_list(r);
  for (int s = 0; s < 4; s++) {
    // The top bit is masked here as it is in the list, so two forms of an address that differ in
    // that bit match.
    uint32_t a = c.state.stages[s].address & 0x7FFFFFFFu;
    if (!a) continue;
    for (uint32_t i = 0; i < w.picture_count; i++)
      if (w.picture[i] == a) return true;
  }
  return false;
}

// ---- stray and re-sort measures ----
float interp_stray(const uint8_t *cur, const uint8_t *prev, uint32_t stride, uint32_t n, uint64_t cur_bytes,
                   uint64_t prev_bytes, int c) {
  if (!n || !stride || c < 1 || c > 3) return 0;
  // Bytes up to the end of the last vertex's compared components. The last vertex need not fill a
  // whole stride.
  uint64_t need = (uint64_t)stride * (n - 1) + 4u * c;
  if (need > cur_bytes || need > prev_bytes || memcmp(cur, prev, need) == 0) return 0;
  uint64_t t0 = host_clock_ns();
  times.stray_tests++;
  times.stray_vertices += n;
  float lo[3], hi[3];
  double mean[3] = {0, 0, 0};
  for (int k = 0; k < c; k++) lo[k] = INFINITY, hi[k] = -INFINITY;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *a = cur + (uint64_t)stride * i, *b = prev + (uint64_t)stride * i;
    for (int k = 0; k < c; k++) {
      float x = read_float(a + 4 * k), y = read_float(b + 4 * k);
      lo[k] = std::min(lo[k], x);
      hi[k] = std::max(hi[k], x);
      // The mean over all vertices is the rigid part of the move; the second loop measures what
      // each vertex does beyond it.
      mean[k] += (double)x - y;
    }
  }
  for (int k = 0; k < c; k++) mean[k] /= n;
  double largest = 0, extent = 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *a = cur + (uint64_t)stride * i, *b = prev + (uint64_t)stride * i;
    double e = 0;
    for (int k = 0; k < c; k++) e += std::fabs((double)read_float(a + 4 * k) - read_float(b + 4 * k) - mean[k]);
    largest = std::max(largest, e);
  }
  for (int k = 0; k < c; k++) extent += (double)hi[k] - lo[k];
  times.stray_ns += host_clock_ns() - t0;
  // The worst departure from the mean move, relative to the current size. Points at 0 and 10
  // moving to 0 and 14 have a mean move of 2 and a departure of 2 over an extent of 14, so 0.14.
  // Tiny departures and shapes without extent give 0.
  return largest > 0.001 && extent > 0 ? (float)(largest / extent) : 0.0f;
}

bool interp_quads_resorted(const uint8_t *cur, const uint8_t *prev, uint32_t stride, uint32_t n, uint64_t cur_bytes,
                           uint64_t prev_bytes) {
  uint32_t q = n / 4;
  // One quad has no others to compare with, 1024 is the size of the local arrays, and three floats
  // need a stride of 12.
  if (q < 2 || q > 1024 || stride < 12) return false;
  uint64_t need = (uint64_t)stride * (n - 1) + 12;
  if (need > cur_bytes || need > prev_bytes || memcmp(cur, prev, need) == 0) return false;
  float moves[1024], sizes[1024];
  for (uint32_t i = 0; i < q; i++) {
    double mc[3] = {0, 0, 0}, mp[3] = {0, 0, 0};
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (uint32_t v = 0; v < 4; v++) {
      uint64_t at = (uint64_t)stride * (4 * i + v);
      for (int k = 0; k < 3; k++) {
        float x = read_float(cur + at + 4 * k);
        mc[k] += x;
        mp[k] += read_float(prev + at + 4 * k);
        lo[k] = std::min(lo[k], x);
        hi[k] = std::max(hi[k], x);
      }
    }
    double d2 = 0;
    for (int k = 0; k < 3; k++) d2 += (mc[k] / 4 - mp[k] / 4) * (mc[k] / 4 - mp[k] / 4);
    moves[i] = (float)std::sqrt(d2);
    sizes[i] = std::max({0.0f, hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    // NaN has no order, and nth_element needs one to find the median.
    if (std::isnan(moves[i]) || std::isnan(sizes[i])) return false;
  }
  float sorted[1024];
  memcpy(sorted, moves, q * sizeof(float));
  std::nth_element(sorted, sorted + q / 2, sorted + q);
  // The median stands for the common move. With quads of size 2 moving by 1, 1 and 9 it is 1, and
  // the third exceeds it by 8, more than its size, so the quads count as re-sorted.
  float h = sorted[q / 2];
  for (uint32_t i = 0; i < q; i++)
    if (sizes[i] > 0 && moves[i] - h > sizes[i]) return true;
  return false;
}

namespace {

// ---- distances ----
const std::vector<uint16_t> &read_components(const uint32_t mask[6]) {
  uint64_t h = kHashStart;
  for (int i = 0; i < 6; i++) h = mix(h, mask[i]);
  // Start slot in a table of 64 probed in sequence. Slots are not emptied, so the first unused one
  // proves that the mask is not stored.
  uint32_t home = (uint32_t)(h >> 32) & 63;
  Work::RegList *slot = nullptr;
  for (uint32_t k = 0; k < 64; k++) {
    Work::RegList &e = w.reg_lists[(home + k) & 63];
    if (e.used && memcmp(e.mask, mask, 24) == 0) return e.components;
    if (!e.used) {
      slot = &e;
      break;
    }
  }
  if (!slot) slot = &w.reg_lists[home];  // all 64 in use: the home slot is replaced
  slot->used = true;
  memcpy(slot->mask, mask, 24);
  slot->components.clear();
  for (uint32_t r = 0; r < VSH_CONSTANT_UNITS; r++)
    if (mask[r / 32] >> (r % 32) & 1)
      for (uint16_t k = 0; k < 4; k++) slot->components.push_back((uint16_t)(4 * r + k));
  return slot->components;
}

// The constant block of a program draw, or null when it passes the record's constants.
const float *constants_of(const FrameRecord *r, const FrameCommand &c) {
  int32_t base = c.draw.info[2];
  if (base < 0 || (uint64_t)base + VSH_CONSTANT_UNITS > r->constant_units) return nullptr;
  return r->constants[base];
}

float constant_distance(const FrameRecord *P, const FrameCommand &e, const FrameRecord *C, const FrameCommand &d,
                        bool *ok) {
  const float *ce = constants_of(P, e), *cd = constants_of(C, d);
  *ok = ce && cd;
  if (!*ok) return 0;
  double s = 0;
  // The current program's read mask selects the components on both sides, so constants it ignores
  // cannot affect the distance.
  for (uint16_t i : read_components(d.program_desc)) {
    if (!finite_read(ce[i]) || !finite_read(cd[i])) continue;
    s += std::fabs((double)ce[i] - cd[i]);
  }
  return (float)s;
}

float matrix_sum(const float (*a)[4], const float (*b)[4], const float (*motion)[4]) {
  double s = 0;
  for (int i = 0; i < 16; i++) {
    // With motion given, the previous matrix is moved on by its last change before comparing,
    // which predicts where a steady mover would be now.
    float predicted = b[i / 4][i % 4] + (motion ? motion[i / 4][i % 4] : 0.0f);
    s += std::fabs((double)a[i / 4][i % 4] - predicted);
  }
  return (float)s;
}

float corner_sum(const float *a, const float *b) {
  double s = 0;
  // A component that is NaN on either side is skipped, so one bad value does not spoil the whole
  // sum.
  for (int i = 0; i < 8; i++)
    if (!std::isnan(a[i]) && !std::isnan(b[i])) s += std::fabs((double)a[i] - b[i]);
  return (float)s;
}

float position_sum(const FrameCommand &e, const FrameCommand &d) {
  double s = 0;
  for (int k = 0; k < 2; k++) {
    const float *a = k ? e.last_position : e.first_position, *b = k ? d.last_position : d.first_position;
    if (!std::isnan(a[0]) && !std::isnan(b[0]) && !std::isnan(a[1]) && !std::isnan(b[1]))
      s += std::fabs((double)a[0] - b[0]) + std::fabs((double)a[1] - b[1]);
  }
  return (float)s;
}

float draw_distance(FrameRecord *P, FrameCommand &e, FrameRecord *C, FrameCommand &d) {
  counts.distances++;
  // A small penalty that breaks near ties in favour of the draw using the same source, without
  // outweighing a real difference in position.
  float source_term = e.source != d.source ? 0.001f : 0.0f;
  float dist = source_term;
  const float *ce = corners_of(P, e), *cd = corners_of(C, d);
  if (ce && cd) dist += corner_sum(ce, cd);
  if (kind_number(d) == 3) return dist;
  if ((e.program_draw != 0) != (d.program_draw != 0)) return kFar;
  if (!d.program_draw) {
    const FfDrawBlock *be = block_of(P, e), *bd = block_of(C, d);
    if (!be || !bd) return kFar;
    float m = matrix_sum(bd->wvp, be->wvp, nullptr) + matrix_sum(bd->world, be->world, nullptr);
    // The smaller of the plain and the predicted distance counts, so both a draw that stopped and
    // one that kept moving match. A translation that went from 8 to 10 and is now 12 is 2 away
    // plainly and 0 away by prediction.
    if (e.has_motion) {
      float (*wm)[4] = reinterpret_cast<float (*)[4]>(e.wvp_motion);
      float (*om)[4] = reinterpret_cast<float (*)[4]>(e.world_motion);
      m = std::min(m, matrix_sum(bd->wvp, be->wvp, wm) + matrix_sum(bd->world, be->world, om));
    }
    return dist + m;
  }
  bool other_program = e.draw.info[0] != d.draw.info[0] || e.draw.info[1] != d.draw.info[1];
  // When both draws have known positions, these replace the corners and constants collected so
  // far.
  if (e.positions_known && d.positions_known)
    return source_term + (other_program ? 0.001f : 0.0f) + position_sum(e, d);
  if (other_program) dist += 0.001f;
  bool ok;
  // Gives 0 when either constant block is unavailable, leaving the corners and the small penalties
  // to decide.
  float s = constant_distance(P, e, C, d, &ok);
  return dist + s;
}


Quick quick_of(FrameRecord *r, FrameCommand &c) {
  Quick q{};
  q.program = c.program_draw != 0;
  const FfDrawBlock *b = !c.program_draw ? block_of(r, c) : nullptr;
  if (b) {
    q.ff = true;
    for (int i = 0; i < 4; i++) q.origin[i] = b->wvp[3][i];
    for (int i = 0; i < 3; i++) q.origin[4 + i] = b->world[3][i];
  }
  q.positions = c.positions_known != 0;
  q.pos[0] = c.first_position[0], q.pos[1] = c.first_position[1];
  q.pos[2] = c.last_position[0], q.pos[3] = c.last_position[1];
  if (const float *k = corners_of(r, c)) {
    q.corners = true;
    memcpy(q.corner, k, sizeof q.corner);
  }
  return q;
}

// The preselection distance of large groups: origins of fixed-function draws, positions of
// program draws, else corners; NaN counts as far.
float quick_distance(const Quick &e, const Quick &d) {
  double s = 0;
  if (e.ff && d.ff) {
    for (int i = 0; i < 7; i++) s += std::fabs((double)d.origin[i] - e.origin[i]);
  } else if (d.program && e.positions && d.positions) {
    for (int i = 0; i < 4; i++) s += std::fabs((double)d.pos[i] - e.pos[i]);
  } else if (e.corners && d.corners) {
    s = corner_sum(e.corner, d.corner);
  }
  // If no branch applied, the sum is 0 and the draw counts as near, so it can still be preselected
  // and judged by the full distance.
  return std::isnan(s) ? kFar : (float)s;
}

// ---- the outcome ----
void set_unpaired(FrameRecord *C, FrameCommand &c) {
  c.partner_first_vertex = -1;
  c.unblended = 1;
  c.has_motion = 0;
  c.strayed = 0;
  c.no_partner = 0;
  if (c.program_draw) {
    c.draw.interp[0] = -1;
    c.draw.interp[1] = 0;
    for (int i = 0; i < 4; i++) {
      c.draw.prev_prog[i] = 0;
      // The draw's own viewport stands in as the previous one, so a blend of the two changes
      // nothing.
      c.draw.prev_vp_scale[i] = c.draw.vp_scale[i];
      c.draw.prev_vp_offset[i] = c.draw.vp_offset[i];
    }
  } else if (FfDrawBlock *b = block_of(C, c)) {
    b->interp[0] = -1;
    b->interp2[0] = 0;
  }
}

void reset_record(FrameRecord *C) {
  for (uint32_t i = 0; i < C->command_count; i++)
    if (is_draw(C->commands[i])) set_unpaired(C, C->commands[i]);
}

// A program draw blended with e: e's attribute bases, constants and viewport.
void blend_program(FrameCommand &d, const FrameCommand &e, bool same_inputs) {
  d.draw.interp[0] = e.draw.info[2];
  d.draw.interp[1] = same_inputs ? 1 : 0;
  // Only the partner's base offsets are copied; same_inputs records whether its strides, offsets
  // and types equal the draw's own.
  for (int a = 0; a < 16; a++) d.draw.prev_in[a / 4][a % 4] = e.draw.inputs[a][0];
  for (int i = 0; i < 4; i++) {
    d.draw.prev_vp_scale[i] = e.draw.vp_scale[i];
    d.draw.prev_vp_offset[i] = e.draw.vp_offset[i];
  }
  d.unblended = 0;
}

void withdraw_program(FrameCommand &d) {
  d.draw.interp[0] = -1;
  d.draw.interp[1] = 0;
  for (int i = 0; i < 4; i++) {
    d.draw.prev_vp_scale[i] = d.draw.vp_scale[i];
    d.draw.prev_vp_offset[i] = d.draw.vp_offset[i];
  }
  d.unblended = 1;
}

float program_stray(const FrameRecord *P, const FrameCommand &e, const FrameRecord *C, const FrameCommand &d) {
  float stray = 0;
  for (int a = 0; a < 16; a++) {
    uint32_t type = d.draw.inputs[a][3];
    int comps = (int)(type >> 4 & 0xF);
    if ((type & 0xF) != 2 || comps < 1) continue;
    // Attributes with another stride or type cannot be compared vertex by vertex and do not count
    // towards the result.
    if (d.draw.inputs[a][1] != e.draw.inputs[a][1] || type != e.draw.inputs[a][3]) continue;
    uint64_t sd = (uint64_t)d.draw.inputs[a][0] + d.draw.inputs[a][2];
    uint64_t se = (uint64_t)e.draw.inputs[a][0] + e.draw.inputs[a][2];
    // Checked first so that the remaining byte counts passed below cannot wrap.
    if (sd >= C->stream_bytes || se >= P->stream_bytes) continue;
    stray = std::max(stray, interp_stray(C->stream_data + sd, P->stream_data + se, d.draw.inputs[a][1],
                                         d.vertex_count, C->stream_bytes - sd, P->stream_bytes - se,
                                         std::min(comps, 3)));
  }
  return stray;
}

// Registers read by d whose values jumped against e's; *read gets how many were read.
uint32_t jumped_registers(const FrameRecord *P, const FrameCommand &e, const FrameRecord *C, const FrameCommand &d,
                          uint32_t *read) {
  *read = 0;
  const float *ce = constants_of(P, e), *cd = constants_of(C, d);
  uint32_t jumped = 0;
  for (uint32_t r = 0; r < VSH_CONSTANT_UNITS; r++) {
    if (!(d.program_desc[r / 32] >> (r % 32) & 1)) continue;
    ++*read;
    if (!ce || !cd) continue;
    double diff = 0, size = 0;
    for (int k = 0; k < 4; k++) {
      float a = ce[4 * r + k], b = cd[4 * r + k];
      // A marker or NaN ends the register early; the components before it still count.
      if (!finite_read(a) || !finite_read(b)) break;
      diff += std::fabs((double)a - b);
      size += std::fabs((double)a) + std::fabs((double)b);
    }
    // A register jumped when its change exceeds half the summed magnitudes. For one component, 1
    // to 4 gives 3 against 2.5 and counts; 1 to 2 gives 1 against 1.5 and does not.
    if (diff > 0.5 * size && diff > 0.001) jumped++;
  }
  return jumped;
}

// Where a draw's pair came from, for the big-program line.
struct GroupInfo {
  uint32_t m, n;
  float own, other;  // the partner's distance; the nearest other previous draw of the group
};

// Limits the big-draw lines to 10 per window of 300 frames.
struct BigWindow {
  bool started;
  uint64_t first;
  uint32_t lines;
} big;
ReportCounter noblend_lines;

bool debug_noblend(void) {
  static const bool on = [] {
    const char *text = SDL_getenv("KVR_DBG_NOBLEND");
    return text && atoi(text) != 0;
  }();
  return on;
}

void noblend_line(const FrameRecord *P, const FrameCommand &e, const FrameRecord *C, const FrameCommand &d,
                  float stray, uint32_t jumped, uint32_t read) {
  if (!report_first(&noblend_lines, 20000)) return;
  const float *ce = constants_of(P, e), *cd = constants_of(C, d);
  int most = -1;
  double most_sum = 0;
  for (int r = 0; ce && cd && r < (int)VSH_CONSTANT_UNITS; r++) {
    double sum = 0;
    for (int k = 0; k < 4; k++) sum += std::fabs((double)ce[4 * r + k] - cd[4 * r + k]);
    // Sums of kBig or more are passed over so that a marker is not reported as the largest change.
    if (sum > most_sum && sum < kBig) most_sum = sum, most = r;
  }
  float a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
  if (most >= 0) memcpy(a, ce + 4 * most, 16), memcpy(b, cd + 4 * most, 16);
  SDL_Log("noblend: frame %llu program %x nv %u idx %u stray %.2f strayed %d/%d jumped %d of %d (most changed c%d "
          "by %.3f: %.3f %.3f %.3f %.3f -> %.3f %.3f %.3f %.3f)",
          (unsigned long long)C->number, (uint32_t)d.draw.info[0], d.vertex_count, d.gpu_index_count, stray,
          d.strayed, e.strayed, (int)jumped, (int)read, most, most_sum, a[0], a[1], a[2], a[3], b[0], b[1], b[2],
          b[3]);
}

void big_program_line(const FrameRecord *C, uint32_t di, const GroupInfo &g, float stray, uint32_t jumped,
                      uint32_t read, bool refused) {
  if (!big.started || C->number >= big.first + 300) big = {true, C->number, 0};
  if (big.lines >= 10) return;
  big.lines++;
  SDL_Log("interp: big program draw: frame %llu cmd %u nv %u group %u->%u, own %.1f other %.1f, stray %.2f, %d of "
          "%d read registers jumped%s",
          (unsigned long long)C->number, di, C->commands[di].vertex_count, g.m, g.n, g.own, g.other, stray,
          (int)jumped, (int)read, refused ? " -> not blended" : "");
}

void take_partner(FrameCommand &d, uint32_t e_index) {
  // Called for accepted pairs only. A previous draw whose pair was refused stays free for the
  // second pass and across_models.
  w.taken_p[e_index] = 1;
  d.partner = e_index;
}

void accept_program(FrameRecord *P, uint32_t ei, FrameRecord *C, uint32_t di, const GroupInfo &g) {
  FrameCommand &e = P->commands[ei], &d = C->commands[di];
  float stray = program_stray(P, e, C, d);
  uint32_t read;
  uint32_t jumped = jumped_registers(P, e, C, d, &read);
  bool same_program = e.draw.info[0] == d.draw.info[0];
  // Takes at least 4 jumped registers that make up half or more of those read: 5 of 10 is enough,
  // 3 of 3 is not. With another program the register meanings may differ, so this test does not
  // apply.
  bool pair_jumped = jumped >= 4 && 2 * jumped >= read && same_program;
  // Stored before any refusal because the next pairing reads it from this record, then the older
  // one.
  d.strayed = stray > 0.2f;
  // A stray above 0.5 is refused outright. Between 0.2 and 0.5 it passes once, but not when the
  // partner had strayed too, so geometry that keeps deforming is not blended.
  bool refused = stray > 0.5f || (d.strayed && e.strayed) || pair_jumped;
  // Logged when refused, or when another previous draw was almost as near (within 1.3 times the
  // partner's distance).
  if (d.vertex_count >= 500 && (refused || g.other <= 1.3f * g.own))
    big_program_line(C, di, g, stray, jumped, read, refused);
  if (refused) {
    counts.rebuilt++;
    if (debug_noblend()) noblend_line(P, e, C, d, stray, jumped, read);
    return;
  }
  bool same_inputs = true;
  for (int a = 0; a < 16; a++)
    for (int k = 1; k < 4; k++) same_inputs &= d.draw.inputs[a][k] == e.draw.inputs[a][k];
  blend_program(d, e, same_inputs);
  // Constants of another program, or ones that jumped, are poor inputs to mix, so the partner's
  // program is recorded for the draw. In pipeline wait mode the blend is withdrawn instead.
  if (!same_program || jumped) {
    if (!same_program) counts.other_program++;
    if (jumped) counts.registers_jumped++;
    if (gfx_pipeline_wait_mode()) {
      withdraw_program(d);
    } else {
      d.draw.prev_prog[0] = e.draw.info[0];
      d.draw.prev_prog[1] = e.draw.info[1];
    }
  }
  // Reached even after a withdrawal, so no later step gives this previous draw to another one.
  take_partner(d, ei);
}

void accept_cpu(FrameRecord *P, uint32_t ei, FrameRecord *C, FrameCommand &d) {
  FrameCommand &e = P->commands[ei];
  float stray = 0;
  // 64-bit, so that the range checks and byte counts below cannot overflow.
  uint64_t n = d.vertex_count;
  if ((uint64_t)d.vertex_start + n <= C->vertex_count && (uint64_t)e.vertex_start + n <= P->vertex_count)
    stray = interp_stray((const uint8_t *)&C->vertices[d.vertex_start], (const uint8_t *)&P->vertices[e.vertex_start],
                         sizeof(CpuVertex), d.vertex_count, n * sizeof(CpuVertex), n * sizeof(CpuVertex), 3);
  d.strayed = stray > 0.2f;
  if (stray > 0.5f || (d.strayed && e.strayed)) {
    counts.rebuilt++;
    return;
  }
  d.partner_first_vertex = (int32_t)e.vertex_start;
  d.unblended = 0;
  take_partner(d, ei);
}

void accept_ff(FrameRecord *P, uint32_t ei, FrameRecord *C, FrameCommand &d) {
  FrameCommand &e = P->commands[ei];
  FfDrawBlock *b = block_of(C, d);
  const FfDrawBlock *bp = block_of(P, e);
  if (!b || !bp) return;
  bool pre = (b->layout0[2] & (int32_t)FF_FLAG_PRETRANSFORMED) != 0;
  if (pre) {
    const float *ce = corners_of(P, e), *cd = corners_of(C, d);
    if (ce && cd) {
      float dx = std::fabs(ce[0] - cd[0]), dy = std::fabs(ce[1] - cd[1]);
      float ex = std::fabs(cd[4] - cd[0]), ey = std::fabs(cd[5] - cd[1]);
      float m = std::max(dx, dy);
      // Refuses a screen-space draw whose first corner moved over a quarter of rt, or over 2 units
      // and over half the draw's larger side. A 10 by 10 quad moving by 6 is refused; moving by 4
      // it passes.
      if (dx > 0.25f * b->rt[0] || dy > 0.25f * b->rt[1] || (m > 2 && m > 0.5f * std::max(ex, ey))) return;
    }
  } else if (b->wvp[3][3] > 0.0001f && bp->wvp[3][3] > 0.0001f) {
    // Row 3 of wvp is the model's origin in clip space; dividing by its last element gives the
    // screen position from -1 to 1. Both divisors were checked to be positive.
    float x1 = b->wvp[3][0] / b->wvp[3][3], y1 = b->wvp[3][1] / b->wvp[3][3];
    float x0 = bp->wvp[3][0] / bp->wvp[3][3], y0 = bp->wvp[3][1] / bp->wvp[3][3];
    auto inside = [](float v) { return v > -1 && v < 1; };
    if (inside(x0) && inside(y0) && inside(x1) && inside(y1)) {
      counts.ff_tested++;
      float dx = std::fabs(x1 - x0), dy = std::fabs(y1 - y0);
      if (counts.movement_count < 512) counts.movements[counts.movement_count++] = dx + dy;
      // Half a unit is a quarter of the screen: an origin going from -0.3 to 0.4 jumped by 0.7.
      // The count feeds the camera-cut decision in interp_pair_frame.
      if (dx > 0.5f || dy > 0.5f) {
        counts.ff_jumped++;
        return;
      }
    }
  }
  // A negative stride becomes 0, for which interp_stray returns 0 without reading any vertex.
  uint32_t stride = (uint32_t)std::max(b->layout0[1], 0);
  int64_t oc = b->layout0[0], op = bp->layout0[0];
  bool in_bounds = oc >= 0 && op >= 0 && (uint64_t)oc <= C->stream_bytes && (uint64_t)op <= P->stream_bytes;
  float stray = 0;
  if (in_bounds)
    stray = interp_stray(C->stream_data + oc, P->stream_data + op, stride, d.vertex_count, C->stream_bytes - oc,
                         P->stream_bytes - op, 3);
  d.strayed = stray > 0.2f;
  if (stray > 0.5f || (d.strayed && e.strayed)) {
    counts.rebuilt++;
    return;
  }
  // Blended draws that leave depth alone depend on drawing order, so their quads may be sorted
  // anew each frame. Vertex n would then belong to another quad, and blending would stretch quads
  // across the picture.
  if (in_bounds && d.state.blend_enable && !d.state.depth_write && d.vertex_count % 4 == 0 &&
      interp_quads_resorted(C->stream_data + oc, P->stream_data + op, stride, d.vertex_count, C->stream_bytes - oc,
                            P->stream_bytes - op)) {
    counts.rebuilt++;
    return;
  }
  b->interp[0] = bp->layout0[0];
  b->interp[1] = 1;
  int32_t stages = 0;
  for (int s = 0; s < 4; s++) {
    int32_t tt = b->stage_tt[s] & 0xFF;
    if (!tt || tt != (bp->stage_tt[s] & 0xFF)) continue;
    float maxdiff = 0, maxabs = 0;
    for (int i = 0; i < 16; i++) {
      float x = b->tex[4 * s + i / 4][i % 4], y = bp->tex[4 * s + i / 4][i % 4];
      maxdiff = std::max(maxdiff, std::fabs(x - y));
      maxabs = std::max({maxabs, std::fabs(x), std::fabs(y)});
    }
    // A stage is blended only if no matrix element changed by more than half the largest
    // magnitude. A scroll offset wrapping from 0.9 to 0 in a matrix whose largest element is 1
    // leaves its bit clear.
    if (maxdiff <= 0.5f * maxabs) stages |= 1 << s;
  }
  b->interp2[0] = stages;
  for (int i = 0; i < 16; i++) {
    b->prev_tex[i][0] = bp->tex[i][0], b->prev_tex[i][1] = bp->tex[i][1];
    b->prev_tex[i][2] = bp->tex[i][2], b->prev_tex[i][3] = bp->tex[i][3];
  }
  d.unblended = 0;
  for (int i = 0; i < 16; i++) {
    // Kept for the next pairing, where this record is the older one and draw_distance uses the
    // motion as its prediction.
    d.wvp_motion[i] = b->wvp[i / 4][i % 4] - bp->wvp[i / 4][i % 4];
    d.world_motion[i] = b->world[i / 4][i % 4] - bp->world[i / 4][i % 4];
  }
  d.has_motion = 1;
  counts.ff_paired++;
  if (memcmp(b->wvp, bp->wvp, sizeof b->wvp) == 0) counts.ff_unmoved++;
  take_partner(d, ei);
  memcpy(b->prev_wvp, bp->wvp, sizeof b->prev_wvp);
  memcpy(b->prev_wv, bp->wv, sizeof b->prev_wv);
  memcpy(b->prev_world, bp->world, sizeof b->prev_world);
  memcpy(b->prev_rz, bp->rz, sizeof b->prev_rz);
}

void accept(FrameRecord *P, uint32_t ei, FrameRecord *C, uint32_t di, GroupInfo g) {
  FrameCommand &d = C->commands[di];
  // A screen-space draw showing something this frame drew or copied stays unpaired, because its
  // content already changes with the frame.
  if (!is_3d(C, d) && interp_samples_picture(C, di)) {
    counts.picture_copies++;
    return;
  }
  if (d.program_draw)
    accept_program(P, ei, C, di, g);
  else if (d.ff_block >= 0)
    accept_ff(P, ei, C, d);
  else
    accept_cpu(P, ei, C, d);
}

// ---- one group: m previous and n current draws of equal keys ----
void assign_group(FrameRecord *P, const KeyEntry *prev, uint32_t m, FrameRecord *C, const KeyEntry *cur,
                  uint32_t n) {
  // A lone pair needs no choice and skips the distances. They are computed just for large program
  // draws, whose log line prints them.
  if (m == 1 && n == 1) {
    GroupInfo g = {1, 1, 0, kFar};
    FrameCommand &d = C->commands[cur[0].index];
    if (d.program_draw && d.vertex_count >= 500) g.own = draw_distance(P, P->commands[prev[0].index], C, d);
    accept(P, prev[0].index, C, cur[0].index, g);
    return;
  }
  w.pairs.clear();
  w.current.assign(n, CurrentState{kFar, kFar, -1, false});
  w.prev_assigned.assign(m, 0);
  auto measure = [&](uint32_t i, uint32_t j) {
    float d = draw_distance(P, P->commands[prev[i].index], C, C->commands[cur[j].index]);
    // Written so that NaN is dropped together with kFar; a NaN would break the ordering used by
    // the sort below.
    if (!(d < 3.0e38f)) return;
    // Adds 0.00001 per step of difference in drawing order, so equally near draws, such as
    // identical objects, pair in order: positions 2 and 5 add 0.00003.
    d += 0.00001f * (float)(i > j ? i - j : j - i);
    w.pairs.push_back({d, (uint16_t)i, (uint16_t)j});
    CurrentState &s = w.current[j];
    if (d < s.best) {
      s.second = s.best;
      s.best = d;
    } else if (d < s.second) {
      s.second = d;
    }
  };
  // Up to 4096 combinations, for instance 64 by 64, are measured in full. Beyond that each current
  // draw is measured against its six nearest by quick distance, so 256 by 256 needs 1536 full
  // distances instead of 65536.
  if ((uint64_t)m * n <= 4096) {
    for (uint32_t j = 0; j < n; j++)
      for (uint32_t i = 0; i < m; i++) measure(i, j);
  } else {
    w.quick.resize(m);
    for (uint32_t i = 0; i < m; i++) w.quick[i] = quick_of(P, P->commands[prev[i].index]);
    for (uint32_t j = 0; j < n; j++) {
      w.candidates.clear();
      const Quick d = quick_of(C, C->commands[cur[j].index]);
      size_t worst = 0;  // the candidate a nearer draw replaces: the last of the farthest
      for (uint32_t i = 0; i < m; i++) {
        float q = quick_distance(w.quick[i], d);
        if (w.candidates.size() < 6) {
          w.candidates.push_back({q, (uint16_t)i});
        } else if (q < w.candidates[worst].quick) {
          // Replaces the farthest candidate once six are held; the scan below then finds the new
          // farthest.
          w.candidates[worst] = {q, (uint16_t)i};
        } else {
          continue;
        }
        for (size_t k = 0; k < w.candidates.size(); k++)
          if (w.candidates[k].quick >= w.candidates[worst].quick) worst = k;
      }
      for (const Candidate &k : w.candidates) measure(k.prev, j);
    }
  }
  std::sort(w.pairs.begin(), w.pairs.end(),
            [](const PairEntry &a, const PairEntry &b) { return a.distance < b.distance; });
  // Nearest pairs are settled first, and each draw on either side is used at most once within the
  // group.
  for (const PairEntry &p : w.pairs) {
    CurrentState &s = w.current[p.cur];
    if (w.prev_assigned[p.prev] || s.assigned >= 0) continue;
    w.prev_assigned[p.prev] = 1;
    s.assigned = p.prev;
    // The draw lost its nearest match to another and got one over twice as far: with a best of 1,
    // a partner at 2.5 is forced. The loop below treats it as having no partner.
    s.forced = p.distance > 2 * s.best + 0.001f;
    // Counts choices that could easily have gone the other way: partner at 1.0 and second distance
    // at 1.1, between 2 and 25 percent farther.
    if (p.distance > 0.01f && s.second > 1.02f * p.distance && s.second < 1.25f * p.distance) totals.close_calls++;
  }
  for (uint32_t j = 0; j < n; j++) {
    const CurrentState &s = w.current[j];
    uint32_t di = cur[j].index;
    if (s.assigned < 0 || s.forced) {
      FrameCommand &d = C->commands[di];
      // Lets across_models try this draw again although its group was placed.
      d.no_partner = 1;
      if (is_3d(C, d)) counts.no_partner_near++;
      continue;
    }
    GroupInfo g = {m, n, kFar, kFar};
    const FrameCommand &d = C->commands[di];
    for (size_t k = 0; d.program_draw && d.vertex_count >= 500 && k < w.pairs.size(); k++) {
      const PairEntry &p = w.pairs[k];
      if (p.cur != j) continue;
      if (p.prev == s.assigned)
        g.own = p.distance;
      else
        g.other = std::min(g.other, p.distance);
    }
    accept(P, prev[s.assigned].index, C, di, g);
  }
}

void group_pass(FrameRecord *P, FrameRecord *C, bool pass_a) {
  const std::vector<KeyEntry> &kp = w.keys_p, &kc = w.keys_c;
  size_t i = 0, j = 0;
  while (i < kp.size() && j < kc.size()) {
    // Both lists are sorted, so the side with the smaller key has no counterpart and moves on.
    if (kp[i].key < kc[j].key) {
      i++;
      continue;
    }
    if (kc[j].key < kp[i].key) {
      j++;
      continue;
    }
    uint64_t key = kp[i].key;
    size_t i1 = i, j1 = j;
    while (i1 < kp.size() && kp[i1].key == key) i1++;
    while (j1 < kc.size() && kc[j1].key == key) j1++;
    uint32_t m = (uint32_t)(i1 - i), n = (uint32_t)(j1 - j);
    // Marked before any pairing is tried, so the second pass leaves out each draw whose key had a
    // match, whatever the tests decide.
    for (size_t k = j; k < j1; k++) w.placed_c[kc[k].index] = 1;
    const FrameCommand &first = C->commands[kc[j].index];
    if (pass_a && m != n && is_3d(C, first)) {
      // The first six size changes go into the text, later ones are just counted. " 3->4x120"
      // means three draws became four, with 120 vertices in the first.
      if (counts.groups_resized++ < 6) {
        size_t len = strlen(counts.groups_text);
        SDL_snprintf(counts.groups_text + len, sizeof counts.groups_text - len, " %u->%ux%u", m, n,
                     first.vertex_count);
      }
    }
    // Groups above 256 on either side are passed over whole; their draws stay unblended.
    if (m <= 256 && n <= 256) assign_group(P, &kp[i], m, C, &kc[j], n);
    i = i1;
    j = j1;
  }
}

// ---- after both passes ----
void across_models(FrameRecord *P, FrameRecord *C) {
  for (uint32_t di = 0; di < C->command_count; di++) {
    FrameCommand &d = C->commands[di];
    if (!is_draw(d) || !d.program_draw || !pairable(d) || !d.unblended) continue;
    // Takes draws that met no equal key or found no partner near. Those refused for their geometry
    // keep that verdict.
    if (w.placed_c[di] && !d.no_partner) continue;
    int32_t best = -1;
    float best_s = kFar, second_s = kFar;
    uint32_t found = 0;
    for (uint32_t ei = 0; ei < P->command_count; ei++) {
      const FrameCommand &e = P->commands[ei];
      if (w.taken_p[ei] || !is_draw(e) || !e.program_draw || !pairable(e)) continue;
      // Same target, program and texture are required, but not the same vertex count, so a model
      // swapped for another version can still match.
      if (w.target_p[ei] != w.target_c[di] || e.draw.info[0] != d.draw.info[0] || e.draw.info[1] != d.draw.info[1] ||
          tex0(e) != tex0(d))
        continue;
      bool ok;
      float s = constant_distance(P, e, C, d, &ok);
      if (!ok) continue;
      found++;
      if (s < best_s) {
        second_s = best_s;
        best_s = s;
        best = (int32_t)ei;
      } else if (s < second_s) {
        second_s = s;
      }
    }
    // Without geometry to confirm the match, it must be the sole candidate or over twice as near
    // as the next: 3 against 7 is accepted, 3 against 5 is not.
    if (best < 0 || !(found == 1 || second_s > 2 * best_s)) continue;
    // The inputs are declared different because the two models need not share a vertex layout.
    blend_program(d, P->commands[best], false);
    take_partner(d, (uint32_t)best);
    counts.across_models++;
  }
}

void wrong_pair_undo(FrameRecord *P, FrameRecord *C) {
  // Lists the older record's 3D draws again, including those already taken, since a better match
  // may have gone to another draw.
  build_keys(P, w.target_p, nullptr, true, false, w.keys_p);
  const std::vector<KeyEntry> &kp = w.keys_p;
  for (uint32_t di = 0; di < C->command_count; di++) {
    FrameCommand &d = C->commands[di];
    if (!is_draw(d) || d.unblended || !is_3d(C, d) || !pairable(d)) continue;
    // Must be built exactly as build_keys does in this mode, or the search would find nothing.
    uint64_t key = (w.target_c[di] ^ interp_draw_key(C, &d, true, false)) * kPrime;
    auto lo = std::lower_bound(kp.begin(), kp.end(), key, [](const KeyEntry &a, uint64_t k) { return a.key < k; });
    auto hi = lo;
    while (hi != kp.end() && hi->key == key) ++hi;
    size_t range = (size_t)(hi - lo);
    // With one draw under the key there is no alternative; above 64 the check is skipped, which
    // bounds its cost.
    if (range < 2 || range > 64 || d.partner >= P->command_count) continue;
    float own = draw_distance(P, P->commands[d.partner], C, d);
    float other = kFar;
    for (auto it = lo; it != hi; ++it)
      if (it->index != d.partner) other = std::min(other, draw_distance(P, P->commands[it->index], C, d));
    // Undone when another draw of the same key is less than half as far: own 5 against other 2.
    // The draw gets no replacement partner.
    if (!(own > 2 * other)) continue;
    d.unblended = 1;
    d.partner_first_vertex = -1;
    d.has_motion = 0;
    if (d.program_draw) {
      d.draw.interp[0] = -1;
      d.draw.interp[1] = 0;
    } else if (FfDrawBlock *b = block_of(C, d)) {
      b->interp[0] = -1;
      b->interp[1] = 0;
    }
    counts.undone++;
    totals.undone++;
  }
}

bool same_viewport(const FrameCommand &a, const FrameCommand &b) {
  return memcmp(a.state.viewport, b.state.viewport, sizeof a.state.viewport) == 0;
}

// The viewport most 3D draws share; true when it changed from the stored one.
bool scene_viewport(FrameRecord *C, float before[4], float after[4]) {
  uint32_t pairable_3d = 0;
  for (uint32_t i = 0; i < C->command_count; i++)
    if (pairable(C->commands[i]) && is_3d(C, C->commands[i])) pairable_3d++;
  int32_t best = -1;
  uint32_t best_count = 0;
  for (uint32_t i = 0; i < C->command_count; i++) {
    const FrameCommand &c = C->commands[i];
    if (!is_draw(c) || !is_3d(C, c)) continue;
    uint32_t count = 0;
    // Counting from i onward is enough: the first draw with a viewport sees all that share it.
    for (uint32_t k = i; k < C->command_count; k++)
      if (is_draw(C->commands[k]) && is_3d(C, C->commands[k]) && same_viewport(c, C->commands[k])) count++;
    if (count > best_count) best_count = count, best = (int32_t)i;
    // Stops at 8 matching draws or a majority, so the result is the first viewport used widely
    // enough, not necessarily the most common one.
    if (best_count >= 8 || 2 * best_count > pairable_3d) break;
  }
  // A frame without 3D draws leaves the stored viewport alone, and the next frame with some is
  // compared with the older one.
  if (best < 0) return false;
  const float *v = C->commands[best].state.viewport;
  memcpy(before, w.scene_viewport, 16);
  memcpy(after, v, 16);
  // The third element is 0 until a viewport is stored, so the first frame does not count as a
  // change.
  bool changed = w.scene_viewport[2] > 0 && memcmp(w.scene_viewport, v, 16) != 0;
  memcpy(w.scene_viewport, v, 16);
  return changed;
}

}  // namespace

void interp_pair_frame(FrameRecord *P, FrameRecord *C) {
  reset_record(C);
  // With no older record the draws are just marked unpaired; the last counts and the stored scene
  // viewport stay as they were.
  if (!P) return;
  uint64_t t0 = host_clock_ns();
  times.keys = times.stray_ns = 0;
  times.stray_tests = times.stray_vertices = 0;
  counts = InterpCounts{};
  w.taken_p.assign(P->command_count, 0);
  w.placed_c.assign(C->command_count, 0);
  target_keys(P, w.target_p);
  target_keys(C, w.target_c);
  build_keys(P, w.target_p, nullptr, false, false, w.keys_p);
  build_keys(C, w.target_c, nullptr, false, false, w.keys_c);
  group_pass(P, C, true);
  // The second pass takes program draws left over from the first and ignores the program, so an
  // object that switched programs can still find itself.
  build_keys(P, w.target_p, w.taken_p.data(), false, true, w.keys_p);
  build_keys(C, w.target_c, w.placed_c.data(), false, true, w.keys_c);
  group_pass(P, C, false);
  uint64_t t1 = host_clock_ns();
  times.passes = t1 - t0;
  across_models(P, C);
  uint64_t t2 = host_clock_ns();
  times.across = t2 - t1;
  wrong_pair_undo(P, C);
  uint64_t t3 = host_clock_ns();
  times.wrong = t3 - t2;
  // Added before the frame may be reset below, so the totals include frames that end up unblended.
  totals.rebuilt += counts.rebuilt;
  counts.viewport_changed = scene_viewport(C, times.viewport_before, times.viewport_after);
  if (counts.viewport_changed) {
    // Clears the pairs made above: blending across a changed scene viewport would mix two
    // different views.
    reset_record(C);
  } else if (counts.ff_tested >= 8 && 2 * counts.ff_jumped > counts.ff_tested) {
    reset_record(C);
    counts.camera_cut = true;
    totals.cuts++;
  }
  interp_report_pairing(P, C);
}

const InterpCounts &interp_last_counts(void) { return counts; }
InterpTimes &interp_times(void) { return times; }
InterpTotals &interp_totals_state(void) { return totals; }

void interp_totals(uint32_t *close_calls, uint32_t *undone, uint32_t *rebuilt, uint32_t *cuts) {
  *close_calls = totals.close_calls;
  *undone = totals.undone;
  *rebuilt = totals.rebuilt;
  *cuts = totals.cuts;
}

// Valid until the next pairing; an index beyond the last record gives false.
bool interp_placed_in_group(uint32_t index) { return index < w.placed_c.size() && w.placed_c[index]; }
uint64_t interp_target_key(bool previous, uint32_t index) {
  const std::vector<uint64_t> &t = previous ? w.target_p : w.target_c;
  return index < t.size() ? t[index] : 0;
}
const FfDrawBlock *interp_block(const FrameRecord *record, const FrameCommand &command) {
  return block_of(record, command);
}
bool interp_is_3d(const FrameRecord *record, const FrameCommand &command) { return is_3d(record, command); }
bool interp_pairable(const FrameCommand &command) { return pairable(command); }

void interp_pair_reset(void) {
  memset(w.scene_viewport, 0, sizeof w.scene_viewport);
  // Forces a rebuild of the picture list, since after a reset frame numbers can repeat in the same
  // record and the old list would pass as current.
  w.picture_record = nullptr;
  totals = InterpTotals{};
  counts = InterpCounts{};
  big = BigWindow{};
}
