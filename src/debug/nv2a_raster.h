// The reference renderer's triangle setup, rasterisers and pixel pipeline. The screen-space
// rasteriser draws batches whose positions are already pixels (flat colour or a stage-0 texel, no
// depth); the full one draws vertex-program output: near clipping at w = 0.001, perspective-correct
// attributes, depth, texture stages and combiners or stage-0 modulation, alpha test, blending and
// the colour mask. Both use a top-left fill rule: a pixel centre exactly on an edge shared by two
// triangles belongs to one of them, so blended meshes show no seams. Large triangles are split by
// rows over a pool of worker threads; every worker keeps its own counters, merged after the join,
// so the counts match a one-thread run.
#pragma once
#include <cstdint>

#include "debug/nv2a.h"

enum : uint32_t {
  NV2A_RASTER_THREADS_MAX = 16,
  NV2A_RASTER_SPLIT_PIXELS = 8191,  // triangles covering more bounding-box pixels are split
  NV2A_RASTER_SIDE = 1024,          // the program path draws at most 1024 x 1024 pixels
  NV2A_TABLE_FLOATS = 65,
};

struct Nv2aTriangleJob {
  uint8_t *memory;  // host address of guest 0
  uint32_t bytes_per_pixel;
  Nv2aOutVertex p[3];
  float table[NV2A_TABLE_FLOATS];
  float *depth;  // or null
  int32_t x_begin, x_end, y_begin, y_end;
  bool combiners, textured;
};

// The counts of one thread of a triangle. The brightest pixel keeps its raster position, so the
// merge picks the one a single thread would have kept.
struct Nv2aRasterCounters {
  uint64_t depth_failed, pixels_written;
  uint32_t zpass;
  uint64_t all_pixels;       // every pixel inside the clip given to the pixel operation
  uint32_t brightest;
  uint64_t brightest_at;     // y << 32 | x of the brightest, UINT64_MAX for none
};

struct Nv2aFloat2 {
  float x, y;
};

void xbox_Nv2aRasterScreenTriangle(Nv2aFloat2 p0, Nv2aFloat2 p1, Nv2aFloat2 p2, uint32_t colour,
                                   const float *texel_coords);
void xbox_Nv2aClipTriangle(const Nv2aOutVertex *p0, const Nv2aOutVertex *p1, const Nv2aOutVertex *p2);
void xbox_Nv2aSetupTriangle(const Nv2aOutVertex *p0, const Nv2aOutVertex *p1, const Nv2aOutVertex *p2);
void xbox_Nv2aRasterDispatch(const Nv2aTriangleJob *job, Nv2aRasterCounters *counters);
void xbox_Nv2aRasterRows(const Nv2aTriangleJob *job, uint32_t first_row, uint32_t row_step, Nv2aRasterCounters *counters);
uint32_t xbox_Nv2aRasterThreads(void);
// The thread-count rule: the variable's decimal text when set (null when not), else the
// processor count minus 4; clamped to 1..16.
uint32_t xbox_Nv2aRasterThreadRule(const char *text, int processors);
// Stops the pool and starts it again with `count` threads (1..16), in place of the variable.
void xbox_Nv2aRasterSetThreads(uint32_t count);
// Whether a triangle's bounds are split over the pool of `threads`.
bool xbox_Nv2aRasterSplits(uint32_t threads, int32_t rows, int32_t columns);

// The pixel operation: clip test, counts, blend, colour mask and store. The first form counts
// into the process's statistics (one thread), the second into a thread's counters.
void xbox_Nv2aWritePixel(int32_t x, int32_t y, uint32_t colour);
void xbox_Nv2aWritePixelCounted(int32_t x, int32_t y, uint32_t colour, Nv2aRasterCounters *counters);
Nv2aVec4 xbox_Nv2aBlendFactor(uint32_t code, Nv2aVec4 s, Nv2aVec4 d);
bool xbox_Nv2aAlphaTest(float alpha);
bool xbox_Nv2aDepthTest(float z, float stored);
float xbox_Nv2aFogFactor(float coordinate);
void xbox_Nv2aLerpVertex(const Nv2aOutVertex &a, const Nv2aOutVertex &b, float t, Nv2aOutVertex *out);
Nv2aVec4 xbox_Nv2aUnproject(const Nv2aOutVertex &v, Nv2aVec4 scale, Nv2aVec4 offset);  // x, y, z
// A triangle's edges prepared for coverage tests: its vertices, the sign of its area, and which
// edges own the centres lying exactly on them (the top-left rule).
struct Nv2aEdges {
  float x[3], y[3];
  float sign;
  bool owns[3];
};
void xbox_Nv2aEdgesSetup(const float x[3], const float y[3], Nv2aEdges *edges);
bool xbox_Nv2aEdgesInside(const Nv2aEdges &edges, float cx, float cy, float e[3]);
// Whether pixel centre (cx, cy) lies inside triangle (x0, y0) (x1, y1) (x2, y2) of either
// winding, by the top-left rule; the three edge values come back in e (e0, e1, e2).
bool xbox_Nv2aInsideTopLeft(const float x[3], const float y[3], float cx, float cy, float e[3]);
void xbox_Nv2aRasterResetForTest(void);  // re-reads RECOMP_NO_COMBINERS (the pool stays)
