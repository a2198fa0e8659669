// Triangle setup, the two rasterisers, the worker pool and the pixel pipeline.
#include "debug/nv2a_raster.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "debug/nv2a_stats.h"
#include "debug/nv2a_texture.h"
#include "debug/nv2a_vsh.h"
#include "host/thread.h"
#include "host/waitable.h"
#include "kernel/memory/layout.h"

namespace {

constexpr uint64_t kNoPixel = UINT64_MAX;

Nv2aState &state() { return *const_cast<Nv2aState *>(xbox_Nv2aState()); }

Nv2aRasterCounters zero_counters() {
  Nv2aRasterCounters c = {};
  c.brightest_at = kNoPixel;
  return c;
}

// Adds one thread's counts to another's; of two brightest pixels of equal brightness the one
// earlier in raster order wins, as on one thread.
void merge(Nv2aRasterCounters *into, const Nv2aRasterCounters &from) {
  into->depth_failed += from.depth_failed;
  into->pixels_written += from.pixels_written;
  into->zpass += from.zpass;
  into->all_pixels += from.all_pixels;
  if (from.brightest_at == kNoPixel) return;
  uint32_t a = into->brightest & 0xFFFFFF, b = from.brightest & 0xFFFFFF;
  if (b > a || (b == a && into->brightest_at != kNoPixel && from.brightest_at < into->brightest_at)) {
    into->brightest = from.brightest;
    into->brightest_at = from.brightest_at;
  }
}

// The pixel counts and brightest pixel of a drawing step into the process's statistics.
void add_to_stats(const Nv2aRasterCounters &c) {
  Nv2aStats *stats = xbox_Nv2aStats();
  stats->pixels_written += c.all_pixels;
  if (c.brightest_at != kNoPixel && (c.brightest & 0xFFFFFF) > (stats->brightest & 0xFFFFFF))
    stats->brightest = c.brightest;
}

struct Pool {
  uint32_t threads = 0;  // 0: not started
  HostObject *start[NV2A_RASTER_THREADS_MAX] = {};
  HostObject *done = nullptr;
  HostThread *workers[NV2A_RASTER_THREADS_MAX] = {};
  const Nv2aTriangleJob *job = nullptr;
  std::atomic<uint32_t> pending{0};
  Nv2aRasterCounters counters[NV2A_RASTER_THREADS_MAX] = {};
  bool quit = false;
};
Pool pool;

int raster_worker(void *user) {
  uint32_t k = (uint32_t)(uintptr_t)user;
  for (;;) {
    host_wait_one(pool.start[k], HOST_INFINITE, false);
    if (pool.quit) return 0;
    // Counted on this thread's stack and stored once: the workers' records share cache lines.
    Nv2aRasterCounters counters = zero_counters();
    xbox_Nv2aRasterRows(pool.job, (uint32_t)pool.job->y_begin + k, pool.threads, &counters);
    pool.counters[k] = counters;
    if (pool.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) host_event_set(pool.done);
  }
}

void stop_pool() {
  if (pool.threads > 1) {
    pool.quit = true;
    for (uint32_t k = 0; k + 1 < pool.threads; k++) host_event_set(pool.start[k]);
    for (uint32_t k = 0; k + 1 < pool.threads; k++) {
      if (pool.workers[k]) host_thread_join(pool.workers[k]);
      host_object_close(pool.start[k]);
      pool.workers[k] = nullptr;
      pool.start[k] = nullptr;
    }
    host_object_close(pool.done);
    pool.done = nullptr;
  }
  pool.threads = 0;
  pool.quit = false;
}

// Starts n - 1 workers; with fewer (a thread or event that cannot be made) the pool runs on the
// calling thread alone.
void start_pool(uint32_t n) {
  pool.threads = n;
  if (n < 2) return;
  pool.done = host_event_create(false, false);
  bool ok = pool.done != nullptr;
  for (uint32_t k = 0; ok && k + 1 < n; k++) {
    pool.start[k] = host_event_create(false, false);
    pool.workers[k] = pool.start[k] ? host_thread_create("pb_raster", raster_worker, (void *)(uintptr_t)k) : nullptr;
    ok = pool.workers[k] != nullptr;
  }
  if (!ok) {
    stop_pool();
    pool.threads = 1;
  }
}

Nv2aVec4 lerp3(const float b[3], const float *a0, const float *a1, const float *a2) {
  Nv2aVec4 r;
  for (int k = 0; k < 4; k++) r.c[k] = b[0] * a0[k] + b[1] * a1[k] + b[2] * a2[k];
  return r;
}

bool compare(uint32_t func, float a, float b) {
  switch (func) {
    case 0x200: return false;
    case 0x201: return a < b;
    case 0x202: return a == b;
    case 0x203: return a <= b;
    case 0x204: return a > b;
    case 0x205: return a != b;
    case 0x206: return a >= b;
    default: return true;
  }
}

float clamp01(float x) { return x > 1.0f ? 1.0f : x > 0.0f ? x : 0.0f; }

float min3(float a, float b, float c) { return fminf(a, fminf(b, c)); }
float max3(float a, float b, float c) { return fmaxf(a, fmaxf(b, c)); }

int32_t clamp_low(int32_t v, int32_t low) { return v < low ? low : v; }
int32_t clamp_high(int32_t v, int64_t high) { return (int64_t)v > high ? (int32_t)high : v; }

int no_combiners = -1;  // RECOMP_NO_COMBINERS, read once

}  // namespace

void xbox_Nv2aEdgesSetup(const float x[3], const float y[3], Nv2aEdges *edges) {
  memcpy(edges->x, x, sizeof edges->x);
  memcpy(edges->y, y, sizeof edges->y);
  float area = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
  edges->sign = area < 0.0f ? -1.0f : 1.0f;
  // Edge k's value e[k] belongs to the edge opposite vertex k: e2 runs 0 -> 1, e0 1 -> 2, e1 2 -> 0.
  // A centre exactly on an edge belongs to the triangle when, with the edge oriented so that the
  // inside is on its positive side, it is a top edge (horizontal, the inside below it) or a left
  // edge (running up the screen, the inside to its right). The other triangle of a shared edge
  // runs it the other way and does not own the centre.
  static const int kFrom[3] = {1, 2, 0}, kTo[3] = {2, 0, 1};
  for (int k = 0; k < 3; k++) {
    float dx = edges->sign * (x[kTo[k]] - x[kFrom[k]]), dy = edges->sign * (y[kTo[k]] - y[kFrom[k]]);
    edges->owns[k] = dy < 0.0f || (dy == 0.0f && dx > 0.0f);
  }
}

bool xbox_Nv2aEdgesInside(const Nv2aEdges &g, float cx, float cy, float e[3]) {
  const float *x = g.x, *y = g.y;
  e[2] = (x[1] - x[0]) * (cy - y[0]) - (y[1] - y[0]) * (cx - x[0]);
  e[1] = (x[0] - x[2]) * (cy - y[2]) - (cx - x[2]) * (y[0] - y[2]);
  e[0] = (x[2] - x[1]) * (cy - y[1]) - (y[2] - y[1]) * (cx - x[1]);
  for (int k = 0; k < 3; k++) {
    float v = g.sign * e[k];
    if (v > 0.0f) continue;
    if (!(v == 0.0f) || !g.owns[k]) return false;  // outside, NaN, or an edge the triangle does not own
  }
  return true;
}

bool xbox_Nv2aInsideTopLeft(const float x[3], const float y[3], float cx, float cy, float e[3]) {
  Nv2aEdges edges;
  xbox_Nv2aEdgesSetup(x, y, &edges);
  return xbox_Nv2aEdgesInside(edges, cx, cy, e);
}

void xbox_Nv2aRasterScreenTriangle(Nv2aFloat2 p0, Nv2aFloat2 p1, Nv2aFloat2 p2, uint32_t colour,
                                   const float *texel_coords) {
  Nv2aState &st = state();
  Nv2aStats *stats = xbox_Nv2aStats();
  uint32_t bpp = xbox_Nv2aSurfaceBytesPerPixel();
  float x[3] = {p0.x, p1.x, p2.x}, y[3] = {p0.y, p1.y, p2.y};
  float h = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
  if ((bpp != 2 && bpp != 4) || h == 0.0f || !xbox_Nv2aBindColourSurface(xbox_Nv2aGuestBase())) return;
  int32_t x0 = clamp_low(xbox_Nv2aToIntFloor(min3(x[0], x[1], x[2])), (int32_t)st.clip_x);
  int32_t x1 = clamp_high(xbox_Nv2aToInt(ceilf(max3(x[0], x[1], x[2]))), (int64_t)st.clip_x + st.clip_width);
  int32_t y0 = clamp_low(xbox_Nv2aToIntFloor(min3(y[0], y[1], y[2])), (int32_t)st.clip_y);
  int32_t y1 = clamp_high(xbox_Nv2aToInt(ceilf(max3(y[0], y[1], y[2]))), (int64_t)st.clip_y + st.clip_height);
  if (x0 >= x1 || y0 >= y1) {
    stats->off_surface++;
    return;
  }
  bool textured = texel_coords && st.stages[0].valid;
  Nv2aEdges edges;
  xbox_Nv2aEdgesSetup(x, y, &edges);
  Nv2aRasterCounters counters = zero_counters();
  for (int32_t py = y0; py < y1; py++)
    for (int32_t px = x0; px < x1; px++) {
      float e[3];
      if (!xbox_Nv2aEdgesInside(edges, (float)px + 0.5f, (float)py + 0.5f, e)) continue;
      uint32_t c = colour;
      if (textured) {
        const float *t = texel_coords;
        float u = (e[0] * t[0] + e[1] * t[2] + e[2] * t[4]) / h, v = (e[0] * t[1] + e[1] * t[3] + e[2] * t[5]) / h;
        uint32_t texel;
        if (xbox_Nv2aTexelStage0(xbox_Nv2aToInt(fmaxf(u, 0.0f)), xbox_Nv2aToInt(fmaxf(v, 0.0f)), &texel)) c = texel;
      }
      xbox_Nv2aWritePixelCounted(px, py, c, &counters);
    }
  add_to_stats(counters);
  stats->triangles++;
  xbox_Nv2aNoteDrawSurface();
}

Nv2aVec4 xbox_Nv2aUnproject(const Nv2aOutVertex &v, Nv2aVec4 scale, Nv2aVec4 offset) {
  Nv2aVec4 r = {};
  for (int k = 0; k < 3; k++)
    r.c[k] = scale.c[k] == 0.0f ? 0.0f : (v.v[0][k] - offset.c[k]) / scale.c[k] * v.v[0][3];
  r.c[3] = v.v[0][3];
  return r;
}

void xbox_Nv2aLerpVertex(const Nv2aOutVertex &a, const Nv2aOutVertex &b, float t, Nv2aOutVertex *out) {
  for (int i = 0; i < 8; i++)
    for (int k = 0; k < 4; k++) out->v[i][k] = a.v[i][k] + (b.v[i][k] - a.v[i][k]) * t;
}

void xbox_Nv2aClipTriangle(const Nv2aOutVertex *p0, const Nv2aOutVertex *p1, const Nv2aOutVertex *p2) {
  const float kNear = 0.001f;
  const Nv2aOutVertex *in[3] = {p0, p1, p2};
  int above = 0;
  for (const Nv2aOutVertex *p : in) above += p->v[0][3] > kNear;
  if (above == 3) return xbox_Nv2aSetupTriangle(p0, p1, p2);
  if (above == 0) {
    xbox_Nv2aStats()->behind_eye++;
    return;
  }
  Nv2aVec4 scale = xbox_VshConstant(58), offset = xbox_VshConstant(59);
  Nv2aOutVertex clip[3], out[4];
  for (int i = 0; i < 3; i++) {
    clip[i] = *in[i];
    Nv2aVec4 c = xbox_Nv2aUnproject(*in[i], scale, offset);
    for (int k = 0; k < 3; k++) clip[i].v[0][k] = c.c[k];
  }
  int n = 0;
  for (int i = 0; i < 3; i++) {
    const Nv2aOutVertex &a = clip[i], &b = clip[(i + 1) % 3];
    float wa = a.v[0][3], wb = b.v[0][3];
    if (wa > kNear) out[n++] = a;
    if ((wa > kNear) != (wb > kNear)) xbox_Nv2aLerpVertex(a, b, (kNear - wa) / (wb - wa), &out[n++]);
  }
  for (int i = 0; i < n; i++) {
    float w = out[i].v[0][3];
    for (int k = 0; k < 3; k++) out[i].v[0][k] = out[i].v[0][k] / w * scale.c[k] + offset.c[k];
  }
  for (int j = 2; j < n; j++) xbox_Nv2aSetupTriangle(&out[0], &out[j - 1], &out[j]);
}

void xbox_Nv2aSetupTriangle(const Nv2aOutVertex *p0, const Nv2aOutVertex *p1, const Nv2aOutVertex *p2) {
  Nv2aState &st = state();
  Nv2aStats *stats = xbox_Nv2aStats();
  if (no_combiners < 0) no_combiners = getenv("RECOMP_NO_COMBINERS") != nullptr;
  Nv2aTriangleJob job;
  job.combiners = st.combiners_configured && no_combiners != 1;
  job.textured = st.stages[0].valid != 0;
  job.bytes_per_pixel = xbox_Nv2aSurfaceBytesPerPixel();
  if (job.bytes_per_pixel != 2 && job.bytes_per_pixel != 4) return;
  const Nv2aOutVertex *p[3] = {p0, p1, p2};
  if (p0->v[0][3] <= 0.0f || p1->v[0][3] <= 0.0f || p2->v[0][3] <= 0.0f) {
    stats->behind_eye++;
    return;
  }
  float x[3], y[3];
  for (int k = 0; k < 3; k++) x[k] = p[k]->v[0][0], y[k] = p[k]->v[0][1];
  float f = (y[2] - y[0]) * (x[1] - x[0]) - (y[1] - y[0]) * (x[2] - x[0]);
  if (f == 0.0f || std::isnan(f)) {
    stats->degenerate++;
    return;
  }
  const float *pos = p0->v[0];
  if (!stats->program_ranges_set) {
    stats->program_ranges_set = true;
    stats->px_min = stats->px_max = pos[0];
    stats->py_min = stats->py_max = pos[1];
    stats->pz_min = stats->pz_max = pos[2];
  } else {
    stats->px_min = fminf(stats->px_min, pos[0]), stats->px_max = fmaxf(stats->px_max, pos[0]);
    stats->py_min = fminf(stats->py_min, pos[1]), stats->py_max = fmaxf(stats->py_max, pos[1]);
    stats->pz_min = fminf(stats->pz_min, pos[2]), stats->pz_max = fmaxf(stats->pz_max, pos[2]);
  }
  job.memory = xbox_Nv2aGuestBase();
  if (!xbox_Nv2aBindColourSurface(job.memory)) return;
  job.depth = (st.depth_test_enable || st.depth_write_enable) ? xbox_Nv2aDepthBuffer(true) : nullptr;
  for (int k = 0; k < 3; k++) job.p[k] = *p[k];
  float *t = job.table;
  memset(t, 0, sizeof job.table);
  const Nv2aTextureStage &s0 = st.stages[0];
  bool normalised = xbox_Nv2aUsesNormalisedCoords(s0.format);
  float sw = normalised ? (float)s0.width : 1.0f, sh = normalised ? (float)s0.height : 1.0f;
  for (int k = 0; k < 3; k++) {
    float w = p[k]->v[0][3];
    t[k] = 1.0f / w;
    t[3 + 2 * k] = p[k]->v[NV2A_OUT_TEX0][0] * sw / w;
    t[4 + 2 * k] = p[k]->v[NV2A_OUT_TEX0][1] * sh / w;
    if (job.combiners) {
      for (int s = 0; s < 4; s++)
        for (int c = 0; c < 4; c++) t[9 + 16 * k + 4 * s + c] = p[k]->v[NV2A_OUT_TEX0 + s][c] / w;
      t[57 + k] = xbox_Nv2aFogFactor(p[k]->v[NV2A_OUT_FOG][0]);
    }
  }
  if (job.combiners) {
    uint32_t fc = st.fog_colour;
    t[60] = (float)(fc & 0xFF) / 255.0f;
    t[61] = (float)((fc >> 8) & 0xFF) / 255.0f;
    t[62] = (float)((fc >> 16) & 0xFF) / 255.0f;
    t[63] = (float)(fc >> 24) / 255.0f;
  }
  job.x_begin = clamp_low(xbox_Nv2aToIntFloor(min3(x[0], x[1], x[2])), (int32_t)st.clip_x);
  job.x_end = clamp_high(clamp_high(xbox_Nv2aToInt(ceilf(max3(x[0], x[1], x[2]))), (int64_t)st.clip_x + st.clip_width),
                         NV2A_RASTER_SIDE);
  job.y_begin = clamp_low(xbox_Nv2aToIntFloor(min3(y[0], y[1], y[2])), (int32_t)st.clip_y);
  job.y_end = clamp_high(clamp_high(xbox_Nv2aToInt(ceilf(max3(y[0], y[1], y[2]))), (int64_t)st.clip_y + st.clip_height),
                         NV2A_RASTER_SIDE);
  if (job.x_begin >= job.x_end || job.y_begin >= job.y_end) {
    stats->off_surface++;
    stats->program_off_surface++;
    return;
  }
  stats->program_drawn++;
  t[64] = 1.0f / f;
  Nv2aRasterCounters counters = zero_counters();
  xbox_Nv2aRasterDispatch(&job, &counters);
  stats->program_pixels += counters.pixels_written;
  stats->depth_failed += counters.depth_failed;
  st.zpass_count += counters.zpass;
  add_to_stats(counters);
  stats->triangles++;
  xbox_Nv2aNoteDrawSurface();
}

bool xbox_Nv2aRasterSplits(uint32_t threads, int32_t rows, int32_t columns) {
  return threads > 1 && (int64_t)rows * columns > (int64_t)NV2A_RASTER_SPLIT_PIXELS && rows >= (int32_t)threads;
}

void xbox_Nv2aRasterDispatch(const Nv2aTriangleJob *job, Nv2aRasterCounters *counters) {
  uint32_t n = xbox_Nv2aRasterThreads();
  int32_t rows = job->y_end - job->y_begin;
  if (!xbox_Nv2aRasterSplits(n, rows, job->x_end - job->x_begin)) {
    xbox_Nv2aRasterRows(job, (uint32_t)job->y_begin, 1, counters);
    return;
  }
  pool.job = job;
  pool.pending.store(n - 1, std::memory_order_release);
  for (uint32_t k = 0; k + 1 < n; k++) host_event_set(pool.start[k]);
  Nv2aRasterCounters local = zero_counters();
  xbox_Nv2aRasterRows(job, (uint32_t)job->y_begin + n - 1, n, &local);
  host_wait_one(pool.done, HOST_INFINITE, false);
  // Merged in worker order: the brightest pixel's raster position settles ties the same way.
  merge(counters, local);
  for (uint32_t k = 0; k + 1 < n; k++) merge(counters, pool.counters[k]);
}

void xbox_Nv2aRasterRows(const Nv2aTriangleJob *job, uint32_t first_row, uint32_t step, Nv2aRasterCounters *counters) {
  const Nv2aState &st = *xbox_Nv2aState();
  const Nv2aOutVertex *p = job->p;
  const float *t = job->table;
  float x[3], y[3], z[3];
  for (int k = 0; k < 3; k++) x[k] = p[k].v[0][0], y[k] = p[k].v[0][1], z[k] = p[k].v[0][2];
  Nv2aEdges edges;
  xbox_Nv2aEdgesSetup(x, y, &edges);
  bool colourless = (st.colour_mask & 0x01010101) == 0 && !st.alpha_test_enable;
  bool writes = (st.colour_mask & 0x01010101) != 0;
  for (int32_t py = (int32_t)first_row; py < job->y_end; py += (int32_t)step)
    for (int32_t px = job->x_begin; px < job->x_end; px++) {
      float e[3];
      if (!xbox_Nv2aEdgesInside(edges, (float)px + 0.5f, (float)py + 0.5f, e)) continue;
      float b[3] = {e[0] * t[64], e[1] * t[64], e[2] * t[64]};
      float depth = b[0] * z[0] + b[1] * z[1] + b[2] * z[2];
      float *slot = job->depth ? &job->depth[(size_t)py * NV2A_RASTER_SIDE + px] : nullptr;
      if (slot && st.depth_test_enable && !xbox_Nv2aDepthTest(depth, *slot)) {
        counters->depth_failed++;
        continue;
      }
      uint32_t colour = 0;
      if (!colourless) {
        Nv2aVec4 diffuse = lerp3(b, p[0].v[NV2A_OUT_DIFFUSE], p[1].v[NV2A_OUT_DIFFUSE], p[2].v[NV2A_OUT_DIFFUSE]);
        float q = b[0] * t[0] + b[1] * t[1] + b[2] * t[2];
        if (job->combiners) {
          Nv2aVec4 specular =
              lerp3(b, p[0].v[NV2A_OUT_SPECULAR], p[1].v[NV2A_OUT_SPECULAR], p[2].v[NV2A_OUT_SPECULAR]);
          Nv2aVec4 fog = {{t[60], t[61], t[62], b[0] * t[57] + b[1] * t[58] + b[2] * t[59]}};
          Nv2aVec4 stage[4];
          bool killed = false;
          for (uint32_t s = 0; s < 4 && !killed; s++) {
            if (((st.combiner[53] >> (5 * s)) & 0x1F) == 0) {
              stage[s] = Nv2aVec4{{0, 0, 0, 1}};
              continue;
            }
            Nv2aVec4 coords;
            for (int c = 0; c < 4; c++)
              coords.c[c] = (b[0] * t[9 + 4 * s + c] + b[1] * t[25 + 4 * s + c] + b[2] * t[41 + 4 * s + c]) / q;
            killed = !xbox_Nv2aStageLookup(s, coords, &stage[s]);
          }
          if (killed) continue;
          Nv2aVec4 result = xbox_Nv2aCombine(diffuse, specular, fog, stage);
          if (st.alpha_test_enable && !xbox_Nv2aAlphaTest(result.c[3])) continue;
          colour = xbox_Nv2aPackColour(result);
        } else {
          colour = xbox_Nv2aPackColour(diffuse);
          if (job->textured) {
            float u = (b[0] * t[3] + b[1] * t[5] + b[2] * t[7]) / q, v = (b[0] * t[4] + b[1] * t[6] + b[2] * t[8]) / q;
            uint32_t texel;
            if (xbox_Nv2aTexelStage0(xbox_Nv2aToIntFloor(u), xbox_Nv2aToIntFloor(v), &texel))
              colour = xbox_Nv2aModulate(texel, diffuse);
          }
          if (st.alpha_test_enable && !xbox_Nv2aAlphaTest((float)(colour >> 24) / 255.0f)) continue;
        }
      }
      if (slot && st.depth_write_enable) *slot = depth;
      if (st.zpass_enable) counters->zpass++;
      if (writes) {
        counters->pixels_written++;
        xbox_Nv2aWritePixelCounted(px, py, colour, counters);
      }
    }
}

uint32_t xbox_Nv2aRasterThreadRule(const char *text, int processors) {
  long n = text ? strtol(text, nullptr, 10) : (long)processors - 4;
  if (n < 1) return 1;
  if (n > (long)NV2A_RASTER_THREADS_MAX) return NV2A_RASTER_THREADS_MAX;
  return (uint32_t)n;
}

uint32_t xbox_Nv2aRasterThreads(void) {
  if (pool.threads == 0)
    start_pool(xbox_Nv2aRasterThreadRule(getenv("RECOMP_RASTER_THREADS"), host_logical_core_count()));
  return pool.threads;
}

void xbox_Nv2aRasterSetThreads(uint32_t count) {
  stop_pool();
  start_pool(count < 1 ? 1 : count > NV2A_RASTER_THREADS_MAX ? NV2A_RASTER_THREADS_MAX : count);
}

void xbox_Nv2aWritePixel(int32_t x, int32_t y, uint32_t colour) {
  Nv2aRasterCounters c = zero_counters();
  xbox_Nv2aWritePixelCounted(x, y, colour, &c);
  add_to_stats(c);
}

void xbox_Nv2aWritePixelCounted(int32_t x, int32_t y, uint32_t colour, Nv2aRasterCounters *counters) {
  const Nv2aState &st = *xbox_Nv2aState();
  if (x < (int32_t)st.clip_x || (int64_t)x >= (int64_t)st.clip_x + st.clip_width || y < (int32_t)st.clip_y ||
      (int64_t)y >= (int64_t)st.clip_y + st.clip_height || !st.surface_base)
    return;
  counters->all_pixels++;
  if ((colour & 0xFFFFFF) > (counters->brightest & 0xFFFFFF)) {
    counters->brightest = colour;
    counters->brightest_at = (uint64_t)(uint32_t)y << 32 | (uint32_t)x;
  }
  uint32_t bpp = xbox_Nv2aSurfaceBytesPerPixel();
  if (bpp != 2 && bpp != 4) return;
  uint8_t *pixel = st.surface_base + (uint64_t)y * st.colour_pitch + (uint64_t)x * bpp;
  auto stored = [&]() -> uint32_t {
    if (bpp == 4) {
      uint32_t v;
      memcpy(&v, pixel, 4);
      return v;
    }
    uint32_t v = (uint32_t)(pixel[0] | pixel[1] << 8);
    return ((v >> 11) & 31) << 19 | ((v >> 5) & 63) << 10 | (v & 31) << 3;
  };
  if (st.blend_enable && !(st.blend_src == 1 && st.blend_dst == 0)) {
    uint32_t dst = bpp == 4 ? stored() : 0xFF000000u | stored();
    Nv2aVec4 s = xbox_Nv2aUnpackColour(colour), d = xbox_Nv2aUnpackColour(dst);
    Nv2aVec4 sf = xbox_Nv2aBlendFactor(st.blend_src, s, d), df = xbox_Nv2aBlendFactor(st.blend_dst, s, d);
    Nv2aVec4 r;
    for (int k = 0; k < 4; k++) {
      switch (st.blend_equation) {
        case 0x8007: r.c[k] = fminf(s.c[k], d.c[k]); break;
        case 0x8008: r.c[k] = fmaxf(s.c[k], d.c[k]); break;
        case 0x800A: r.c[k] = s.c[k] * sf.c[k] - d.c[k] * df.c[k]; break;
        case 0x800B: r.c[k] = d.c[k] * df.c[k] - s.c[k] * sf.c[k]; break;
        default: r.c[k] = s.c[k] * sf.c[k] + d.c[k] * df.c[k]; break;
      }
    }
    colour = xbox_Nv2aPackColour(r);
  }
  if (st.colour_mask != 0x01010101) {
    if ((st.colour_mask & 0x01010101) == 0) return;
    uint32_t keep = 0;
    if (!(st.colour_mask & (1u << 24))) keep |= 0xFF000000u;
    if (!(st.colour_mask & (1u << 16))) keep |= 0x00FF0000u;
    if (!(st.colour_mask & (1u << 8))) keep |= 0x0000FF00u;
    if (!(st.colour_mask & 1u)) keep |= 0x000000FFu;
    colour = (colour & ~keep) | (stored() & keep);
  }
  if (bpp == 4) {
    memcpy(pixel, &colour, 4);
  } else {
    uint16_t c16 = (uint16_t)(((colour >> 8) & 0xF800) | ((colour >> 5) & 0x07E0) | ((colour >> 3) & 0x001F));
    memcpy(pixel, &c16, 2);
  }
}

Nv2aVec4 xbox_Nv2aBlendFactor(uint32_t code, Nv2aVec4 s, Nv2aVec4 d) {
  uint32_t kc = xbox_Nv2aState()->blend_colour;
  Nv2aVec4 k = xbox_Nv2aUnpackColour(kc);
  Nv2aVec4 r;
  for (int i = 0; i < 4; i++) {
    float f;
    switch (code) {
      case 0: f = 0.0f; break;
      case 1: f = 1.0f; break;
      case 0x300: f = s.c[i]; break;
      case 0x301: f = 1.0f - s.c[i]; break;
      case 0x302: f = s.c[3]; break;
      case 0x303: f = 1.0f - s.c[3]; break;
      case 0x304: f = d.c[3]; break;
      case 0x305: f = 1.0f - d.c[3]; break;
      case 0x306: f = d.c[i]; break;
      case 0x307: f = 1.0f - d.c[i]; break;
      case 0x308: f = i == 3 ? 1.0f : fminf(s.c[3], 1.0f - d.c[3]); break;
      case 0x8001: f = k.c[i]; break;
      case 0x8002: f = 1.0f - k.c[i]; break;
      case 0x8003: f = k.c[3]; break;
      case 0x8004: f = 1.0f - k.c[3]; break;
      default: f = 1.0f; break;
    }
    r.c[i] = f;
  }
  return r;
}

bool xbox_Nv2aAlphaTest(float alpha) {
  const Nv2aState &st = *xbox_Nv2aState();
  return compare(st.alpha_func, (float)xbox_Nv2aToInt(alpha * 255.0f + 0.5f), (float)(st.alpha_ref & 0xFF));
}

bool xbox_Nv2aDepthTest(float z, float stored) { return compare(xbox_Nv2aState()->depth_func, z, stored); }

float xbox_Nv2aFogFactor(float c) {
  const Nv2aState &st = *xbox_Nv2aState();
  if (st.fog_enable == 0) return 1.0f;
  float bias = xbox_Nv2aFloat(st.fog_bias), scale = xbox_Nv2aFloat(st.fog_scale), f;
  switch (st.fog_mode) {
    case 0x800: case 0x802: f = exp2f(scale * c * 16.0f) + bias - 1.5f; break;
    case 0x801: case 0x803: f = exp2f(-c * c * scale * scale * 32.0f) + bias - 1.5f; break;
    default: f = scale * c + bias - 1.0f; break;
  }
  if (st.fog_mode == 0x802 || st.fog_mode == 0x803 || st.fog_mode == 0x804) f = fabsf(f);
  if (std::isnan(f)) return 1.0f;
  return clamp01(f);
}

void xbox_Nv2aRasterResetForTest(void) { no_combiners = -1; }
